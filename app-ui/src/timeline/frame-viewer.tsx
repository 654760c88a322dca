// Shows one frame: the video chunk seeked to the frame (through the shell's media scheme), a
// snapshot image, or the engine's /frames/:id image as fallback; over it the search highlights
// and the selectable text layer.
import { useCallback, useEffect, useMemo, useRef, useState, type CSSProperties } from "react";
import { useTranslations } from "use-intl";
import { capture } from "../lib/analytics";
import { engine, engineData, type EngineSchemas } from "../lib/engine";
import { awaitMedia, calibrateFps, canDecodeChunks, canDecodeFile, chunkUrls, frameMode, type FrameMode, isVideoFile, pictureUrl, seekTime } from "../lib/media";
import { frameContext, sendChatPrefill } from "../lib/chat-prefill";
import { usePipeLists, type TemplatePipe } from "../lib/pipes";
import { toast } from "../lib/toast";
import { useFrameText } from "./frame-text";
import { RegionOcrLayer } from "./region-ocr-layer";
import { placeHighlights, useHighlightStore } from "./highlight-store";
import { layoutSegments, normaliseCopiedText, type TextPosition } from "./text-layout";
import type { StreamedFrame } from "./types";
import { frameId } from "./types";
import { warmedPicture, warmingPicture } from "./first-picture";
import { scrubDelay, textDelay } from "./navigation";
import { VideoLoads } from "./video-load";
import { copyAndSay, copyFrameImage, copyFrameLink, copyText } from "../lib/clipboard";

const videoFailures = new Map<string, number>();
const NO_POSITIONS: TextPosition[] = [];

// Marks when the page first drew a frame's picture (once, for the page's load timings).
let firstDrawn = false;
const markFirstDrawn = () => {
  if (firstDrawn) return;
  firstDrawn = true;
  performance.mark("frame-viewer:first-picture-drawn");
};
const calibrated = new Map<string, number>();

type Mode = FrameMode;

interface Props {
  frame: StreamedFrame | null;
  fromSearch: boolean;
  arrowNav: boolean;
  adjacentFrames: StreamedFrame[];
  // The frames where a scrub would enter the next chunk that the engine cuts (chunkEntriesAhead).
  chunksAhead?: StreamedFrame[];
  onFrameUnavailable(): void;
  // A picture of a frame is on screen.
  onPainted?(): void;
  onPrev(): void;
  onNext(): void;
  canPrev: boolean;
  canNext: boolean;
}

function fit(box: { w: number; h: number }, natural: { w: number; h: number }) {
  if (!natural.w || !natural.h || !box.w || !box.h) return { left: 0, top: 0, width: box.w, height: box.h };
  const aspect = natural.w / natural.h;
  if (box.w / box.h > aspect) {
    const height = box.h;
    const width = height * aspect;
    return { left: (box.w - width) / 2, top: 0, width, height };
  }
  const width = box.w;
  const height = width / aspect;
  return { left: 0, top: (box.h - height) / 2, width, height };
}

