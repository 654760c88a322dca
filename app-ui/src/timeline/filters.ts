// The view's filters and the index arithmetic every navigation goes through. Indices count
// from the newest frame (0); +1 is one frame older.
import type { StreamedFrame } from "./types";

export interface Filters {
  selectedDeviceId: string;
  selectedAppName: string;
  selectedDomain: string;
  selectedSpeaker: string;
  selectedTag: string;
  selectedMeeting: string;
}

export const ALL_FILTERS: Filters = {
  selectedDeviceId: "all", selectedAppName: "all", selectedDomain: "all", selectedSpeaker: "all", selectedTag: "all",
  selectedMeeting: "all",
};

// Parsing the address is the dearest step of the bar's groups and filter choices, which are
// worked out again at each step of a scrub over the same few pages: the answers are kept.
const domains = new Map<string, string | null>();
const DOMAINS_KEPT = 5000;

// Host name of a URL without a leading "www."; a URL without a scheme is read as https.
export function domainOf(url: string | null | undefined): string | null {
  if (!url) return null;
  const known = domains.get(url);
  if (known !== undefined) return known;
  let domain: string | null;
  try {
    const host = new URL(url.includes("://") ? url : `https://${url}`).hostname;
    domain = host.replace(/^www\./, "") || null;
  } catch {
    domain = null;
  }
  if (domains.size >= DOMAINS_KEPT) domains.clear();
  domains.set(url, domain);
  return domain;
}

export interface FilterContext {
  tagsByFrameId?: Map<string, string[]>;
  meetings?: Map<string, { firstIndex: number; lastIndex: number }>;
}

export function allDeviceIds(frames: StreamedFrame[]): string[] {
  return [...new Set(frames.flatMap((f) => f.devices.map((d) => d.device_id)))].sort();
}

function hasDevice(f: StreamedFrame, id: string): boolean {
  return f.devices.some((d) => d.device_id === id);
}

// The device filter counts only when the loaded frames hold more than one monitor.
function deviceFilterActive(frames: StreamedFrame[], filters: Filters): boolean {
  return filters.selectedDeviceId !== "all" && allDeviceIds(frames).length > 1;
}

export function frameMatches(f: StreamedFrame, index: number, frames: StreamedFrame[], filters: Filters, ctx: FilterContext = {}): boolean {
  if (deviceFilterActive(frames, filters) && !hasDevice(f, filters.selectedDeviceId)) return false;
  if (filters.selectedAppName !== "all" && !f.devices.some((d) => d.metadata?.app_name === filters.selectedAppName)) return false;
  if (filters.selectedDomain !== "all" && !f.devices.some((d) => domainOf(d.metadata?.browser_url) === filters.selectedDomain)) return false;
  if (filters.selectedSpeaker !== "all" && !f.devices.some((d) => d.audio?.some((a) => a.speaker_name === filters.selectedSpeaker))) return false;
  if (filters.selectedTag !== "all") {
    const id = f.devices[0]?.frame_id;
    if (!(ctx.tagsByFrameId?.get(String(id)) ?? []).includes(filters.selectedTag)) return false;
  }
  if (filters.selectedMeeting !== "all") {
    const m = ctx.meetings?.get(filters.selectedMeeting);
    if (!m || index < m.firstIndex || index > m.lastIndex) return false;
  }
  return true;
}

// Indices of the frames that match every active filter; null when no filter is active or
// nothing matches (no match means no restriction).
export function matchingIndices(frames: StreamedFrame[], filters: Filters, ctx: FilterContext = {}): number[] | null {
  const active = Object.entries(filters).some(([k, v]) => v !== "all" && (k !== "selectedDeviceId" || deviceFilterActive(frames, filters)));
  if (!active) return null;
  const out: number[] = [];
  frames.forEach((f, i) => {
    if (frameMatches(f, i, frames, filters, ctx)) out.push(i);
  });
  return out.length ? out : null;
}

const clamp = (i: number, n: number) => Math.max(0, Math.min(n - 1, i));

// Position in `matching` nearest to `index`, the first of equal distances.
export function nearestPosition(matching: number[], index: number): number {
  let best = 0;
  for (let p = 1; p < matching.length; p++) {
    if (Math.abs(matching[p] - index) < Math.abs(matching[best] - index)) best = p;
  }
  return best;
}

export function findNextDevice(frames: StreamedFrame[], filters: Filters, matching: number[] | null, index: number, direction: 1 | -1): number {
  if (matching) {
    const p = nearestPosition(matching, index) + direction;
    return p < 0 || p >= matching.length ? index : matching[p];
  }
  if (!deviceFilterActive(frames, filters)) return clamp(index + direction, frames.length);
  for (let i = index + direction; i >= 0 && i < frames.length; i += direction) {
    if (hasDevice(frames[i], filters.selectedDeviceId)) return i;
  }
  return index;
}

// Nearest index whose frame satisfies `ok`, searching outward (older before newer at each
// distance); the clamped index when none does.
export function nearestOutward(n: number, index: number, ok: (i: number) => boolean): number {
  const start = clamp(index, n);
  if (n === 0 || ok(start)) return start;
  for (let d = 1; d < n; d++) {
    if (start - d >= 0 && ok(start - d)) return start - d;
    if (start + d < n && ok(start + d)) return start + d;
  }
  return start;
}

export function snapToDevice(frames: StreamedFrame[], filters: Filters, index: number): number {
  if (!deviceFilterActive(frames, filters)) return index;
  return nearestOutward(frames.length, index, (i) => hasDevice(frames[i], filters.selectedDeviceId));
}

export function snapToFiltered(frames: StreamedFrame[], matching: number[] | null, index: number): number {
  if (!matching) return index;
  return matching[nearestPosition(matching, clamp(index, frames.length))];
}
