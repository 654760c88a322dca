// What the app context popover says about one app group of the bar: its span and length, the
// windows and sites it showed, the input actions and transcripts in it, and the text its copy
// button writes.
import { formatDate } from "../lib/date-format";
import { storedSecond } from "../lib/stored-time";
import type { StreamedFrame } from "./types";

export interface ActionRow {
  event_type?: string;
  text_content?: string | null;
  app_name?: string | null;
  window_title?: string | null;
  timestamp?: string;
}

export interface ActionLine {
  symbol: string;
  label: string;
}

export interface Ranked {
  name: string;
  count: number;
}

export interface GroupSummary {
  start: Date;
  end: Date;
  minutes: number;
  windows: Ranked[];
  windowCount: number;
  sites: Ranked[];
  transcripts: { time: Date; text: string; speaker: string | null }[];
}

// The input actions of the span, newest first, at most 30. The bounds are written in the
// stored text form, whole seconds around the span, so the comparison means what it says.
export function actionsQuery(start: Date, end: Date): string {
  return "SELECT event_type, text_content, app_name, window_title, timestamp FROM ui_events " +
    `WHERE timestamp >= '${storedSecond(start.getTime())}' AND timestamp <= '${storedSecond(end.getTime() + 999)}' ` +
    "ORDER BY timestamp DESC LIMIT 30";
}

const top5 = (counts: Map<string, number>) =>
  [...counts.entries()].sort((a, b) => b[1] - a[1]).slice(0, 5).map(([name, count]) => ({ name, count }));

export function summarise(frames: StreamedFrame[]): GroupSummary {
  const times = frames.map((f) => new Date(f.timestamp).getTime()).filter(Number.isFinite);
  const windows = new Map<string, number>();
  const sites = new Map<string, number>();
  const chunks = new Set<number>();
  const transcripts: GroupSummary["transcripts"] = [];
  for (const f of frames) {
    for (const d of f.devices) {
      const w = d.metadata?.window_name;
      if (w) windows.set(w, (windows.get(w) ?? 0) + 1);
      const u = d.metadata?.browser_url;
      if (u) sites.set(u, (sites.get(u) ?? 0) + 1);
      for (const a of d.audio ?? []) {
        if (chunks.has(a.audio_chunk_id) || !a.transcription?.trim()) continue;
        chunks.add(a.audio_chunk_id);
        transcripts.push({ time: new Date(f.timestamp), text: a.transcription, speaker: a.speaker_name ?? null });
      }
    }
  }
  return {
    start: new Date(Math.min(...times)), end: new Date(Math.max(...times)),
    minutes: Math.max(1, Math.round((10 * frames.length) / 60)),
    windows: top5(windows), windowCount: windows.size, sites: top5(sites), transcripts,
  };
}

const cut40 = (s: string) => (s.length > 40 ? `${s.slice(0, 40)}…` : s);

// Words of the lines, from the popover's translations.
export type ActionWords = Record<"typed" | "copied" | "clicked" | "switchedTo" | "element" | "app", string>;

// One line per action worth telling, duplicates (same type, time and text) dropped.
export function actionLines(rows: ActionRow[], words: ActionWords): ActionLine[] {
  const seen = new Set<string>();
  const out: ActionLine[] = [];
  for (const r of rows) {
    const text = r.text_content ?? "";
    const key = `${r.event_type}\u0000${r.timestamp}\u0000${text}`;
    if (seen.has(key)) continue;
    seen.add(key);
    const quoted = `"${cut40(text)}"`;
    if (r.event_type === "text" && text) out.push({ symbol: "⌨", label: `${words.typed} ${quoted}` });
    else if (r.event_type === "clipboard" && text) out.push({ symbol: "\u{1F4CB}", label: `${words.copied} ${quoted}` });
    else if (r.event_type === "click") out.push({ symbol: "\u{1F5B1}", label: `${words.clicked} ${text ? quoted : words.element}` });
    else if (r.event_type === "app_switch") out.push({ symbol: "⇔", label: `${words.switchedTo} ${r.app_name || words.app}` });
  }
  return out;
}

export const withoutScheme = (url: string) => url.replace(/^[a-z][a-z0-9+.-]*:\/\//i, "").replace(/^www\./, "");

export const clock = (d: Date) => formatDate(d, "h:mm a");

// Headings of the copied text, from the popover's translations.
export type CopyWords = Record<"min" | "windows" | "urls" | "actions" | "audio", string>;

// The popover as text for the clipboard.
export function copyText(app: string, s: GroupSummary, actions: ActionLine[], words: CopyWords): string {
  const lines = [`${app} — ${clock(s.start)} to ${clock(s.end)}`, `~${s.minutes} ${words.min}`, ""];
  const block = (title: string, items: string[]) => {
    if (!items.length) return;
    lines.push(title, ...items.map((i) => `  ${i}`), "");
  };
  block(words.windows, s.windows.map((w) => w.name));
  block(words.urls, s.sites.map((u) => u.name));
  block(words.actions, actions.slice(0, 10).map((a) => `${a.symbol} ${a.label}`));
  block(words.audio, s.transcripts.slice(0, 5).map((t) => `[${clock(t.time)}] ${t.text}`));
  return lines.join("\n").replace(/\n+$/, "");
}

// Where the popover lies: centred over the anchor but 144 px inside the viewport, 8 px above it.
export function popoverPlacement(anchor: { x: number; y: number }, viewportWidth: number) {
  return {
    left: Math.max(144, Math.min(viewportWidth - 144, anchor.x)) - 144,
    bottom: anchor.y - 8,
    maxHeight: Math.max(200, anchor.y - 16),
    bodyMaxHeight: Math.max(150, anchor.y - 100),
  };
}
