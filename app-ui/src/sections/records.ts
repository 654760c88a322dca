// Rules of the meetings and memories sections that need no page: how a meeting's times and
// length read, the edit form's date-time texts, a memory's age, and the engine requests.
import type { EngineSchemas } from "../lib/engine";

export type Meeting = EngineSchemas["MeetingRecord"];
export type Memory = EngineSchemas["MemoryResponse"];

// "starts in <1m", "starts in 5m" or "ongoing" for a meeting without an end.
export function liveState(start: string, now: number): string {
  const ahead = Date.parse(start) - now;
  if (ahead > 0) return ahead <= 60_000 ? "starts in <1m" : `starts in ${Math.ceil(ahead / 60_000)}m`;
  return "ongoing";
}

export function meetingDuration(m: Pick<Meeting, "meeting_start" | "meeting_end">, now: number): string {
  if (!m.meeting_end) return liveState(m.meeting_start, now);
  const ms = Date.parse(m.meeting_end) - Date.parse(m.meeting_start);
  if (ms < 0) return "—";
  const minutes = Math.floor(ms / 60_000);
  const h = Math.floor(minutes / 60);
  const r = minutes % 60;
  if (h === 0) return `${r}m`;
  if (r === 0) return `${h}h`;
  return `${h}h ${r}m`;
}

const pad = (n: number) => String(n).padStart(2, "0");

// A date-time text as the form's local date-time field holds it: 2026-03-04T09:05.
export function toLocalInput(iso: string | null): string {
  if (!iso) return "";
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return "";
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

export function fromLocalInput(text: string): string {
  return new Date(text).toISOString();
}

// The PUT body of an edit: an emptied end field sends no end (null), so the stored one stays,
// as do the attendees and the application.
export function meetingUpdate(form: { title: string; start: string; end: string }): EngineSchemas["UpdateMeetingRequest"] {
  return { title: form.title, meeting_start: fromLocalInput(form.start), meeting_end: form.end.trim() ? fromLocalInput(form.end) : null,
    attendees: null, meeting_app: null };
}

export function memoryAge(createdAt: string, now: number): string {
  const m = Math.floor((now - Date.parse(createdAt)) / 60_000);
  if (m < 60) return `${m}m ago`;
  const h = Math.floor(m / 60);
  if (h < 24) return `${h}h ago`;
  return `${Math.floor(h / 24)}d ago`;
}

// Ids in the order they were ticked; ticking again removes.
export function toggleSelection(selected: number[], id: number): number[] {
  return selected.includes(id) ? selected.filter((s) => s !== id) : [...selected, id];
}

// +86 and eleven digits (or eleven digits alone) show as "+86 138****5678"; anything else as
// stored, so another country's number of eleven characters is never shown as a Chinese one.
export function maskPhone(phone: string): string {
  const rest = phone.startsWith("+86") ? phone.slice(3) : phone;
  return /^\d{11}$/.test(rest) ? `+86 ${rest.slice(0, 3)}****${rest.slice(7)}` : phone;
}

const HELP_LOG_LIMIT = 102400;

// The help section keeps the last 100 KB of each log file.
export function helpLogCut(text: string): string {
  return text.length > HELP_LOG_LIMIT ? `... [truncated, showing last 100KB] ...\n${text.slice(-HELP_LOG_LIMIT)}` : text;
}
