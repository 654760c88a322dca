// What the timeline bar draws, computed from the frames: bar sizes, the window of bars around
// the current frame, app groups with day labels, hour marks and the colour of an app.
import { sqlText, type SqlRow } from "../lib/engine";
import { storedSecond } from "../lib/stored-time";
import { isSameDay } from "./dates";
import { domainOf } from "./filters";
import { LruCache } from "./frame-text";
import type { StreamedFrame } from "./types";
import { frameApp } from "./types";

export function barWidth(zoom: number): number {
  return Math.max(2, Math.round(6 * zoom));
}

export function barMargin(zoom: number): number {
  return Math.max(1, Math.round(2 * zoom));
}

// Half-width (in frames) of the drawn window around the current index.
export function visibleHalfWindow(scrubberWidth: number | null, zoom: number): number {
  const w = scrubberWidth ?? 1200;
  return Math.ceil(0.6 * Math.ceil(w / Math.max(1, barWidth(zoom) + barMargin(zoom))));
}

export function visibleRange(count: number, index: number, half: number): { from: number; to: number } {
  return { from: Math.max(0, index - half), to: Math.min(count - 1, index + half) };
}

// The name hash behind app and filter colours: h = code + (h << 5) - h over 32-bit integers.
export function nameHue(name: string): number {
  let h = 0;
  for (let i = 0; i < name.length; i++) h = (name.charCodeAt(i) + ((h << 5) | 0) - h) | 0;
  return Math.abs(h) % 360;
}

const BROWSERS = ["chrome", "google chrome", "firefox", "safari", "edge", "microsoft edge", "brave", "opera", "vivaldi", "arc",
  "zen", "orion", "chromium"];

export function isBrowser(app: string): boolean {
  const a = app.toLowerCase();
  return a !== "" && a !== "unknown" && BROWSERS.some((b) => a.includes(b) || b.includes(a));
}

// URL of each frame of `frames` (window order): a browser frame's own URL, carried forward to
// following frames of the same browser and to following "Unknown" frames until another app
// starts; then a backward pass fills what is still empty the same way.
export function fillUrls(frames: StreamedFrame[]): (string | null)[] {
  const own = frames.map((f) => {
    if (!isBrowser(frameApp(f))) return null;
    return f.devices.map((d) => d.metadata?.browser_url).find((u) => !!u) ?? null;
  });
  const out = [...own];
  const pass = (order: number[]) => {
    let carried: string | null = null;
    let carriedApp: string | null = null;
    for (const i of order) {
      const app = frameApp(frames[i]);
      if (app !== "Unknown" && app !== carriedApp) {
        carried = null;
        carriedApp = isBrowser(app) ? app : null;
      }
      if (out[i]) carried = out[i];
      else if (carried && (app === carriedApp || app === "Unknown")) out[i] = carried;
    }
  };
  pass(frames.map((_, i) => i));
  pass(frames.map((_, i) => frames.length - 1 - i));
  return out;
}

export interface AppGroup {
  app: string;
  appNames: string[];
  frames: { frame: StreamedFrame; index: number }[];
  topDomains: string[];
  dayLabel: string | null;
}

const DAY_FORMAT = new Intl.DateTimeFormat("en-US", { weekday: "short", month: "short", day: "numeric" });

// Runs of consecutive frames of one app on one day; an "Unknown" frame joins the run before it.
// `frames` is in drawing order with their indices in the full list; `urls` is their URL fill
// when the caller has it already.
export function appGroups(frames: { frame: StreamedFrame; index: number }[],
  urls: (string | null)[] = fillUrls(frames.map((x) => x.frame))): AppGroup[] {
  const groups: (AppGroup & { urls: string[] })[] = [];
  let prevDay: Date | null = null;
  frames.forEach((x, i) => {
    const app = frameApp(x.frame);
    const day = new Date(x.frame.timestamp);
    const last = groups[groups.length - 1];
    const sameDay = prevDay !== null && isSameDay(prevDay, day);
    if (last && sameDay && (app === last.app || app === "Unknown")) {
      last.frames.push(x);
      if (urls[i]) last.urls.push(urls[i]!);
    } else {
      groups.push({ app, appNames: [], frames: [x], topDomains: [], urls: urls[i] ? [urls[i]!] : [],
        dayLabel: prevDay === null || !sameDay ? DAY_FORMAT.format(day) : null });
    }
    prevDay = day;
  });
  // The first group of the window carries a label only when a new day starts within the window.
  if (groups.length) groups[0].dayLabel = null;
  return groups.map(({ urls: groupUrls, ...g }) => {
    const names = new Set<string>([g.app]);
    for (const x of g.frames) for (const d of x.frame.devices) if (d.metadata?.app_name) names.add(d.metadata.app_name);
    names.delete("Unknown");
    const counts = new Map<string, number>();
    if (isBrowser(g.app)) for (const u of groupUrls) {
      const d = domainOf(u);
      if (d) counts.set(d, (counts.get(d) ?? 0) + 1);
    }
    const topDomains = [...counts.entries()].sort((a, b) => b[1] - a[1]).slice(0, 2).map(([d]) => d);
    return { ...g, appNames: [...names], topDomains };
  });
}

// A key for each group that stays the same while the window slides along the day, so that
// React keeps a group's bars instead of drawing them all anew each time a group enters or
// leaves the window (keys by position would shift by one then, and every bar would change
// parent): a group's oldest frame, except the window's first group, whose oldest frame moves
// with the window's edge.
export function groupKeys(groups: AppGroup[]): string[] {
  return groups.map((g, i) => (i === 0 ? "window-start" : g.frames[0].frame.timestamp));
}

