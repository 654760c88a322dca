// What the user can do with a time range selected on the timeline bar: tag its frames, delete
// it, hand it to the chat (alone or with a pipe's prompt) or ask for its audio again. The
// arithmetic and texts live here; selection-popover.tsx draws them.
import { capture } from "../lib/analytics";
import { sendChatPrefill, type PrefillPayload } from "../lib/chat-prefill";
import { engine, engineData, type EngineSchemas } from "../lib/engine";
import type { TemplatePipe } from "../lib/pipes";
import { toast } from "../lib/toast";
import type { SelectionRange } from "./selection-store";
import { TEXT_SAMPLE_CHARS, type StreamedFrame } from "./types";

export const DEFAULT_QUICK_TAGS = ["deep work", "meeting", "admin", "break"];
export const MAX_QUICK_TAGS = 8;
export const CUSTOM_TAG_MAX = 50;

// The eight most used tags, most used first.
export const MOST_USED_TAGS_SQL = "SELECT t.name AS name, COUNT(vt.tag_id) AS count FROM tags t " +
  "JOIN vision_tags vt ON vt.tag_id = t.id GROUP BY t.id, t.name ORDER BY count DESC LIMIT 8";

// The most used tags that no selected frame carries yet, topped up with the defaults.
export function quickTags(mostUsed: string[], current: string[]): string[] {
  const out: string[] = [];
  for (const t of [...mostUsed, ...DEFAULT_QUICK_TAGS]) {
    if (out.length >= MAX_QUICK_TAGS) break;
    if (!current.includes(t) && !out.includes(t)) out.push(t);
  }
  return out;
}

// The union of the selected frames' tags, in first-seen order.
export function currentTags(frameIds: string[], tags: Record<string, string[]>): string[] {
  const out = new Set<string>();
  for (const id of frameIds) for (const t of tags[id] ?? []) out.add(t);
  return [...out];
}

// "45m", "1h 5m": whole minutes, rounded.
export function durationText(ms: number): string {
  const minutes = Math.round(ms / 60_000);
  return minutes >= 60 ? `${Math.floor(minutes / 60)}h ${minutes % 60}m` : `${minutes}m`;
}

const SHORT_TIME = new Intl.DateTimeFormat("en-US", { hour: "numeric", minute: "2-digit", hour12: true });
export const shortTime = (d: Date) => SHORT_TIME.format(d);

// Two letters for a pipe without an icon: the first letters of its name's first two words
// (split at "-", "_" or spaces), else its first two characters.
export function pipeInitials(name: string): string {
  const words = name.split(/[-_\s]+/).filter(Boolean);
  return (words.length >= 2 ? words[0][0] + words[1][0] : name.slice(0, 2)).toUpperCase();
}

export const FAN_COLOURS = ["hsl(220, 25%, 55%)", "hsl(340, 20%, 52%)", "hsl(160, 20%, 48%)", "hsl(30, 25%, 52%)",
  "hsl(270, 18%, 55%)", "hsl(50, 20%, 50%)"];
export const FAN_RADIUS = 60;
const FAN_MAX = 6;

export interface FanButton {
  pipe: TemplatePipe | null; // null: the "+N" button that asks the AI instead
  more: number;
  angle: number; // degrees, -90 straight up
  x: number;
  y: number;
  colour: string;
}

// The pipe buttons that spring out above the ask-AI button: at most six on an arc from −160°
// to −20° (one alone straight up), and with more pipes a seventh "+N" at the arc's right end.
export function pipeFan(pipes: TemplatePipe[]): FanButton[] {
  const shown = pipes.slice(0, FAN_MAX);
  const more = pipes.length - shown.length;
  const slots = shown.length + (more > 0 ? 1 : 0);
  const angleAt = (i: number) => (slots === 1 ? -90 : -160 + (140 * i) / (slots - 1));
  const at = (i: number) => {
    const rad = (angleAt(i) * Math.PI) / 180;
    return { angle: angleAt(i), x: FAN_RADIUS * Math.cos(rad), y: FAN_RADIUS * Math.sin(rad) };
  };
  const buttons: FanButton[] = shown.map((pipe, i) => ({ pipe, more: 0, colour: FAN_COLOURS[i % FAN_COLOURS.length], ...at(i) }));
  if (more > 0) buttons.push({ pipe: null, more, colour: "hsl(0, 0%, 55%)", ...at(slots - 1) });
  return buttons;
}