export function FrameViewer(props: Props) {
  const { frame, fromSearch, arrowNav } = props;
  const t = useTranslations("rewind.frameActions");
  const device = frame?.devices?.[0];
  const id = frameId(frame);
  const file = device?.metadata?.file_path ?? "";
  const offset = device?.offset_index ?? 0;
  const fps = device?.fps ?? 0.5;

  // The frame actually loaded: scrolling changes frames faster than pictures load, so while the
  // frame keeps changing the viewer takes the newest one at most every SCRUB_INTERVAL_MS (and at
  // once when the last change is older than that), never waiting for the changes to stop: a
  // wheel sends an event every 16 ms, which a wait for a quiet moment would never see until the
  // wheel stopped. Keys move at their own pace and are taken at once. The first frame has
  // nothing to pace against and is taken in the first render, so its picture is asked for when
  // the viewer mounts.
  const [shown, setShown] = useState<{ id: string; file: string; offset: number; fps: number } | null>(
    () => (id && file ? { id, file, offset, fps } : null));
  const shownRef = useRef(shown);
  shownRef.current = shown;
  const hadFrame = useRef(false);
  const lastTaken = useRef(0);
  useEffect(() => {
    if (!id || !file) {
      setShown(null);
      return;
    }
    const cur = shownRef.current;
    if (cur && cur.id === id && cur.file === file && cur.offset === offset && cur.fps === fps) {
      hadFrame.current = true;
      return;
    }
    const take = () => {
      lastTaken.current = performance.now();
      setShown({ id, file, offset, fps });
    };
    const wait = arrowNav || !hadFrame.current ? 0 : scrubDelay(performance.now() - lastTaken.current);
    hadFrame.current = true;
    if (wait === 0) {
      take();
      return;
    }
    const timer = setTimeout(take, wait);
    return () => clearTimeout(timer);
  }, [id, file, offset, fps, arrowNav]);

  // The mode chosen for `shown` (set by the effect below); until then nothing is requested. A
  // first frame shown as a picture has its mode from the start.
  const firstMode = () => (shown ? frameMode(shown.file, { fromSearch, canDecode: canDecodeFile(shown.file), failures: videoFailures,
    now: Date.now() }) : null);
  const [mode, setMode] = useState<Mode>(() => {
    const m = firstMode();
    return m === "snapshot" ? m : "fallback";
  });
  const [modeFor, setModeFor] = useState<string | null>(() => {
    const m = firstMode();
    return shown && m !== null && m !== "video" ? shown.id : null;
  });
  const [natural, setNatural] = useState({ w: 0, h: 0 });
  const [box, setBox] = useState({ w: 0, h: 0 });
  const containerRef = useRef<HTMLDivElement>(null);
  const videoRef = useRef<HTMLVideoElement | null>(null);
  // A stalled load's element is replaced by a new one (a new key), never loaded again itself.
  const [videoKey, setVideoKey] = useState(0);
  const videoMounted = useRef<((el: HTMLVideoElement) => void) | null>(null);
  const setVideo = useCallback((el: HTMLVideoElement | null) => {
    videoRef.current = el;
    if (el && videoMounted.current) {
      videoMounted.current(el);
      videoMounted.current = null;
    }
  }, []);
  const videoLoads = useRef<VideoLoads<HTMLVideoElement> | null>(null);
  const generation = useRef(0);
  const started = useRef(0);

  useEffect(() => {
    const el = containerRef.current;
    if (!el) return;
    const obs = new ResizeObserver(() => setBox({ w: el.clientWidth, h: el.clientHeight }));
    obs.observe(el);
    setBox({ w: el.clientWidth, h: el.clientHeight });
    return () => obs.disconnect();
  }, []);

  // Choose how to show the frame.
  useEffect(() => {
    if (!shown) return;
    started.current = performance.now();
    const gen = ++generation.current;
    setModeFor(shown.id);
    const chosen = frameMode(shown.file, { fromSearch, canDecode: canDecodeFile(shown.file), failures: videoFailures, now: Date.now() });
    if (chosen !== "video") {
      setMode(chosen);
      return;
    }
    if (!videoRef.current) return;
    const loads = (videoLoads.current ??= new VideoLoads(videoRef.current, () => new Promise<HTMLVideoElement>((resolve) => {
      videoMounted.current = resolve;
      setVideoKey((k) => k + 1);
    })));
    const fail = (e: unknown) => {
      // A wait that a later frame took over ends by its timer: that says nothing of the chunk.
      if (gen !== generation.current) return;
      console.warn(`video seek failed for ${shown.file}:`, e instanceof Error ? e.message : e);
      videoFailures.set(shown.file, Date.now());
      loads.forget(shown.file);
      setMode("fallback");
    };
    (async () => {
      // Also keeps the chunk the element plays the most recently used one.
      const url = await chunkUrls.get(shown.file);
      if (gen !== generation.current) return;
      const wanted = () => gen === generation.current;
      if (!(await loads.hold(shown.file, url, wanted)) || !wanted()) return;
      const video = loads.element;
      const rate = calibrateFps(shown.file, shown.fps, video.duration, shown.offset, calibrated);
      if (rate === null) throw new Error("no usable frame rate");
      const target = seekTime(shown.offset, rate, video.duration);
      if (Math.abs(video.currentTime - target) > 0.001) {
        video.currentTime = target;
        await awaitMedia(video, "seeked");
      }
      if (gen !== generation.current) return;
      setNatural({ w: video.videoWidth, h: video.videoHeight });
      setMode("video");
      onPaintedRef.current?.();
      capture("timeline_frame_load_time", { duration_ms: performance.now() - started.current, frame_id: shown.id, success: true,
        mode: "video_seek" });
    })().catch(fail);
  }, [shown, fromSearch]);

  const imageSrc = shown && modeFor === shown.id ? pictureUrl(mode, shown.file, shown.id) : null;

  // Pictures load one at a time and the newest asked for wins: while one loads, later requests
  // replace each other, and the shown picture changes only when a new one has fully loaded. Fast
  // scrubbing thus paints as many frames as the engine can serve instead of aborting each load.
  // The picture loaded (or loading) since the page mounted or the first frames arrived is
  // displayed in the first render instead of after a load of its own: from the document's image
  // cache, or drawn as soon as the shared load completes (hidden should it fail, until the
  // fallback picture replaces it).
  const [displayed, setDisplayed] = useState<{ src: string; id: string } | null>(() =>
    imageSrc && shown && (imageSrc === warmedPicture() || imageSrc === warmingPicture()) ? { src: imageSrc, id: shown.id } : null);
  type Picture = { src: string; id: string };
  const loader = useRef<{ inflight: string | null; pending: Picture | null; img: HTMLImageElement | null }>(
    { inflight: null, pending: null, img: null });
  const latest = useRef<{ src: string | null; mode: Mode }>({ src: null, mode: "fallback" });
  latest.current = { src: imageSrc, mode };
  const onUnavailable = useRef(props.onFrameUnavailable);
  onUnavailable.current = props.onFrameUnavailable;
  const onPaintedRef = useRef(props.onPainted);
  onPaintedRef.current = props.onPainted;
  useEffect(() => {
    if (!imageSrc || mode === "video" || !shown) return;
    const l = loader.current;
    const request = ({ src, id }: Picture) => {
      if (l.inflight) {
        l.pending = { src, id };
        return;
      }
      l.inflight = src;
      // Held until it settles; a load that never settles is given up after 5 s.
      const img = new Image();
      l.img = img;
      let settled = false;
      const giveUp = setTimeout(() => done(), 5000);
      const done = () => {
        if (settled) return;
        settled = true;
        clearTimeout(giveUp);
        l.img = null;
        l.inflight = null;
        const next = l.pending;
        l.pending = null;
        if (next && next.src !== src) request(next);
      };
      img.onload = () => {
        setDisplayed({ src, id });
        onPaintedRef.current?.();
        setNatural({ w: img.naturalWidth, h: img.naturalHeight });
        if (src === latest.current.src) {
          capture("timeline_frame_load_time", { duration_ms: performance.now() - started.current, success: true,
            mode: latest.current.mode === "snapshot" ? "snapshot_direct" : fromSearch ? "search_nav_fallback" : "ffmpeg_fallback" });
        }
        done();
      };
      img.onerror = () => {
        // Only the frame still asked for matters; a stale failure is skipped.
        if (src === latest.current.src) {
          if (latest.current.mode === "snapshot") setMode("fallback");
          else onUnavailable.current();
        }
        done();
      };
      img.src = src;
    };
    request({ src: imageSrc, id: shown.id });
  }, [imageSrc, mode, fromSearch]); // eslint-disable-line react-hooks/exhaustive-deps
  const rect = fit(box, natural);

  // The frame whose text and context are asked for: the frame shown, once a scrub rests on it.
  const shownId = shown?.id ?? null;
  const [textFrame, setTextFrame] = useState(shownId);
  const lastShownAt = useRef(-Infinity);
  useEffect(() => {
    const now = performance.now();
    const wait = textDelay(now - lastShownAt.current);
    lastShownAt.current = now;
    if (wait === 0) {
      setTextFrame(shownId);
      return;
    }
    const timer = setTimeout(() => setTextFrame(shownId), wait);
    return () => clearTimeout(timer);
  }, [shownId]);
  const { positions } = useFrameText(textFrame);
  const [context, setContext] = useState<EngineSchemas["FrameContextResponse"] | null>(null);
  useEffect(() => {
    setContext(null);
    if (!textFrame) return;
    const abort = new AbortController();
    engineData(engine.GET("/frames/{frame_id}/context", { params: { path: { frame_id: Number(textFrame) } }, signal: abort.signal }))
      .then((c) => setContext(c))
      .catch(() => undefined);
    return () => abort.abort();
  }, [textFrame]);
  // Another frame's text is not laid over the picture while a scrub passes.
  const textHere = textFrame !== null && textFrame === shownId;
  const textPositions: TextPosition[] = useMemo(() => {
    if (!textHere) return NO_POSITIONS;
    if (positions.length || !context?.nodes) return positions;
    return context.nodes
      .flatMap((n) => (n.text.trim() && n.bounds && n.bounds.width > 0 && n.bounds.height > 0
        ? [{ text: n.text, bounds: n.bounds, confidence: 1 }] : []));
  }, [positions, context, textHere]);
  const wholeText = textHere && context?.text?.trim() ? context.text : textPositions.map((p) => p.text).join("\n");

  useEffect(() => window.getSelection()?.removeAllRanges(), [shown]);

  const onKeyDown = (e: React.KeyboardEvent) => {
    if ((e.ctrlKey || e.metaKey) && !e.shiftKey && e.key.toLowerCase() === "c") {
      const sel = window.getSelection()?.toString() ?? "";
      if (sel === "" && wholeText) {
        e.preventDefault();
        void copyAndSay(copyText(wholeText), { title: t("copiedText"), description: "all frame text copied to clipboard" }, t("copyFailed"));
      }
    }
  };

  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  // The pipes are asked for when the menu first opens, not while the first frame loads.
  const [menuUsed, setMenuUsed] = useState(false);
  useEffect(() => {
    if (menu) setMenuUsed(true);
  }, [menu]);
  const { templatePipes } = usePipeLists(menuUsed);
  useEffect(() => {
    if (!menu) return;
    const close = (e: MouseEvent) => {
      if (!(e.target as HTMLElement | null)?.closest("#frame-context-menu")) setMenu(null);
    };
    window.addEventListener("mousedown", close);
    return () => window.removeEventListener("mousedown", close);
  }, [menu]);
  const menuActions = shown && [
    ...(window.getSelection()?.toString() ? [{ label: "copy selected text", run: () => copyAndSay(copyText(window.getSelection()?.toString() ?? ""),
      { title: "copied selection", description: "selected text copied to clipboard" }, t("copyFailed")) }] : []),
    { label: t("copyImage"), title: t("copyImageTooltip"), run: () => copyAndSay(copyFrameImage(shown.id),
      { title: t("copiedImage"), description: t("frameCopied") }, t("couldNotCopyImage")) },
    { label: t("copyText"), run: async () => {
      if (!wholeText) return toast({ title: t("noText"), description: t("noTextForFrame"), variant: "destructive" });
      await copyAndSay(copyText(wholeText), { title: t("copiedText"), description: t("textCopied") }, t("couldNotCopy"));
    } },
    { label: t("copyDeeplink"), run: () => copyAndSay(copyFrameLink(shown.id),
      { title: t("copiedDeeplink"), description: t("linkCopied") }, t("couldNotCopy")) },
    { label: t("askAboutFrame"), run: async () => {
      await sendChatPrefill({ context: menuContext(), frameId: shown.id });
      toast({ title: t("askAboutFrame"), description: t("chatOpened") });
    } },
  ];
  function menuContext() {
    const text = textHere && context?.text?.trim() ? context.text : textPositions.map((p) => p.text).join(" ");
    return frameContext(device?.metadata?.app_name, device?.metadata?.window_name, frame?.timestamp, text);
  }
  const runPipe = async (pipe: TemplatePipe) => {
    await sendChatPrefill({ context: menuContext(), prompt: pipe.prompt, autoSend: true });
    toast({ title: `${pipe.icon} ${pipe.title}`, description: t("runningPipe") });
  };

  if (!id) {
    return (
      <div className="frame-empty">
        <div className="card">
          <h3>No Frame Selected</h3>
          <p>Select a point on the timeline to view a recorded frame.</p>
          <button onClick={props.onPrev} disabled={!props.canPrev}>‹ Previous</button>
          <button onClick={props.onNext} disabled={!props.canNext}>Next ›</button>
        </div>
      </div>
    );
  }

  const layerStyle: CSSProperties = { position: "absolute", left: rect.left, top: rect.top, width: rect.width, height: rect.height };
  return (
    <div className="frame-viewer" ref={containerRef} tabIndex={0} onKeyDown={onKeyDown} data-frame-id={shown?.id ?? ""}
      data-wanted-frame-id={id}
      data-mode={shown && modeFor === shown.id ? mode : ""}
      onContextMenu={(e) => {
        if (!shown) return;
        e.preventDefault();
        const r = e.currentTarget.getBoundingClientRect();
        setMenu({ x: e.clientX - r.left, y: e.clientY - r.top });
      }}>
      <video key={videoKey} ref={setVideo} muted playsInline className="frame-media" style={{ display: mode === "video" ? "block" : "none" }} />
      {mode !== "video" && displayed && (
        <img className="frame-media" src={displayed.src} data-frame-id={displayed.id} alt="Current frame" draggable={false}
          onLoad={(e) => {
            e.currentTarget.style.visibility = "";
            markFirstDrawn();
          }}
          onError={(e) => (e.currentTarget.style.visibility = "hidden")} />
      )}
      <HighlightLayer positions={textPositions} style={layerStyle} width={rect.width} height={rect.height} frameId={shown?.id ?? null} />
      <SelectableTextLayer positions={textPositions} style={layerStyle} width={rect.width} height={rect.height} />
      {shown && <RegionOcrLayer frameId={shown.id} rendered={rect} natural={natural} />}
      <Preloader frames={props.adjacentFrames} current={file} />
      <EngineCutsAhead frames={props.chunksAhead ?? []} />
      {menu && menuActions && (
        <div id="frame-context-menu" className="context-menu" style={{ left: menu.x, top: menu.y }}>
          {menuActions.map((a) => (
            <button key={a.label} title={"title" in a ? a.title : undefined} onClick={() => {
              setMenu(null);
              Promise.resolve(a.run()).catch((e: unknown) => toast({ title: t("copyFailed"), description: String(e), variant: "destructive" }));
            }}>{a.label}</button>
          ))}
          {templatePipes.length > 0 && (
            <>
              <hr />
              <small className="menu-header">{t("runPipe")}</small>
              {templatePipes.map((pipe) => (
                <button key={pipe.name} onClick={() => {
                  setMenu(null);
                  runPipe(pipe).catch(() => undefined);
                }}>{pipe.icon} {pipe.title}</button>
              ))}
            </>
          )}
        </div>
      )}
    </div>
  );
}

