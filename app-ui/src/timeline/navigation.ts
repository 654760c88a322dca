// Wheel, zoom and keyboard arithmetic of the timeline, apart from the React code.
import { nearestPosition } from "./filters";
import type { StreamedFrame } from "./types";
import { frameApp, frameId } from "./types";

export const MIN_ZOOM = 0.25;
export const MAX_ZOOM = 4;
export const clampZoom = (z: number) => Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, z));

// Frames moved by one wheel event: faster gestures and smaller zoom skip more. Positive
// deltaY (scrolling down) moves to newer frames, i.e. a negative index step.
export function wheelStep(deltaY: number, zoomLevel: number): number {
  if (deltaY === 0) return 0;
  const magnitude = Math.max(1, Math.ceil((1 / zoomLevel) * (Math.abs(deltaY) / 50) ** 1.5));
  return -Math.sign(deltaY) * magnitude;
}

// How often a scrolled frame is taken for showing while the frame keeps changing: pictures load
// one at a time (the newest asked for wins), so a shorter interval would only redraw the viewer
// for pictures it never asks for. It also bounds the pictures a scrub can show, to 1000 / this
// a second; the frame's text is asked for only once the scrub rests (TEXT_REST_MS).
export const SCRUB_INTERVAL_MS = 20;
// Milliseconds until a frame that arrived `sinceLast` ms after the last one taken is taken.
export function scrubDelay(sinceLast: number): number {
  return Math.max(0, SCRUB_INTERVAL_MS - sinceLast);
}

// How long a scrub must rest on a frame before the frame's text and context are asked for: a
// wheel passes a frame in tens of milliseconds, and asking for each one kept the engine and the
// page busy with answers nobody saw (and laid out a text layer for each).
export const TEXT_REST_MS = 120;
// Milliseconds until the text of a frame taken `sinceLast` ms after the one before is asked for:
// at once when the viewer had rested, else once it rests.
export function textDelay(sinceLast: number): number {
  return sinceLast >= TEXT_REST_MS ? 0 : TEXT_REST_MS;
}

// The frames a scrub from `index` is about to enter another chunk at: within `span` frames
// each way, the first frame whose file passes `cut` (a chunk the viewer cannot play, whose
// pictures the engine cuts) and differs from the file at `index`; the frames between (their
// own snapshots, say) are passed over. Older first, then newer.
export function chunkEntriesAhead(frames: StreamedFrame[], index: number, span: number,
  cut: (file: string) => boolean): StreamedFrame[] {
  const fileOf = (f: StreamedFrame | undefined) => f?.devices?.[0]?.metadata?.file_path ?? "";
  const here = fileOf(frames[index]);
  const out: StreamedFrame[] = [];
  for (const step of [1, -1]) {
    for (let i = index + step; i >= 0 && i < frames.length && Math.abs(i - index) <= span; i += step) {
      const file = fileOf(frames[i]);
      if (!file || !cut(file)) continue;
      if (file === here) continue;
      out.push(frames[i]);
      break;
    }
  }
  return out;
}

export function applyStep(index: number, step: number, count: number, matching: number[] | null): number {
  if (matching) {
    const p = Math.max(0, Math.min(matching.length - 1, nearestPosition(matching, index) + step));
    return matching[p];
  }
  return Math.max(0, Math.min(count - 1, Math.floor(index + step)));
}

// Zoom of a Ctrl/Cmd wheel event.
export function wheelZoom(target: number, deltaY: number): number {
  return clampZoom(target * (1 - 0.008 * deltaY));
}

// The displayed zoom eases toward the target by 15 % of the gap each animation frame.
export function easeZoom(shown: number, target: number): number {
  const gap = target - shown;
  return Math.abs(gap) < 0.01 ? target : shown + gap * 0.15;
}

// Index of the loaded frame nearest in time (first of equal distances), or with a frame id
// the first frame that has a device with it; null when nothing is loaded.
export function indexForMoment(frames: StreamedFrame[], moment: Date, wantedFrameId?: string): number | null {
  if (frames.length === 0) return null;
  if (wantedFrameId !== undefined) {
    const i = frames.findIndex((f) => f.devices.some((d) => String(d.frame_id) === String(wantedFrameId)));
    if (i >= 0) return i;
  }
  const t = moment.getTime();
  let best = 0;
  let bestGap = Infinity;
  frames.forEach((f, i) => {
    const gap = Math.abs(new Date(f.timestamp).getTime() - t);
    if (gap < bestGap) {
      best = i;
      bestGap = gap;
    }
  });
  return best;
}

