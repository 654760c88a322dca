// The transcript panel's model: which conversation is shown (the derived meeting on screen, else
// the audio around the frame), its bubbles grouped by speaker, the participants, and the texts
// it hands to the clipboard and the chat. Speakers the user named in this panel override what
// the frames say, per chunk or per speaker id.
import { collectEntries, dedupeEntries, type DerivedMeeting, type TimedEntry } from "./audio";
import type { AudioEntry, StreamedFrame } from "./types";

export interface SpeakerChoice {
  speakerId: number | null;
  speakerName: string;
}

export interface SpeakerOverrides {
  byChunk: Map<number, SpeakerChoice>;
  bySpeaker: Map<number, SpeakerChoice>; // keyed by the entry's speaker id, -1 for none
}

export const noOverrides = (): SpeakerOverrides => ({ byChunk: new Map(), bySpeaker: new Map() });

export function resolveSpeaker(e: AudioEntry, o: SpeakerOverrides): SpeakerChoice {
  return o.byChunk.get(e.audio_chunk_id) ?? o.bySpeaker.get(e.speaker_id ?? -1)
    ?? { speakerId: e.speaker_id ?? null, speakerName: e.speaker_name ?? "" };
}

export interface TranscriptItem {
  entry: AudioEntry;
  time: number;
  side: "right" | "left"; // the microphone speaks from the right
  speaker: SpeakerChoice;
  firstInGroup: boolean;
  gapMinutes: number | null; // shown before a group that follows a pause of over 2 minutes
}

const GROUP_GAP_MS = 120_000;

export function meetingAt(meetings: DerivedMeeting[], t: number): DerivedMeeting | null {
  return meetings.find((m) => m.startTime <= t && t <= m.endTime) ?? null;
}

// The audio of every frame within `windowMs` of `t`, oldest first, without repeats.
export function nearbyEntries(frames: StreamedFrame[], t: number, windowMs: number): TimedEntry[] {
  const near = frames.filter((f) => Math.abs(new Date(f.timestamp).getTime() - t) <= windowMs);
  return dedupeEntries(collectEntries(near, false));
}

export function meetingEntries(m: DerivedMeeting): TimedEntry[] {
  return dedupeEntries([...m.audioEntries].sort((a, b) => a.time - b.time));
}

export function buildItems(entries: TimedEntry[], o: SpeakerOverrides): TranscriptItem[] {
  const items: TranscriptItem[] = [];
  for (const { entry, time } of entries) {
    const speaker = resolveSpeaker(entry, o);
    const prev = items[items.length - 1];
    const gap = prev ? time - prev.time : 0;
    const firstInGroup = !prev || prev.speaker.speakerId !== speaker.speakerId || !speaker.speakerName || gap > GROUP_GAP_MS;
    items.push({ entry, time, side: entry.is_input ? "right" : "left", speaker, firstInGroup,
      gapMinutes: prev && gap > GROUP_GAP_MS ? Math.round(gap / 60_000) : null });
  }
  return items;
}

export interface Participant {
  speakerId: number; // -1 when the voice has no speaker
  name: string; // "" when unnamed
  durationSecs: number;
  firstChunk: { id: number; path: string } | null;
}

export function participants(items: TranscriptItem[]): Participant[] {
  const byId = new Map<number, Participant>();
  for (const it of items) {
    const id = it.speaker.speakerId ?? -1;
    const p = byId.get(id) ?? { speakerId: id, name: "", durationSecs: 0,
      firstChunk: it.entry.audio_file_path ? { id: it.entry.audio_chunk_id, path: it.entry.audio_file_path } : null };
    if (!p.name && it.speaker.speakerName) p.name = it.speaker.speakerName;
    p.durationSecs += it.entry.duration_secs || 0;
    byId.set(id, p);
  }
  return [...byId.values()].sort((a, b) => b.durationSecs - a.durationSecs);
}

// The participants header: named voices with at least 5 % of the talk (the first five), then
// every unnamed one; the rest hide behind "+N more".
export function shownParticipants(all: Participant[], expanded: boolean): { shown: Participant[]; hidden: number } {
  if (expanded) return { shown: all, hidden: 0 };
  const total = all.reduce((s, p) => s + p.durationSecs, 0);
  const share = (p: Participant) => (total > 0 ? Math.round((100 * p.durationSecs) / total) : 0);
  const named = all.filter((p) => p.name && share(p) >= 5).slice(0, 5);
  const shown = [...named, ...all.filter((p) => !p.name)];
  return { shown, hidden: all.length - shown.length };
}

export const sharePercent = (p: Participant, all: Participant[]) => {
  const total = all.reduce((s, x) => s + x.durationSecs, 0);
  return total > 0 ? Math.round((100 * p.durationSecs) / total) : 0;
};

