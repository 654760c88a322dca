// The search terms highlighted on a frame reached from a search result.
import { create } from "zustand";

interface HighlightState {
  terms: string[];
  frameId: string | null;
  dismissed: boolean;
  setHighlight(terms: string[], frameId: string | null): void;
  dismiss(): void;
  clear(): void;
}

// A dismissed highlight fades out over 600 ms; the store is cleared just after the fade, unless
// a new highlight was set meanwhile.
export const CLEAR_AFTER_DISMISS_MS = 650;

let clearTimer: ReturnType<typeof setTimeout> | null = null;
const cancelClear = () => {
  if (clearTimer) clearTimeout(clearTimer);
  clearTimer = null;
};

export const useHighlightStore = create<HighlightState>((set, get) => ({
  terms: [],
  frameId: null,
  dismissed: false,
  setHighlight: (terms, frameId) => {
    cancelClear();
    set({ terms, frameId, dismissed: false });
  },
  dismiss: () => {
    if (get().dismissed) return;
    set({ dismissed: true });
    cancelClear();
    clearTimer = setTimeout(() => {
      clearTimer = null;
      get().clear();
    }, CLEAR_AFTER_DISMISS_MS);
  },
  clear: () => {
    cancelClear();
    set({ terms: [], frameId: null, dismissed: false });
  },
}));

// Terms as matched: lower-cased, trimmed, empty ones dropped.
export function normaliseTerms(terms: string[]): string[] {
  return terms.map((t) => t.trim().toLowerCase()).filter((t) => t !== "");
}

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

// Boxes over the text positions (bounds as fractions of the picture) that contain a term, scaled
// to the drawn picture. OCR often reports one word in two overlapping positions (a word and the
// line holding it): a box that overlaps a placed one by more than half of its own area is not
// drawn again.
export function placeHighlights(positions: { text: string; bounds: Box }[], terms: string[], width: number, height: number): Box[] {
  const norm = normaliseTerms(terms);
  const placed: Box[] = [];
  if (!norm.length) return placed;
  for (const pos of positions) {
    const text = pos.text.toLowerCase();
    if (!norm.some((t) => text.includes(t))) continue;
    const b = { left: pos.bounds.left * width, top: pos.bounds.top * height, width: pos.bounds.width * width,
      height: pos.bounds.height * height };
    if (b.width <= 0 || b.height <= 0) continue;
    const overlaps = placed.some((o) => {
      const w = Math.min(o.left + o.width, b.left + b.width) - Math.max(o.left, b.left);
      const h = Math.min(o.top + o.height, b.top + b.height) - Math.max(o.top, b.top);
      return w > 0 && h > 0 && w * h > 0.5 * b.width * b.height;
    });
    if (!overlaps) placed.push(b);
  }
  return placed;
}
