// The small always-visible box with the three global shortcuts, two live meters (audio level,
// screen capture) and a button that hides it for good.
import { useEffect, useRef, useState } from "react";
import { useTranslations } from "use-intl";
import { invoke, listen } from "../lib/bridge";
import { capture } from "../lib/analytics";
import { shellStore } from "../lib/settings-store";
import { usePlatform } from "../hooks/use-platform";
import { useCaptureMetrics } from "../hooks/use-capture-metrics";
import type { CaptureMetrics } from "../hooks/metrics";
import { audioTargets, labelsFromSettings, screenStrength, withDefaults, type ReminderLabels } from "./labels";
import "./shortcut-reminder.css";

const METER_HEIGHT = 12;

// Runs `draw` once per animation frame while the page is visible.
function useFrames(canvas: React.RefObject<HTMLCanvasElement | null>, draw: (ctx: CanvasRenderingContext2D, w: number, t: number) => void) {
  const drawRef = useRef(draw);
  drawRef.current = draw;
  useEffect(() => {
    let frame = 0;
    const started = performance.now();
    const tick = () => {
      const c = canvas.current;
      const ctx = c?.getContext("2d");
      if (c && ctx && document.visibilityState === "visible") drawRef.current(ctx, c.width, (performance.now() - started) / 1000);
      frame = requestAnimationFrame(tick);
    };
    frame = requestAnimationFrame(tick);
    return () => cancelAnimationFrame(frame);
  }, [canvas]);
}

function AudioMeter({ metrics }: { metrics: CaptureMetrics }) {
  const ref = useRef<HTMLCanvasElement>(null);
  const heights = useRef<number[]>(audioTargets(false, 0));
  const targets = audioTargets(metrics.audioActive, metrics.speechRatio);
  useFrames(ref, (ctx, w, t) => {
    ctx.clearRect(0, 0, w, METER_HEIGHT);
    ctx.fillStyle = "rgba(255,255,255,0.6)";
    heights.current = heights.current.map((h, i) => {
      let next = h + (targets[i] - h) * 0.12;
      if (metrics.audioActive && metrics.speechRatio > 0.01) next += Math.sin(t * (2 + i) * 3) * metrics.speechRatio * 1.5;
      next = Math.min(10, Math.max(1, next));
      const x = (w / 8) * i + w / 16 - 1;
      ctx.fillRect(x, 11 - next, 2, next);
      return next;
    });
  });
  return <canvas ref={ref} className="sr-meter" width={48} height={METER_HEIGHT} data-meter="audio" />;
}

function ScreenMeter({ metrics }: { metrics: CaptureMetrics }) {
  const ref = useRef<HTMLCanvasElement>(null);
  const head = useRef(0);
  const pulse = useRef(0);
  const lastOcr = useRef(metrics.ocrPulseTimestamp);
  if (metrics.ocrPulseTimestamp !== lastOcr.current) {
    lastOcr.current = metrics.ocrPulseTimestamp;
    pulse.current = 1;
  }
  useFrames(ref, (ctx, w) => {
    const s = screenStrength(metrics.screenActive, metrics.captureFps);
    head.current = (head.current + (metrics.screenActive ? 0.003 + 0.007 * s : 0.001)) % 1;
    pulse.current = Math.max(0, pulse.current - 0.025);
    const p = pulse.current;
    const x = Math.round(head.current * w);
    ctx.clearRect(0, 0, w, METER_HEIGHT);
    ctx.fillStyle = `rgba(255,255,255,${(metrics.screenActive ? 0.06 + 0.06 * s : 0.02) + 0.25 * p})`;
    ctx.fillRect(0, 0, x, METER_HEIGHT);
    ctx.fillStyle = `rgba(255,255,255,${0.015 + 0.1 * p})`;
    ctx.fillRect(x, 0, w - x, METER_HEIGHT);
    ctx.fillStyle = `rgba(255,255,255,${Math.min(1, (metrics.screenActive ? 0.5 + 0.2 * s : 0.08) + 0.3 * p)})`;
    ctx.fillRect(x, 0, 1, METER_HEIGHT);
    ctx.fillStyle = "rgba(0,0,0,0.35)";
    for (let k = 1; k <= 4; k++) ctx.fillRect(0, Math.round((METER_HEIGHT * k) / 5), w, 1);
  });
  return <canvas ref={ref} className="sr-meter" width={48} height={METER_HEIGHT} data-meter="screen" />;
}

