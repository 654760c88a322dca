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
import { labelsFromSettings, withDefaults, type ReminderLabels } from "./labels";
import { audioFramesUntilChange, audioSpeaking, audioTargets, FRAME_MS, screenFramesUntilChange, screenStrength, STILL, stepAudio, stepScreen,
  sweepColumn, type ScreenMeterState } from "./meters";
import "./shortcut-reminder.css";

const METER_HEIGHT = 12;
const SWEEP_COLUMNS = 48;

// Draws a meter on the animation frames where its picture changes. `draw` steps the meter's
// model by the frames gone since it last drew (0 when only the metrics changed), draws it, and
// says in how many frames it next changes (STILL: not before `metrics` change). A wait of
// several frames is a timer, a meter that holds still waits for nothing, and a hidden page
// draws once it is shown again.
function useMeter(metrics: CaptureMetrics, draw: (frames: number, t: number) => number) {
  const drawRef = useRef(draw);
  drawRef.current = draw;
  const wake = useRef<() => void>(() => undefined);
  useEffect(() => {
    let frame = 0;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const started = performance.now();
    let drawnAt = started;
    const cancel = () => {
      if (frame) cancelAnimationFrame(frame);
      if (timer) clearTimeout(timer);
      frame = 0;
      timer = null;
    };
    const run = (frames: number) => {
      frame = 0;
      timer = null;
      if (document.visibilityState !== "visible") return;
      const now = performance.now();
      drawnAt = now;
      const next = drawRef.current(frames, (now - started) / 1000);
      if (next <= 1) {
        frame = requestAnimationFrame(() => run(1));
      } else if (Number.isFinite(next)) {
        timer = setTimeout(() => run(next), next * FRAME_MS);
      }
    };
    wake.current = () => {
      cancel();
      frame = requestAnimationFrame(() => run(Math.max(0, Math.round((performance.now() - drawnAt) / FRAME_MS))));
    };
    const shown = () => wake.current();
    document.addEventListener("visibilitychange", shown);
    frame = requestAnimationFrame(() => run(0));
    return () => {
      cancel();
      wake.current = () => undefined;
      document.removeEventListener("visibilitychange", shown);
    };
  }, []);
  useEffect(() => wake.current(), [metrics]);
}

function AudioMeter({ metrics }: { metrics: CaptureMetrics }) {
  const ref = useRef<HTMLCanvasElement>(null);
  const heights = useRef<number[]>(audioTargets(false, 0));
  const targets = audioTargets(metrics.audioActive, metrics.speechRatio);
  const ratio = audioSpeaking(metrics.audioActive, metrics.speechRatio) ? metrics.speechRatio : 0;
  useMeter(metrics, (frames, t) => {
    const c = ref.current;
    const ctx = c?.getContext("2d");
    if (!c || !ctx) return STILL;
    heights.current = stepAudio(heights.current, targets, ratio, t, frames);
    const w = c.width;
    ctx.clearRect(0, 0, w, METER_HEIGHT);
    ctx.fillStyle = "rgba(255,255,255,0.6)";
    heights.current.forEach((h, i) => ctx.fillRect((w / 8) * i + w / 16 - 1, 11 - h, 2, h));
    return audioFramesUntilChange(heights.current, targets, ratio);
  });
  return <canvas ref={ref} className="sr-meter" width={48} height={METER_HEIGHT} data-meter="audio" />;
}

// The sweep is three boxes whose places change, over four fixed grid lines: a step of the sweep
// repaints the meter's few pixels, where a canvas would be drawn and sent again whole (about
// three times the processor time, in the web view and in the shell, for a sweep that never stops).
function ScreenMeter({ metrics }: { metrics: CaptureMetrics }) {
  const meter = useRef<HTMLElement>(null);
  const passed = useRef<HTMLElement>(null);
  const ahead = useRef<HTMLElement>(null);
  const head = useRef<HTMLElement>(null);
  const state = useRef<ScreenMeterState>({ head: 0, pulse: 0 });
  const lastOcr = useRef(metrics.ocrPulseTimestamp);
  if (metrics.ocrPulseTimestamp !== lastOcr.current) {
    lastOcr.current = metrics.ocrPulseTimestamp;
    state.current = { ...state.current, pulse: 1 };
  }
  useMeter(metrics, (frames) => {
    if (!meter.current || !passed.current || !ahead.current || !head.current) return STILL;
    const s = screenStrength(metrics.screenActive, metrics.captureFps);
    state.current = stepScreen(state.current, metrics.screenActive, s, frames);
    const p = state.current.pulse;
    const x = sweepColumn(state.current.head, SWEEP_COLUMNS);
    const column = (n: number) => `${(100 * n) / SWEEP_COLUMNS}%`;
    Object.assign(passed.current.style, { width: column(x),
      background: `rgba(255,255,255,${(metrics.screenActive ? 0.06 + 0.06 * s : 0.02) + 0.25 * p})` });
    Object.assign(ahead.current.style, { left: column(x), width: column(SWEEP_COLUMNS - x), background: `rgba(255,255,255,${0.015 + 0.1 * p})` });
    Object.assign(head.current.style, { left: column(x), width: column(x < SWEEP_COLUMNS ? 1 : 0),
      background: `rgba(255,255,255,${Math.min(1, (metrics.screenActive ? 0.5 + 0.2 * s : 0.08) + 0.3 * p)})` });
    meter.current.dataset.column = String(x);
    return screenFramesUntilChange(state.current, metrics.screenActive, s, SWEEP_COLUMNS);
  });
  return (
    <span ref={meter} className="sr-meter sr-sweep" data-meter="screen">
      <i ref={passed} /><i ref={ahead} /><i ref={head} />
    </span>
  );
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
