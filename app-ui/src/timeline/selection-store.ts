// The time range the user selected on the timeline bar, shared with whatever acts on it (the
// selection popover, the chat hand-off).
import { create } from "zustand";
import type { StreamedFrame } from "./types";
import { frameId } from "./types";

export interface SelectionRange {
  start: Date;
  end: Date;
  frameIds: string[];
}

interface SelectionState {
  selectionRange: SelectionRange | null;
  setSelectionRange(r: SelectionRange | null): void;
}

export const useSelectionStore = create<SelectionState>((set) => ({
  selectionRange: null,
  setSelectionRange: (r) => set({ selectionRange: r }),
}));

// The indices between a drag's start and the bar it reached (inclusive) and the range they
// span: from the older end's time to the newer end's, with the first device's frame ids.
export function dragSelection(frames: StreamedFrame[], from: number, to: number): { indices: number[]; range: SelectionRange } {
  const lo = Math.min(from, to);
  const hi = Math.max(from, to);
  const indices: number[] = [];
  for (let i = lo; i <= hi; i++) if (frames[i]) indices.push(i);
  // Index 0 is the newest frame, so the higher index is the older end.
  const range = {
    start: new Date(frames[hi]?.timestamp ?? frames[lo].timestamp),
    end: new Date(frames[lo].timestamp),
    frameIds: indices.map((i) => frameId(frames[i])).filter((id): id is string => id !== null),
  };
  return { indices, range };
}

// A selection is dropped once the frame on screen lies more than 30 s outside it.
export function outsideSelection(range: SelectionRange, moment: Date): boolean {
  const t = moment.getTime();
  return t < range.start.getTime() - 30_000 || t > range.end.getTime() + 30_000;
}

export function inSelection(range: SelectionRange, timestamp: string): boolean {
  const t = new Date(timestamp).getTime();
  return t >= range.start.getTime() && t <= range.end.getTime();
}