function HighlightLayer(p: { positions: TextPosition[]; style: CSSProperties; width: number; height: number; frameId: string | null }) {
  const { terms, frameId: hid, dismissed } = useHighlightStore();
  const placed = hid !== null && hid !== p.frameId ? [] : placeHighlights(p.positions, terms, p.width, p.height);
  // Said once per frame and word count, for whoever reads the log after "the search found it
  // but showed nothing".
  const boxes = dismissed ? 0 : placed.length;
  useEffect(() => {
    if (boxes > 0) console.log(`[timeline] highlighting ${boxes} boxes of "${terms.join(" ")}" on frame ${p.frameId}`);
  }, [boxes, p.frameId, terms]);
  if (!placed.length) return null;
  return (
    <div className="highlight-layer" style={{ ...p.style, opacity: dismissed ? 0 : 1, transition: "opacity 600ms" }}>
      {placed.map((b, i) => (
        <div key={i} className="highlight-box" style={{ position: "absolute", ...b }} />
      ))}
    </div>
  );
}

function SelectableTextLayer(p: { positions: TextPosition[]; style: CSSProperties; width: number; height: number }) {
  const segments = useMemo(() => layoutSegments(p.positions, p.width, p.height), [p.positions, p.width, p.height]);
  if (!segments.length) return null;
  return (
    <div
      className="selectable-text-layer"
      style={p.style}
      onCopy={(e) => {
        const text = normaliseCopiedText(window.getSelection()?.toString() ?? "");
        e.clipboardData.setData("text/plain", text);
        e.preventDefault();
      }}
    >
      {segments.map((s, i) => (
        <div key={i} className="text-segment" style={{ left: s.left, top: s.top, width: s.right - s.left, height: s.height,
          fontSize: 0.85 * s.height }}>
          {s.blocks.map((b, j) => {
            const prev = s.blocks[j - 1];
            const gap = prev ? b.left - (prev.left + prev.width) : 0;
            return (
              <span key={j}>
                {prev && (gap > 2 ? <span className="text-gap" style={{ width: gap }}> </span> : " ")}
                <span className="text-block" style={{ width: b.width }}>{b.text}</span>
              </span>
            );
          })}
          <br />
        </div>
      ))}
    </div>
  );
}