const pad = (n: number) => String(n).padStart(2, "0");
export const hhmm = (t: number) => {
  const d = new Date(t);
  return `${pad(d.getHours())}:${pad(d.getMinutes())}`;
};
export const hhmmss = (t: number) => `${hhmm(t)}:${pad(new Date(t).getSeconds())}`;

export function transcriptLine(it: TranscriptItem): string {
  const who = it.speaker.speakerName || (it.entry.is_input ? "me" : "speaker");
  return `[${hhmmss(it.time)}] ${who}: ${it.entry.transcription?.trim() || "(no transcription)"}`;
}

// "45s", "2m 5s", "3m".
export function playDurationText(secs: number): string {
  const total = Math.round(secs);
  if (total < 60) return `${total}s`;
  const m = Math.floor(total / 60);
  const s = total % 60;
  return s ? `${m}m ${s}s` : `${m}m`;
}

export const TEXT_CUT = 150;
export function shortText(text: string): string | null {
  return text.length > TEXT_CUT ? `${text.slice(0, TEXT_CUT).trim()}...` : null;
}

// The meeting view shows the newest `shown` items; earlier ones come 50 at a time.
export const MEETING_PAGE = 50;
export function visibleItems(items: TranscriptItem[], shown: number): { items: TranscriptItem[]; earlier: number } {
  const from = Math.max(0, items.length - shown);
  return { items: items.slice(from), earlier: from };
}

export interface ConversationView {
  meeting: DerivedMeeting | null;
  items: TranscriptItem[];
  start: number | null;
  end: number | null;
}

export const RECENT_MEETING_MS = 120_000;

export function summaryTooltip(v: ConversationView, now: number): string {
  if (!v.items.some((i) => i.entry.transcription?.trim())) return "no transcription to summarize";
  if (!v.meeting) return "summarize nearby audio";
  return now - v.meeting.endTime < RECENT_MEETING_MS ? "summarize meeting so far" : "summarize meeting";
}

const participantName = (p: Participant) => p.name || `speaker-${p.speakerId}`;

export function summaryPrefill(v: ConversationView, people: Participant[], now: number, templatePrompt: string | null) {
  const start = v.start ?? 0;
  const end = v.end ?? 0;
  const ongoing = !!v.meeting && now - v.meeting.endTime < RECENT_MEETING_MS;
  const lines = [
    `${v.meeting ? "meeting" : "audio"} from ${hhmm(start)} to ${hhmm(end)}${ongoing ? " (still in progress)" : ""}`,
    people.length ? `participants: ${people.map(participantName).join(", ")}` : "",
    `segments: ${v.items.length}`,
    `use glimmerbox search API with content_type=audio, start_time=${new Date(start).toISOString()}, end_time=${new Date(end).toISOString()} ` +
      "to fetch the transcript",
  ].filter(Boolean);
  const prompt = templatePrompt || `query the audio transcriptions from ${hhmm(start)} to ${hhmm(end)} and summarize this meeting` +
    `${ongoing ? " so far" : ""} with key takeaways and action items`;
  return { context: lines.join("\n"), prompt, autoSend: true };
}

export function askAiContext(v: ConversationView): string {
  const what = v.meeting ? "meeting transcript (" : "nearby audio (";
  return `here is my ${what}${hhmm(v.start ?? 0)} – ${hhmm(v.end ?? 0)}):\n\n${v.items.map(transcriptLine).join("\n")}`;
}

export function retranscribeQuestion(start: number, end: number): string {
  return `can you retranscribe the audio from ${new Date(start).toISOString()} to ${new Date(end).toISOString()}?`;
}

// Dragging keeps the whole panel inside the window.
export function clampPosition(x: number, y: number, size: { width: number; height: number }, win: { width: number; height: number }) {
  return { x: Math.min(Math.max(0, x), Math.max(0, win.width - size.width)),
    y: Math.min(Math.max(0, y), Math.max(0, win.height - size.height)) };
}

export const MIN_PANEL = { width: 280, height: 200 };

// Resizing from the bottom-right corner: never past the window's edge, never below 280 × 200.
export function resizedPanel(start: { width: number; height: number }, dx: number, dy: number, at: { x: number; y: number },
  win: { width: number; height: number }) {
  return { width: Math.max(MIN_PANEL.width, Math.min(start.width + dx, win.width - at.x)),
    height: Math.max(MIN_PANEL.height, Math.min(start.height + dy, win.height - at.y)) };
}

export function initialPanelPosition(win: { width: number; height: number }) {
  return { x: Math.max(0, win.width - 380), y: Math.max(0, Math.min(100, win.height - 500)) };
}

// The speaker search offers to create the typed name unless a found speaker has it already.
export function offersCreate(typed: string, found: { name?: string | null }[]): boolean {
  const t = typed.trim().toLowerCase();
  return t !== "" && !found.some((s) => (s.name ?? "").trim().toLowerCase() === t);
}
