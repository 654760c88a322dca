// The timeline's audio, from the transcripts that come with the frames: derived meetings
// (stretches of conversation between at least two speakers), the lines of the caption strip,
// and the arithmetic of the playback clock.
import type { AudioEntry, StreamedFrame } from "./types";

export interface TimedEntry {
  entry: AudioEntry;
  time: number; // the frame's time, ms
  index: number; // the frame's index
}

export interface DerivedMeeting {
  id: string;
  startTime: number;
  endTime: number;
  durationSecs: number;
  speakers: Map<string, { name: string; durationSecs: number }>;
  audioEntries: TimedEntry[];
  frameIndexRange: { first: number; last: number };
}

// Similarity of two transcripts: 1 for equal texts, the length ratio when one contains the
// other, else the Dice coefficient of their word sets.
export function textSimilarity(a: string, b: string): number {
  const x = a.trim().toLowerCase();
  const y = b.trim().toLowerCase();
  if (x === y) return 1;
  if (!x || !y) return 0;
  const [short, long] = x.length <= y.length ? [x, y] : [y, x];
  if (long.includes(short)) return short.length / long.length;
  const wa = new Set(x.split(/\s+/));
  const wb = new Set(y.split(/\s+/));
  let shared = 0;
  for (const w of wa) if (wb.has(w)) shared++;
  return (2 * shared) / (wa.size + wb.size);
}

function speakerKey(e: AudioEntry): string {
  return e.speaker_id !== undefined && e.speaker_id !== null ? `spk_${e.speaker_id}` : e.is_input ? "input" : "output";
}

function speakerName(e: AudioEntry): string {
  return e.speaker_name || (e.is_input ? "You" : "Speaker");
}

export function collectEntries(frames: StreamedFrame[], withText = true): TimedEntry[] {
  const out: TimedEntry[] = [];
  frames.forEach((f, index) => {
    const time = new Date(f.timestamp).getTime();
    for (const d of f.devices) for (const entry of d.audio ?? []) {
      if (!withText || entry.transcription?.trim()) out.push({ entry, time, index });
    }
  });
  return out.sort((a, b) => a.time - b.time);
}

// Drops repeats: the same chunk and text seen before, and the output-device copy of a sentence
// the microphone also heard within 10 s.
export function dedupeEntries(entries: TimedEntry[]): TimedEntry[] {
  const seen = new Set<string>();
  const unique = entries.filter((e) => {
    const key = `${e.entry.audio_chunk_id}:${e.entry.transcription}`;
    if (seen.has(key)) return false;
    seen.add(key);
    return true;
  });
  const dropped = new Set<TimedEntry>();
  for (let i = 0; i < unique.length; i++) {
    for (let j = i + 1; j < unique.length && unique[j].time - unique[i].time <= 10_000; j++) {
      const a = unique[i];
      const b = unique[j];
      if (a.entry.is_input === b.entry.is_input) continue;
      if (textSimilarity(a.entry.transcription, b.entry.transcription) >= 0.7) dropped.add(a.entry.is_input ? b : a);
    }
  }
  return unique.filter((e) => !dropped.has(e));
}

export function deriveMeetings(frames: StreamedFrame[]): DerivedMeeting[] {
  const entries = dedupeEntries(collectEntries(frames));
  const groups: TimedEntry[][] = [];
  let current: TimedEntry[] = [];
  let audioSecs = 0;
  for (const e of entries) {
    const prev = current[current.length - 1];
    if (prev) {
      const established = current.length >= 5 && audioSecs >= 120;
      if (e.time - prev.time > (established ? 360_000 : 180_000)) {
        groups.push(current);
        current = [];
        audioSecs = 0;
      }
    }
    current.push(e);
    audioSecs += e.entry.duration_secs || 0;
  }
  if (current.length) groups.push(current);

  const meetings: DerivedMeeting[] = [];
  for (const g of groups) {
    const speakers = new Map<string, { name: string; durationSecs: number }>();
    let durationSecs = 0;
    for (const e of g) {
      const key = speakerKey(e.entry);
      const s = speakers.get(key) ?? { name: speakerName(e.entry), durationSecs: 0 };
      s.durationSecs += e.entry.duration_secs || 0;
      speakers.set(key, s);
      durationSecs += e.entry.duration_secs || 0;
    }
    if (g.length < 3 || durationSecs < 30 || speakers.size < 2) continue;
    const last = g[g.length - 1];
    meetings.push({
      id: `meeting-${g[0].time}-${g[0].entry.audio_chunk_id}`,
      startTime: g[0].time,
      endTime: last.time + (last.entry.duration_secs || 0) * 1000,
      durationSecs,
      speakers,
      audioEntries: g,
      frameIndexRange: { first: Math.min(...g.map((e) => e.index)), last: Math.max(...g.map((e) => e.index)) },
    });
  }
  return meetings;
}