// Index (in window order) of the first frame of each clock hour, with its "h a" label. Hours
// are told apart by their number only, so one hour on two days is labelled once.
export function hourMarks(frames: StreamedFrame[]): Map<number, string> {
  const seen = new Set<number>();
  const out = new Map<number, string>();
  frames.forEach((f, i) => {
    const d = new Date(f.timestamp);
    const h = d.getHours();
    if (seen.has(h)) return;
    seen.add(h);
    out.set(i, `${h % 12 === 0 ? 12 : h % 12} ${h < 12 ? "AM" : "PM"}`);
  });
  return out;
}

// A ui_events row as the hover card asks for it.
export interface InputEvent {
  event_type: string;
  text_content: string | null;
  app_name: string | null;
  window_title?: string | null;
  timestamp: string;
}

// An input event row of the raw SQL answer (the query below names its columns).
export function inputEventOf(r: SqlRow): InputEvent {
  return { event_type: sqlText(r.event_type) ?? "", text_content: sqlText(r.text_content) ?? null, app_name: sqlText(r.app_name) ?? null,
    window_title: sqlText(r.window_title) ?? null, timestamp: sqlText(r.timestamp) ?? "" };
}

// The input events from 15 s before to 15 s after a frame, oldest first, at most 10. The bounds
// are written in the stored text form, so the comparison is the table's own ordering (and can
// use its index); null for a frame time that does not parse.
export function inputEventsQuery(frameTimestamp: string): string | null {
  const t = new Date(frameTimestamp).getTime();
  if (Number.isNaN(t)) return null;
  return "SELECT event_type, text_content, app_name, window_title, timestamp FROM ui_events " +
    `WHERE timestamp >= '${storedSecond(t - 15_000)}' AND timestamp < '${storedSecond(t + 16_000)}' ORDER BY timestamp ASC LIMIT 10`;
}

// Input events of the bars the pointer rests on, asked for once per frame time and kept for the
// newest 200 frame times: a day of hovering would otherwise keep every answer for the page's life.
export class HoverEvents {
  private readonly kept = new LruCache<InputEvent[] | "loading">(200);
  constructor(private readonly load: (query: string) => Promise<InputEvent[]>) {}

  // Starts the request for a frame time not kept; `done` runs once its answer is kept.
  request(frameTimestamp: string, done: () => void): void {
    const query = inputEventsQuery(frameTimestamp);
    if (!query || this.kept.get(frameTimestamp) !== undefined) return;
    this.kept.set(frameTimestamp, "loading");
    this.load(query)
      .then((rows) => this.kept.set(frameTimestamp, rows), () => this.kept.set(frameTimestamp, []))
      .finally(done);
  }

  get(frameTimestamp: string): InputEvent[] | "loading" | undefined {
    return this.kept.get(frameTimestamp);
  }
}

const cut30 = (s: string) => (s.length > 30 ? `${s.slice(0, 30)}…` : s);

// One line of the hover card for an input event, or null for kinds it does not show.
export function inputEventLine(e: InputEvent): string | null {
  const text = e.text_content ?? "";
  let line: string;
  switch (e.event_type) {
    case "text":
      if (!text) return null;
      line = `⌨ typed "${cut30(text)}"`;
      break;
    case "clipboard":
      if (!text) return null;
      line = `\u{1F4CB} copied "${cut30(text)}"`;
      break;
    case "click":
      line = `\u{1F5B1} clicked ${text ? `"${cut30(text)}"` : "element"}`;
      break;
    case "app_switch":
      return `⇔ switched to ${e.app_name || "app"}`;
    default:
      return null;
  }
  return e.app_name ? `${line} (in ${e.app_name})` : line;
}

// A chat conversation as its history file keeps it (the shell's `chat_history_list`).
export interface StoredConversation {
  id: string;
  title?: string;
  createdAt?: number | string;
  updatedAt?: number | string;
  messages?: { timestamp?: number | string }[];
}

export interface ConversationSpan {
  id: string;
  title: string;
  createdAt: number;
  messageCount: number;
  start: number;
  end: number;
}

const ms = (v: number | string | undefined) => (v === undefined ? NaN : typeof v === "number" ? v : new Date(v).getTime());

// A conversation spans from the earliest of its message times and its creation to the latest of
// its message times and its last update; one without any usable time spans nothing.
const isConversation = (c: unknown): c is StoredConversation =>
  !!c && typeof c === "object" && typeof (c as { id?: unknown }).id === "string";

export function conversationSpans(conversations: readonly unknown[]): ConversationSpan[] {
  const out: ConversationSpan[] = [];
  for (const c of conversations) {
    if (!isConversation(c)) continue;
    const times = [ms(c.createdAt), ms(c.updatedAt), ...(c.messages ?? []).map((m) => ms(m?.timestamp))].filter(Number.isFinite);
    if (!times.length) continue;
    out.push({ id: c.id, title: c.title || "Chat", createdAt: ms(c.createdAt), messageCount: c.messages?.length ?? 0,
      start: Math.min(...times), end: Math.max(...times) });
  }
  return out;
}

// The first conversation whose span overlaps a group's first-to-last frame time.
export function conversationForGroup(spans: ConversationSpan[], groupTimes: [number, number]): ConversationSpan | null {
  const lo = Math.min(...groupTimes);
  const hi = Math.max(...groupTimes);
  return spans.find((s) => s.start <= hi && s.end >= lo) ?? null;
}
