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

export const useHighlightStore = create<HighlightState>((set) => ({
  terms: [],
  frameId: null,
  dismissed: false,
  setHighlight: (terms, frameId) => set({ terms, frameId, dismissed: false }),
  dismiss: () => set({ dismissed: true }),
  clear: () => set({ terms: [], frameId: null, dismissed: false }),
}));

// Terms as matched: lower-cased, trimmed, empty ones dropped.
export function normaliseTerms(terms: string[]): string[] {
  return terms.map((t) => t.trim().toLowerCase()).filter((t) => t !== "");
}