const EMPTY: ReminderLabels = { timeline: null, chat: null, search: null };

export function ShortcutReminderPage() {
  const t = useTranslations("shortcutReminder");
  const { isMac, isLoading } = usePlatform();
  const metrics = useCaptureMetrics();
  const [labels, setLabels] = useState<ReminderLabels>(EMPTY);

  useEffect(() => {
    capture("shortcut_reminder_shown");
    document.documentElement.style.background = "transparent";
    document.body.style.background = "transparent";
  }, []);

  useEffect(() => {
    if (isLoading) return;
    const store = shellStore();
    const load = async () => {
      try {
        const settings = await store.get("settings");
        setLabels((prev) => labelsFromSettings(prev, settings, isMac));
      } catch (e) {
        console.error("Failed to read shortcuts from store file:", e);
      }
    };
    const offs: (() => void)[] = [];
    let gone = false;
    void load().then(() => setLabels((prev) => withDefaults(prev, isMac)));
    void store.onKeyChange("settings", () => void load()).then((f) => (gone ? f() : offs.push(f)));
    void listen("shortcut-reminder-update", () => void load()).then((f) => (gone ? f() : offs.push(f)));
    return () => {
      gone = true;
      offs.forEach((f) => f());
    };
  }, [isLoading, isMac]);

  const open = (window: unknown, event: string) => {
    capture(event);
    void invoke("show_window", { window }).catch(() => undefined);
  };
  const hide = async () => {
    try {
      const store = shellStore();
      const settings = ((await store.get("settings")) ?? {}) as Record<string, unknown>;
      await store.set("settings", { ...settings, showShortcutOverlay: false });
      await store.save();
      capture("shortcut_reminder_dismissed");
      await invoke("hide_shortcut_reminder");
    } catch (e) {
      console.error("Failed to hide shortcut reminder:", e);
      await invoke("hide_window").catch(() => undefined);
    }
  };
  const noDrag = { onMouseDown: (e: React.MouseEvent) => e.stopPropagation(), "data-no-drag": "" };
  return (
    <div className="sr-page">
      <div className="sr-box" data-drag-region="">
        <button className="sr-button" title={t("openTimeline")} {...noDrag} onClick={() => open("Main", "shortcut_reminder_timeline_clicked")}>
          <svg width="7" height="7" viewBox="0 0 7 7"><rect x="0.5" y="0.5" width="6" height="6" fill="none" stroke="currentColor" /><line x1="0.5" y1="2" x2="6.5" y2="2" stroke="currentColor" /></svg>
          <span>{labels.timeline ?? "..."}</span>
        </button>
        <i className="sr-div" />
        <button className="sr-button" title={t("openChat")} {...noDrag} onClick={() => open("Chat", "shortcut_reminder_chat_clicked")}>
          <svg width="7" height="7" viewBox="0 0 7 7"><path d="M0.5 0.5h6v4h-4l-2 2z" fill="none" stroke="currentColor" /></svg>
          <span>{labels.chat ?? "..."}</span>
        </button>
        <i className="sr-div" />
        <button className="sr-button" title={t("openSearch")} {...noDrag} onClick={() => open({ Search: { query: null } }, "shortcut_reminder_search_clicked")}>
          <svg width="7" height="7" viewBox="0 0 7 7"><circle cx="3" cy="3" r="2.2" fill="none" stroke="currentColor" /><line x1="4.6" y1="4.6" x2="6.6" y2="6.6" stroke="currentColor" /></svg>
          <span>{labels.search ?? "..."}</span>
        </button>
        <div className="sr-cell"><AudioMeter metrics={metrics} /></div>
        <i className="sr-div low" />
        <div className="sr-cell"><ScreenMeter metrics={metrics} /></div>
        <i className="sr-div low" />
        <button className="sr-cell sr-hide" title={t("hide")} {...noDrag} onClick={() => void hide()}>✕</button>
      </div>
    </div>
  );
}
