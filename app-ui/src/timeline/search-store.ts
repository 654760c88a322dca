// The keyword search results of this web view, shared by the search panel and the timeline,
// and the timeline's search review mode over them: the user jumped to one result and steps
// through the others from the frame viewer.
import { create } from "zustand";
import { engine, type EngineSchemas } from "../lib/engine";

// A frame the keyword search found (its document's SearchMatch), as far as the pages read it:
// results handed over from another window carry only the frame and its time for sure.
type SearchMatch = EngineSchemas["SearchMatch"];
export type KeywordMatch = Pick<SearchMatch, "frame_id" | "timestamp"> & Partial<Pick<SearchMatch, "app_name" | "window_name" | "text" | "url">>;

export interface SearchGroup {
  representative: KeywordMatch;
  group_size: number;
  start_time: string;
  end_time: string;
  frame_ids: number[];
}

export type InputEventResult = EngineSchemas["InputContent"];

export interface KeywordParams {
  limit?: number;
  offset?: number;
  start_time?: Date;
  end_time?: Date;
  fuzzy_match?: boolean;
  order?: "ascending" | "descending";
  app_names?: string[];
  signal?: AbortSignal;
}

interface SearchState {
  searchResults: KeywordMatch[];
  searchGroups: SearchGroup[];
  uiEventResults: InputEventResult[];
  isSearchingUiEvents: boolean;
  currentResultIndex: number;
  isSearching: boolean;
  searchQuery: string;
  error: string | null;
  lastRequest: string | null;
  activeRequestId: string | null;
  currentAbortController: AbortController | null;
  searchKeywords(query: string, params?: KeywordParams): Promise<void>;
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
  uiEventResults: [] as InputEventResult[],
  isSearchingUiEvents: false,
  currentResultIndex: -1,
  isSearching: false,
  searchQuery: "",
  error: null as string | null,
  lastRequest: null as string | null,
  activeRequestId: null as string | null,
  currentAbortController: null as AbortController | null,
};

const isToday = (d: Date, now: Date) => d.toDateString() === now.toDateString();

// The query string of a keyword search. The end of the range is kept a minute behind now, where
// the engine's index is complete: a range ending today ends a minute ago, an open one a minute
// ago at whole minutes.
export function keywordQuery(query: string, p: KeywordParams, now: Date): URLSearchParams {
  const q = new URLSearchParams({ query, offset: String(p.offset ?? 0), fuzzy_match: p.fuzzy_match === false ? "false" : "true",
    group: "false" });
  if (p.app_names?.length) q.set("app_names", p.app_names.join(","));
  if (p.start_time) q.set("start_time", p.start_time.toISOString());
  let end: Date;
  if (p.end_time) end = isToday(p.end_time, now) ? new Date(now.getTime() - 60_000) : p.end_time;
  else {
    end = new Date(now.getTime() - 60_000);
    end.setSeconds(0, 0);
  }
  q.set("end_time", end.toISOString());
  if (p.order) q.set("order", p.order);
  if (p.limit !== undefined) q.set("limit", String(p.limit));
  return q;
}

const fingerprint = (query: string, p: KeywordParams) => JSON.stringify([query, p.offset ?? 0, p.limit ?? null,
  p.start_time?.toISOString() ?? null, p.end_time?.toISOString() ?? null, p.fuzzy_match ?? true, p.order ?? "descending",
  p.app_names ?? []]);

export const groupOf = (m: KeywordMatch): SearchGroup =>
  ({ representative: m, group_size: 1, start_time: m.timestamp, end_time: m.timestamp, frame_ids: [m.frame_id] });

export const useSearchStore = create<SearchState>((set, get) => ({
  ...INITIAL,
  searchKeywords: async (query, p = {}) => {
    if (!query) return;
    const print = fingerprint(query, p);
    if (print === get().lastRequest) return;
    get().currentAbortController?.abort();
    const abort = new AbortController();
    p.signal?.addEventListener("abort", () => abort.abort());
    const id = Math.random().toString(36).slice(2);
    const firstPage = !p.offset;
    const active = () => get().activeRequestId === id;
    set(firstPage
      ? { currentAbortController: abort, activeRequestId: id, searchResults: [], searchGroups: [], uiEventResults: [],
        isSearchingUiEvents: true, isSearching: true, currentResultIndex: -1, error: null }
      : { currentAbortController: abort, activeRequestId: id, isSearching: true, error: null });
    if (firstPage) {
      const events = { content_type: "input", q: query, limit: 20, offset: 0, ...(p.start_time ? { start_time: p.start_time.toISOString() } : {}),
        ...(p.end_time ? { end_time: p.end_time.toISOString() } : {}) } as const;
      engine.GET("/search", { params: { query: events } })
        .then(({ data }) => {
          if (!active()) return;
          const found = (data?.data ?? []).flatMap((d) => (d.type === "Input" && d.content.text_content?.trim() ? [d.content] : []));
          set({ uiEventResults: found, isSearchingUiEvents: false });
        })
        .catch(() => active() && set({ isSearchingUiEvents: false }));
    }
    try {
      const qs = keywordQuery(query, p, new Date()).toString();
      const { data, response } = await engine.GET("/search/keyword", { querySerializer: () => qs, signal: abort.signal });
      if (!response.ok || !data) throw new Error("Search request failed");
      // Without group=true every item is a frame.
      const matches = data.flatMap((m) => ("frame_id" in m ? [m] : []));
      if (!active() || abort.signal.aborted) return;
      if (firstPage) {
        set({ searchResults: matches, searchGroups: matches.map(groupOf), currentResultIndex: matches.length ? 0 : -1,
          searchQuery: query, isSearching: false, lastRequest: print });
      } else {
        const seen = new Set(get().searchResults.map((m) => m.frame_id));
        const added = matches.filter((m) => !seen.has(m.frame_id));
        set({ searchResults: [...get().searchResults, ...added], searchGroups: [...get().searchGroups, ...added.map(groupOf)],
          isSearching: false });
      }
    } catch (e) {
      if (abort.signal.aborted || !active()) return;
      set({ error: e instanceof Error && e.message ? e.message : "Search failed", isSearching: false });
    }
  },
  setCurrentResultIndex: (i) => set({ currentResultIndex: i }),
  nextResult: () => {
    const n = get().searchResults.length;
    if (n) set({ currentResultIndex: (get().currentResultIndex + 1) % n });
  },
  previousResult: () => {
    const n = get().searchResults.length;
    if (n) set({ currentResultIndex: (get().currentResultIndex - 1 + n) % n });
  },
  resetSearch: () => {
    get().currentAbortController?.abort();
    set({ ...INITIAL });
  },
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
