// The keyword search results of this web view, shared by the search panel and the timeline,
// and the timeline's search review mode over them: the user jumped to one result and steps
// through the others from the frame viewer.
import { create } from "zustand";

export interface KeywordMatch {
  frame_id: number;
  timestamp: string;
  app_name?: string;
  window_name?: string;
  text?: string;
  url?: string;
}

export interface SearchGroup {
  representative: KeywordMatch;
  group_size: number;
  start_time: string;
  end_time: string;
  frame_ids: number[];
}

interface SearchState {
  searchResults: KeywordMatch[];
  searchGroups: SearchGroup[];
  currentResultIndex: number;
  isSearching: boolean;
  searchQuery: string;
  error: string | null;
  setCurrentResultIndex(i: number): void;
  nextResult(): void;
  previousResult(): void;
  resetSearch(): void;
  // Replaces the results with the list another window searched (the search hand-off).
  adoptResults(results: KeywordMatch[], query: string, frameId: number | string | null): void;
}

const INITIAL = {
  searchResults: [] as KeywordMatch[],
  searchGroups: [] as SearchGroup[],
  currentResultIndex: -1,
  isSearching: false,
  searchQuery: "",
  error: null as string | null,
};

export const groupOf = (m: KeywordMatch): SearchGroup =>
  ({ representative: m, group_size: 1, start_time: m.timestamp, end_time: m.timestamp, frame_ids: [m.frame_id] });

export const useSearchStore = create<SearchState>((set, get) => ({
  ...INITIAL,
  setCurrentResultIndex: (i) => set({ currentResultIndex: i }),
  nextResult: () => {
    const n = get().searchResults.length;
    if (n) set({ currentResultIndex: (get().currentResultIndex + 1) % n });
  },
  previousResult: () => {
    const n = get().searchResults.length;
    if (n) set({ currentResultIndex: (get().currentResultIndex - 1 + n) % n });
  },
  resetSearch: () => set({ ...INITIAL }),
  adoptResults: (results, query, frameId) => set({
    searchResults: results,
    searchQuery: query,
    searchGroups: results.map(groupOf),
    currentResultIndex: results.findIndex((r) => String(r.frame_id) === String(frameId)),
    isSearching: false,
    error: null,
  }),
}));

// Parses the results text of a search hand-off; null when it is not a list (only logged).
export function parseHandedResults(text: string): KeywordMatch[] | null {
  try {
    const parsed: unknown = JSON.parse(text);
    return Array.isArray(parsed) ? (parsed as KeywordMatch[]) : null;
  } catch (e) {
    console.warn("search results of the hand-off do not parse:", e);
    return null;
  }
}

// Review mode holds while a highlight is shown (terms, not dismissed) on a frame that is one of
// the results; its index is that result's position. Null outside review mode.
export function reviewIndex(
  highlight: { terms: string[]; frameId: string | null; dismissed: boolean },
  results: KeywordMatch[],
): number | null {
  if (!highlight.terms.length || highlight.dismissed || !results.length || highlight.frameId === null) return null;
  const i = results.findIndex((r) => String(r.frame_id) === highlight.frameId);
  return i >= 0 ? i : null;
}

// The result a review step lands on: Left (and the wheel down) goes to the next result, Right
// (wheel up) to the previous one, both kept within the list.
export function reviewStep(index: number, count: number, direction: 1 | -1): number {
  return Math.max(0, Math.min(count - 1, index + direction));
}
