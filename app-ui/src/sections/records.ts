// Rules of the meetings and memories sections that need no page: how a meeting's times and
// length read, the edit form's date-time texts, a memory's age, and the engine requests.
import { engineUrl } from "../lib/engine";

export interface Meeting {
  id: number;
  title: string | null;
  meeting_app: string;
  detection_source: string;
  meeting_start: string;
  meeting_end: string | null;
}

export interface Memory {
  id: number;
  content: string;
  source: string;
  tags: string[];
  frame_id: number | null;
  created_at: string;
}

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

// The PUT body of an edit: an emptied end field sends no end, so the stored one stays.
export function meetingUpdate(form: { title: string; start: string; end: string }): Record<string, string> {
  const body: Record<string, string> = { title: form.title, meeting_start: fromLocalInput(form.start) };
  if (form.end.trim()) body.meeting_end = fromLocalInput(form.end);
  return body;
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

// An engine request whose non-2xx answer fails with "HTTP " and the status.
export async function engineRequest<T = unknown>(path: string, method = "GET", body?: unknown): Promise<T> {
  const res = await fetch(engineUrl(path), {
    method,
    headers: body === undefined ? undefined : { "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (!res.ok) throw new Error(`HTTP ${res.status}`);
  const text = await res.text();
  return (text ? JSON.parse(text) : null) as T;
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
