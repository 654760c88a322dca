// Shift + drag over the frame draws a rectangle whose text is read by the cloud and copied.
import { useEffect, useRef, useState, type CSSProperties } from "react";
import { engineUrl } from "../lib/engine";
import { toast } from "../lib/toast";
import { useSettings } from "../components/settings-provider";
import { MIN_REGION_PX, ocrToastText, readRegionText, regionToPixels, type Rect } from "./region-ocr";
import { copyAndSay, copyText } from "../lib/clipboard";

interface Props {
  frameId: string;
  rendered: { left: number; top: number; width: number; height: number };
  natural: { w: number; h: number };
}

async function regionJpeg(frameId: string, px: Rect): Promise<string> {
  const res = await fetch(engineUrl(`/frames/${frameId}`));
  if (!res.ok) throw new Error(`failed to fetch frame: ${res.status}`);
  const bitmap = await createImageBitmap(await res.blob());
  const canvas = document.createElement("canvas");
  canvas.width = px.w;
  canvas.height = px.h;
  canvas.getContext("2d")!.drawImage(bitmap, px.x, px.y, px.w, px.h, 0, 0, px.w, px.h);
  return canvas.toDataURL("image/jpeg", 0.9).split(",")[1] ?? "";
}

export function RegionOcrLayer({ frameId, rendered, natural }: Props) {
  const { settings } = useSettings();
  const [shift, setShift] = useState(false);
  const [rect, setRect] = useState<Rect | null>(null);
  const [busy, setBusy] = useState(false);
  const start = useRef<{ x: number; y: number } | null>(null);
  const layer = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const on = (e: KeyboardEvent) => setShift(e.shiftKey);
    window.addEventListener("keydown", on);
    window.addEventListener("keyup", on);
    return () => {
      window.removeEventListener("keydown", on);
      window.removeEventListener("keyup", on);
    };
  }, []);

  const point = (e: React.MouseEvent) => {
    const box = layer.current!.getBoundingClientRect();
    const clamp = (v: number, lo: number, hi: number) => Math.max(lo, Math.min(hi, v));
    return {
      x: clamp(e.clientX - box.left, rendered.left, rendered.left + rendered.width),
      y: clamp(e.clientY - box.top, rendered.top, rendered.top + rendered.height),
    };
  };

  const finish = async (r: Rect) => {
    if (r.w < MIN_REGION_PX || r.h < MIN_REGION_PX) return setRect(null);
    const token = settings.user?.token;
    if (!token) {
      setRect(null);
      toast({ title: "login required", description: "login required for region OCR", variant: "destructive" });
      return;
    }
    setBusy(true);
    const progress = toast({ title: "reading text...", description: "analyzing selected region" });
    try {
      const jpeg = await regionJpeg(frameId, regionToPixels(r, rendered, natural));
      const text = await readRegionText(typeof settings.cloudApiUrl === "string" ? settings.cloudApiUrl : "", token, jpeg);
      progress.dismiss();
      if (text) {
        await copyAndSay(copyText(text), { title: "text copied to clipboard", description: ocrToastText(text) }, "could not copy the text");
      } else {
        toast({ title: "no text found", description: "no text was detected in the selected region" });
      }
    } catch (e) {
      progress.dismiss();
      toast({ title: "OCR failed", description: (e instanceof Error && e.message) || "could not extract text", variant: "destructive" });
    } finally {
      setBusy(false);
      setRect(null);
    }
  };

  const style: CSSProperties = { position: "absolute", inset: 0, pointerEvents: shift || rect ? "auto" : "none",
    cursor: shift ? "crosshair" : undefined };
  return (
    <div ref={layer} className="region-ocr-layer" style={style}
      onMouseDown={(e) => {
        if (!e.shiftKey || busy) return;
        e.preventDefault();
        start.current = point(e);
        setRect({ ...start.current, w: 0, h: 0 });
      }}
      onMouseMove={(e) => {
        if (!start.current) return;
        const p = point(e);
        const s = start.current;
        setRect({ x: Math.min(s.x, p.x), y: Math.min(s.y, p.y), w: Math.abs(p.x - s.x), h: Math.abs(p.y - s.y) });
      }}
      onMouseUp={() => {
        start.current = null;
        if (rect) finish(rect);
      }}>
      {rect && (
        <div className="region-rect" style={{ left: rect.x, top: rect.y, width: rect.w, height: rect.h }}>
          {busy && <span className="spinner" />}
        </div>
      )}
    </div>
  );
}