// Pictures asked for ahead of a scrub, held until they settle.
const warming = new Set<HTMLImageElement>();
// The chunks whose entry frame was asked for ahead, newest last, a few kept.
const warmedChunks: string[] = [];

// Where the web view cannot play the chunks, the engine cuts their frames, and a cut decodes
// the chunk from its key frame: the frame where the scrub will enter the next chunk (each way)
// is asked for ahead, once per chunk, so that the engine has cut it with its neighbours by the
// time the viewer gets there.
function EngineCutsAhead({ frames }: { frames: StreamedFrame[] }) {
  const key = frames.map((f) => frameId(f)).join(",");
  useEffect(() => {
    for (const f of frames) {
      const file = f.devices?.[0]?.metadata?.file_path ?? "";
      const id = frameId(f);
      if (!id || warmedChunks.includes(file)) continue;
      warmedChunks.push(file);
      if (warmedChunks.length > 8) warmedChunks.shift();
      const img = new Image();
      warming.add(img);
      img.onload = img.onerror = () => warming.delete(img);
      img.src = pictureUrl("fallback", file, id);
    }
    // `key` stands for the list.
  }, [key]); // eslint-disable-line react-hooks/exhaustive-deps
  return null;
}

// Loads the neighbouring frames' video chunks so that scrolling onto them only seeks: at most
// two besides the current one, so the chunk cache never drops the one on screen for them.
function Preloader({ frames, current }: { frames: StreamedFrame[]; current: string }) {
  const chunks = [...new Set(frames.map((f) => f.devices?.[0]?.metadata?.file_path ?? "").filter((f) => f && isVideoFile(f) && f !== current))]
    .slice(0, 2);
  const files = chunks.length > 0 && canDecodeChunks() ? chunks : [];
  const key = files.join("\n");
  useEffect(() => {
    for (const f of files) chunkUrls.get(f).catch(() => undefined);
    // `key` stands for the list.
  }, [key]); // eslint-disable-line react-hooks/exhaustive-deps
  return null;
}
