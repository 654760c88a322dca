// The time range the user selected on the timeline bar, shared with whatever acts on it (the
// selection popover, the chat hand-off).
import { create } from "zustand";
import { engine } from "../lib/engine";
import type { StreamedFrame } from "./types";
import { frameId } from "./types";

export interface SelectionRange {
  start: Date;
  end: Date;
  frameIds: string[];
}

// Where the selection popover sits: the selected bars' box in viewport pixels.
export interface SelectionAnchor {
  left: number;
  right: number;
  top: number;
}

interface SelectionState {
  selectionRange: SelectionRange | null;
  popoverAnchor: SelectionAnchor | null;
  // Frame id (text) -> its tags, for the frames selected or tagged while the page lives.
  tags: Record<string, string[]>;
  setSelectionRange(r: SelectionRange | null): void;
  setPopoverAnchor(a: SelectionAnchor | null): void;
  // Resolves to the number of frames whose request failed.
  tagFrames(frameIds: string[], tag: string): Promise<number>;
  removeTagFromFrames(frameIds: string[], tag: string): Promise<void>;
  loadTagsForFrames(frameIds: string[]): Promise<void>;
  getTagsForFrame(frameId: string): string[];
}

// Tag requests go out this many at a time; each group waits until all of its requests settled,
// so a large selection never floods the engine.
export const TAG_GROUP_SIZE = 20;

// Runs `op` for every id in groups of TAG_GROUP_SIZE and returns the ids whose request was
// rejected or answered with a non-success status.
async function failedIds(ids: string[], op: (id: string) => Promise<Response>): Promise<Set<string>> {
  const failed = new Set<string>();
  for (let i = 0; i < ids.length; i += TAG_GROUP_SIZE) {
    const group = ids.slice(i, i + TAG_GROUP_SIZE);
    const results = await Promise.allSettled(group.map(op));
    results.forEach((r, k) => {
      if (r.status === "rejected" || !r.value.ok) failed.add(group[k]);
    });
  }
  return failed;
}

// Answers with the response (its `ok` is what counts).
const tagRequest = (method: "POST" | "DELETE", tag: string) => async (id: string) => {
  const options = { params: { path: { content_type: "vision" as const, id: Number(id) } }, body: { tags: [tag] } };
  return (method === "POST" ? await engine.POST("/tags/{content_type}/{id}", options) : await engine.DELETE("/tags/{content_type}/{id}", options)).response;
};

export const useSelectionStore = create<SelectionState>((set, get) => ({
  selectionRange: null,
  popoverAnchor: null,
  tags: {},
  setSelectionRange: (r) => set(r ? { selectionRange: r } : { selectionRange: null, popoverAnchor: null }),
  setPopoverAnchor: (a) => set({ popoverAnchor: a }),
  // Optimistic: the tag shows at once and is taken back from each frame whose request failed,
  // unless the frame had it before.
  async tagFrames(ids, tag) {
    const added = new Set<string>();
    set((s) => {
      const tags = { ...s.tags };
      for (const id of ids) {
        if ((tags[id] ?? []).includes(tag)) continue;
        tags[id] = [...(tags[id] ?? []), tag];
        added.add(id);
      }
      return { tags };
    });
    const failed = await failedIds(ids, tagRequest("POST", tag));
    if (!failed.size) return 0;
    set((s) => {
      const tags = { ...s.tags };
      for (const id of failed) if (added.has(id)) tags[id] = (tags[id] ?? []).filter((t) => t !== tag);
      return { tags };
    });
    return failed.size;
  },
  async removeTagFromFrames(ids, tag) {
    const before = get().tags;
    set((s) => {
      const tags = { ...s.tags };
      for (const id of ids) tags[id] = (tags[id] ?? []).filter((t) => t !== tag);
      return { tags };
    });
    const failed = await failedIds(ids, tagRequest("DELETE", tag));
    if (!failed.size) return;
    set((s) => {
      const tags = { ...s.tags };
      for (const id of failed) tags[id] = before[id] ?? [];
      return { tags };
    });
  },
  async loadTagsForFrames(ids) {
    const numeric = ids.filter((id) => /^\d+$/.test(id.trim())).map(Number);
    if (!numeric.length) return;
    try {
      const { data } = await engine.POST("/tags/vision/batch", { body: { frame_ids: numeric } });
      if (!data) return;
      const found = data.tags;
      set((s) => {
        const tags = { ...s.tags };
        for (const [id, list] of Object.entries(found)) {
          if (Array.isArray(list) && list.length) tags[id] = list.filter((t): t is string => typeof t === "string");
        }
        return { tags };
      });
    } catch {
      // Tags stay as they were known.
    }
  },
  getTagsForFrame: (id) => get().tags[id] ?? [],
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

// The box over the selected bars inside `root`: from the left edge of the leftmost to the right
// edge of the rightmost, at their top.
export function selectionAnchor(root: Element | null): SelectionAnchor | null {
  const boxes = [...(root?.querySelectorAll('[data-selected="true"]') ?? [])].map((el) => el.getBoundingClientRect());
  if (!boxes.length) return null;
  return { left: Math.min(...boxes.map((b) => b.left)), right: Math.max(...boxes.map((b) => b.right)), top: Math.min(...boxes.map((b) => b.top)) };
}