// Whether the loaded frames (newest first) can answer a jump to `moment` at once: with a frame
// id, when that frame is loaded; without, when a frame at or after the moment is, so that
// nothing recorded since the last load lies between. A timeline left hidden while more was
// recorded holds neither: answered from what it had, the jump showed the last frame it knew.
export function holdsMoment(frames: StreamedFrame[], moment: Date, wantedFrameId?: string): boolean {
  if (wantedFrameId !== undefined) return frames.some((f) => f.devices.some((d) => String(d.frame_id) === String(wantedFrameId)));
  return frames.length > 0 && new Date(frames[0].timestamp).getTime() >= moment.getTime();
}

// How long a jump waits for the frames it asked the engine for before it settles for the
// nearest loaded frame.
export const JUMP_FETCH_WAIT_MS = 5000;

// A jump waiting for its day's frames: its moment, the frame it prefers, and until when (wall
// time in ms) it waits for what it asked for.
export interface JumpTarget {
  moment: Date;
  frameId?: string;
  waitUntil?: number;
}

// Whether a pending jump still waits instead of landing on what is loaded now.
export function jumpWaits(frames: StreamedFrame[], target: JumpTarget, now: number): boolean {
  return target.waitUntil !== undefined && now < target.waitUntil && !holdsMoment(frames, target.moment, target.frameId);
}

// Alt+Left / Alt+Right: the first frame in `direction` whose app differs from the current one.
export function nextAppIndex(frames: StreamedFrame[], index: number, direction: 1 | -1): number {
  const app = frameApp(frames[index]);
  for (let i = index + direction; i >= 0 && i < frames.length; i += direction) if (frameApp(frames[i]) !== app) return i;
  return index;
}

// A frame id from a "navigate-to-frame" event: a positive integer, or null.
export function parseFrameIdText(text: string): string | null {
  const t = text.trim();
  return /^\d+$/.test(t) && Number(t) >= 1 ? t : null;
}

export { frameId };

// Whether the window regaining focus brings the timeline back to the newest frame: not while a
// navigation of any kind runs, not within 2 s of arriving from a search result (the search
// window hands focus back as it forwards the jump), and not when the focus came from a press
// in the page (a click on a bar of an unfocused window focuses it too: the jump undid the
// click, so the first click on a bar seemed ignored).
export const SEARCH_FOCUS_GRACE_MS = 2000;
export const PRESS_FOCUS_GRACE_MS = 1000;
export function focusJumpsToNewest(s: { busy: boolean; lastSearchNavAt: number; now: number; lastPressAt?: number }): boolean {
  if (s.lastPressAt !== undefined && s.now - s.lastPressAt < PRESS_FOCUS_GRACE_MS) return false;
  return !s.busy && s.now - s.lastSearchNavAt >= SEARCH_FOCUS_GRACE_MS;
}

export type ScrollAction =
  | { kind: "result"; index: number }
  | { kind: "zoom"; target: number }
  | { kind: "step"; step: number }
  | { kind: "none" };

// What a native trackpad scroll forwarded by the shell does. With search results it walks them
// (in review mode one result per gesture, else to the first or last); otherwise Ctrl/Cmd zooms
// and a plain scroll moves by the wheel's magnitude, positive deltaY towards older frames,
// unless a zoom gesture just ended.
export function nativeScrollAction(
  e: { deltaY: number; ctrlKey?: boolean; metaKey?: boolean },
  s: { resultCount: number; review: number | null; zoomLevel: number; targetZoom: number; zoomLocked: boolean },
): ScrollAction {
  if (s.resultCount > 0) {
    if (e.deltaY === 0) return { kind: "none" };
    if (s.review === null) return { kind: "result", index: e.deltaY > 0 ? 0 : s.resultCount - 1 };
    const next = Math.max(0, Math.min(s.resultCount - 1, s.review + Math.sign(e.deltaY)));
    return next === s.review ? { kind: "none" } : { kind: "result", index: next };
  }
  if (e.ctrlKey || e.metaKey) return { kind: "zoom", target: clampZoom(s.targetZoom * (1 + 0.008 * e.deltaY)) };
  if (s.zoomLocked) return { kind: "none" };
  return { kind: "step", step: -wheelStep(e.deltaY, s.zoomLevel) };
}

// Zoom of a native pinch ("native-magnify"): the target grows by five times the magnification.
export function magnifyZoom(target: number, magnification: number): number {
  return clampZoom(target * (1 + 5 * magnification));
}