export interface CaptionLine {
  entry: AudioEntry;
  time: number;
  text: string;
  upcoming: boolean;
}

// The first index of `frames` (newest first) whose time is not later than `clock`.
function firstNotLaterThan(frames: StreamedFrame[], clock: number): number {
  let lo = 0;
  let hi = frames.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (new Date(frames[mid].timestamp).getTime() <= clock) hi = mid;
    else lo = mid + 1;
  }
  return lo;
}

// The caption strip's lines for the frame time `t`: the last three entries being spoken around
// it and the first upcoming ones, at most four in all. `now` is the wall clock, for entries
// still waiting for their transcript. `frames` come newest first, so only the minute either
// side of `t` is read: the strip is recomputed on every frame a scrub passes, and a day holds
// tens of thousands of frames.
export function captionLines(frames: StreamedFrame[], t: number, now: number): CaptionLine[] {
  const byChunk = new Map<number, { entry: AudioEntry; time: number; text: string }>();
  for (let i = firstNotLaterThan(frames, t + 60_000); i < frames.length; i++) {
    const f = frames[i];
    const time = new Date(f.timestamp).getTime();
    if (time < t - 60_000) break;
    if (time > t + 60_000) continue;
    for (const d of f.devices) for (const entry of d.audio ?? []) {
      const prev = byChunk.get(entry.audio_chunk_id);
      if (!prev || time < prev.time) byChunk.set(entry.audio_chunk_id, { entry, time, text: (entry.transcription ?? "").trim() });
    }
  }
  const byKey = new Map<string, { entry: AudioEntry; time: number; text: string }>();
  for (const c of byChunk.values()) {
    const key = c.text ? `${c.entry.is_input}-${c.text.toLowerCase().slice(0, 60)}` : `pending-${c.entry.audio_chunk_id}`;
    const prev = byKey.get(key);
    if (!prev) byKey.set(key, c);
    else byKey.set(key, { ...(c.text.length > prev.text.length ? c : prev), time: Math.min(c.time, prev.time) });
  }
  const all = [...byKey.values()]
    .filter((c) => c.text || now - c.time < 120_000)
    .sort((a, b) => a.time - b.time);
  const active = all.filter((c) => {
    const span = c.entry.duration_secs ? c.entry.duration_secs * 1000 : 5000;
    return t >= c.time - 5000 && t <= c.time + span + 4000;
  });
  const upcoming = all.filter((c) => c.time > t && c.time - t <= 30_000 && !active.includes(c));
  const shownActive = active.slice(-3);
  return [
    ...shownActive.map((c) => ({ ...c, upcoming: false })),
    ...upcoming.slice(0, 4 - shownActive.length).map((c) => ({ ...c, upcoming: true })),
  ];
}

// Index of the loaded frame (newest first) nearest to `clock`: a halving search for the first
// index not later than it, then the strictly nearer neighbour.
export function frameIndexAt(times: number[], clock: number): number {
  let lo = 0;
  let hi = times.length - 1;
  let found = times.length - 1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (times[mid] <= clock) {
      found = mid;
      hi = mid - 1;
    } else {
      lo = mid + 1;
    }
  }
  let best = found;
  for (const n of [found - 1, found + 1]) {
    if (n >= 0 && n < times.length && Math.abs(times[n] - clock) < Math.abs(times[best] - clock)) best = n;
  }
  return best;
}

// When a recording began: "..._YYYY-MM-DD_HH-MM-SS.ext" read as UTC, else the frame's time.
export function recordingStart(path: string, frameTime: number): number {
  const m = /_(\d{4})-(\d{2})-(\d{2})_(\d{2})-(\d{2})-(\d{2})\.[^./]+$/.exec(path);
  if (!m) return frameTime;
  return Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]);
}

// Whether the play control is offered: a frame within 2 minutes of the current one, among the
// 400 around it, carries audio.
export function hasAudioNearby(frames: StreamedFrame[], index: number): boolean {
  const t = frames[index] ? new Date(frames[index].timestamp).getTime() : NaN;
  if (Number.isNaN(t)) return false;
  for (let i = Math.max(0, index - 200); i < Math.min(frames.length, index + 200); i++) {
    const f = frames[i];
    // The audio first: few frames have any, and reading a time is the dearer test.
    if (f.devices.some((d) => d.audio?.length) && Math.abs(new Date(f.timestamp).getTime() - t) <= 120_000) return true;
  }
  return false;
}