const cut = (s: string) => s.slice(0, TEXT_SAMPLE_CHARS);

// The context the chat receives with a selection: the range, the apps seen in it and samples of
// the screen text and transcripts of its first three frames.
export function selectionContext(frames: StreamedFrame[], range: SelectionRange, when: (d: Date) => string): string {
  const lo = range.start.getTime();
  const hi = range.end.getTime();
  const inRange = frames.filter((f) => {
    const t = new Date(f.timestamp).getTime();
    return t >= lo && t <= hi;
  });
  const lines = [`Time range: ${when(range.start)} - ${when(range.end)}`];
  const apps = [...new Set(inRange.flatMap((f) => f.devices.map((d) => d.metadata?.app_name).filter((a): a is string => !!a)))];
  if (apps.length) lines.push(`Apps: ${apps.join(", ")}`);
  const sample = inRange.slice(0, 3);
  const texts = sample.flatMap((f) => f.devices.map((d) => d.metadata?.ocr_text ?? "")).filter((t) => t.trim()).map(cut);
  if (texts.length) lines.push(`Screen text samples:\n${texts.join("\n---\n")}`);
  const said = sample.flatMap((f) => f.devices.flatMap((d) => (d.audio ?? []).map((a) => a.transcription ?? "")))
    .filter((t) => t.trim()).map(cut);
  if (said.length) lines.push(`Audio transcriptions:\n${said.join("\n---\n")}`);
  return lines.join("\n\n");
}

const localWhen = (d: Date) => d.toLocaleString();

// The prefill for a selection: with a pipe its prompt is sent at once; without one the user
// finishes the sentence.
export function selectionPrefill(frames: StreamedFrame[], range: SelectionRange, pipe: TemplatePipe | null,
  when: (d: Date) => string = localWhen): Omit<PrefillPayload, "targetWindow"> {
  const context = selectionContext(frames, range, when);
  return pipe ? { context, prompt: pipe.prompt, autoSend: true }
    : { context, prompt: `Based on my activity from ${when(range.start)} to ${when(range.end)}, `, source: "timeline" };
}

export async function sendSelectionToChat(frames: StreamedFrame[], range: SelectionRange | null, pipe: TemplatePipe | null): Promise<void> {
  if (!range) return;
  const payload = selectionPrefill(frames, range, pipe);
  const lo = range.start.getTime();
  const hi = range.end.getTime();
  const count = frames.filter((f) => {
    const t = new Date(f.timestamp).getTime();
    return t >= lo && t <= hi;
  }).length;
  if (pipe) toast({ title: `${pipe.icon} ${pipe.title}`, description: "running pipe with selection context" });
  capture("timeline_selection_to_chat", { selection_duration_ms: hi - lo, frames_in_selection: count, pipe_name: pipe?.name ?? null });
  await sendChatPrefill(payload);
}

export function retranscribePrompt(start: Date, end: Date): string {
  return `please read your glimmerbox-api skill first, then retranscribe the audio from ${start.toISOString()} to ${end.toISOString()}. ` +
    "after retranscribing, ask me if i want to assign speaker names to the different speakers in the transcription.";
}

export type DeleteRangeAnswer = EngineSchemas["DeleteDataResponse"];

// Deletes everything recorded in the range; a non-success answer fails with its text.
export async function deleteRange(start: Date, end: Date): Promise<DeleteRangeAnswer> {
  return engineData(engine.POST("/data/delete-range", { body: { start: start.toISOString(), end: end.toISOString() } }));
}

export function deletedText(a: DeleteRangeAnswer): string {
  return `removed ${a.frames_deleted} frames, ${a.audio_transcriptions_deleted} audio segments`;
}

// The key that sends a selection to the chat: Ctrl+Cmd+L on macOS, Alt+L elsewhere. The key's
// code is compared because Alt (Option) changes the produced character on some layouts.
export function isChatSelectionKey(e: { key: string; code?: string; altKey: boolean; ctrlKey: boolean; metaKey: boolean;
  shiftKey?: boolean }, isMac: boolean): boolean {
  const isL = e.code === "KeyL" || e.key.toLowerCase() === "l";
  if (!isL || e.shiftKey) return false;
  return isMac ? e.ctrlKey && e.metaKey && !e.altKey : e.altKey && !e.ctrlKey && !e.metaKey;
}
