// The search panel's requests besides the keyword search itself: the facets of a screen query,
// the people, the tags and their frames, a person's transcripts and the suggestions of an
// empty query. Each fails quietly (its list stays empty, its spinner stops), and the answers
// of an outdated query are dropped.
import { useCallback, useEffect, useRef, useState } from "react";
import { engine, engineData, rawSql, timeoutSignal } from "../lib/engine";
import {
  dayFacet, matchingTags, modeText, namedSpeakers, nearestFrameSql, queryMode, reachesMinimum, suggestionWords,
  TAG_LIST_SQL, taggedFramesSql, transcriptOf, type Chip, type Speaker, type Transcript, dayFacetSql,
} from "./search-model";

export interface Facets {
  days: Chip[];
  loading: boolean;
}

const NO_FACETS: Facets = { days: [], loading: false };

// The day facet of a screen query (5 s): choosing a day searches that day, so its chips come
// from every match, not from the loaded results as the app and site chips do. `run` changes
// with every opening of the panel, so an unchanged query is asked again.
export function useFacets(settled: string, run: number): Facets {
  const [facets, setFacets] = useState<Facets>(NO_FACETS);
  useEffect(() => {
    if (!reachesMinimum(settled)) {
      setFacets(NO_FACETS);
      return;
    }
    let cancelled = false;
    setFacets({ ...NO_FACETS, loading: true });
    rawSql(dayFacetSql(settled), timeoutSignal(5000))
      .then((rows) => (Array.isArray(rows) ? dayFacet(rows, new Date()) : []))
      .catch(() => [] as Chip[])
      .then((days) => {
        if (!cancelled) setFacets({ days, loading: false });
      });
    return () => {
      cancelled = true;
    };
  }, [settled, run]);
  return facets;
}

// Speakers by name: for "@name" up to 20 (all named ones for a bare "@"), for a screen query
// of two characters or more up to 5. Each new query cancels the request of the last.
export function usePeople(settled: string, active: boolean): { people: Speaker[]; loading: boolean } {
  const [state, setState] = useState<{ people: Speaker[]; loading: boolean }>({ people: [], loading: false });
  useEffect(() => {
    const mode = queryMode(settled);
    const wanted = mode === "people" || (mode === "screen" && settled.trim().length >= 2);
    if (!active || !wanted) {
      setState({ people: [], loading: false });
      return;
    }
    const abort = new AbortController();
    const name = mode === "people" ? modeText(settled) : settled.trim();
    setState((s) => ({ people: s.people, loading: true }));
    engineData(engine.GET("/speakers/search", { params: { query: { name } }, signal: timeoutSignal(3000, abort.signal) }))
      .then((rows) => !abort.signal.aborted && setState({ people: namedSpeakers(rows, mode === "people" ? 20 : 5), loading: false }))
      .catch(() => !abort.signal.aborted && setState({ people: [], loading: false }));
    return () => abort.abort();
  }, [settled, active]);
  return state;
}

export interface TaggedFrame {
  frame_id: number;
  timestamp: string;
  app_name: string | null;
  tags: string[];
}

export interface TagState {
  tags: { name: string; count: number }[];
  frames: TaggedFrame[];
  loading: boolean;
}

// In tag mode: every tag with its number of frames, and the frames carrying a tag that holds
// the typed text, newest first.
export function useTags(settled: string, run: number): TagState {
  const [state, setState] = useState<TagState>({ tags: [], frames: [], loading: false });
  useEffect(() => {
    if (queryMode(settled) !== "tag") {
      setState({ tags: [], frames: [], loading: false });
      return;
    }
    let cancelled = false;
    setState((s) => ({ ...s, loading: true }));
    (async () => {
      const rows = await rawSql(TAG_LIST_SQL, timeoutSignal(5000)).catch(() => []);
      const tags = rows.filter((r) => typeof r.name === "string")
        .map((r) => ({ name: String(r.name), count: Number(r.count) || 0 }));
      const matching = matchingTags(tags, settled).map((t) => t.name);
      let frames: TaggedFrame[] = [];
      if (matching.length) {
        const found = await rawSql(taggedFramesSql(matching), timeoutSignal(5000)).catch(() => []);
        frames = found.map((r) => ({
          frame_id: Number(r.frame_id), timestamp: String(r.timestamp ?? ""), app_name: typeof r.app_name === "string" ? r.app_name : null,
          tags: String(r.tag_names ?? "").split(",").filter((t) => t !== ""),
        }));
      }
      if (!cancelled) setState({ tags, frames, loading: false });
    })();
    return () => {
      cancelled = true;
    };
  }, [settled, run]);
  return state;
}

export const TRANSCRIPT_PAGE = 30;

export interface PersonState {
  transcripts: Transcript[];
  // The frame nearest to each transcript time of the first page, with its app.
  frames: Map<string, { frameId: number; app: string | null }>;
  loading: boolean;
  more: boolean;
  loadMore(): void;
}

// A person's transcripts, 30 a page; the first page's times are matched to their frames.
export function usePerson(person: Speaker | null): PersonState {
  const [transcripts, setTranscripts] = useState<Transcript[]>([]);
  const [frames, setFrames] = useState<Map<string, { frameId: number; app: string | null }>>(new Map());
  const [loading, setLoading] = useState(false);
  const [more, setMore] = useState(true);
  const offset = useRef(0);
  const busy = useRef(false);
  const generation = useRef(0);

  const load = useCallback(async (who: Speaker, first: boolean) => {
    if (busy.current && !first) return;
    const gen = first ? ++generation.current : generation.current;
    busy.current = true;
    setLoading(true);
    const query = { content_type: "audio", speaker_name: who.name, limit: TRANSCRIPT_PAGE, offset: first ? 0 : offset.current } as const;
    const body = await engineData(engine.GET("/search", { params: { query }, signal: timeoutSignal(5000) })).catch(() => null);
    if (gen !== generation.current) return;
    const page = (body?.data ?? []).map((d) => transcriptOf(d.content, who.name));
    offset.current = (first ? 0 : offset.current) + page.length;
    setTranscripts((t) => (first ? page : [...t, ...page]));
    setMore(body !== null && page.length >= TRANSCRIPT_PAGE);
    busy.current = false;
    setLoading(false);
    if (!first) return;
    const times = [...new Set(page.map((t) => t.timestamp).filter((t) => t !== ""))];
    const found = new Map<string, { frameId: number; app: string | null }>();
    await Promise.all(times.map(async (t) => {
      const sql = nearestFrameSql(t);
      if (!sql) return;
      const rows = await rawSql(sql, timeoutSignal(3000)).catch(() => []);
      const row = rows[0];
      if (row && row.id != null) found.set(t, { frameId: Number(row.id), app: typeof row.app_name === "string" ? row.app_name : null });
    }));
    if (gen === generation.current) setFrames(found);
  }, []);

  useEffect(() => {
    generation.current++;
    busy.current = false;
    offset.current = 0;
    setTranscripts([]);
    setFrames(new Map());
    setMore(true);
    setLoading(false);
    if (person) load(person, true);
  }, [person, load]);

  const loadMore = useCallback(() => {
    if (person && more) load(person, false);
  }, [person, more, load]);
  return { transcripts, frames, loading, more, loadMore };
}

// The last 24 hours of screen text up to a minute ago (what search can find), at most 100
// frames, newest first; empty when the engine does not answer within 5 s.
export async function recentScreenText(): Promise<{ app_name?: string; text?: string }[]> {
  const now = Date.now();
  const query = { content_type: "ocr", limit: 100, offset: 0, start_time: new Date(now - 86_400_000).toISOString(),
    end_time: new Date(now - 60_000).toISOString() } as const;
  return engineData(engine.GET("/search", { params: { query }, signal: timeoutSignal(5000) }))
    .then((body) => body.data.map((d) => ({ app_name: "app_name" in d.content ? d.content.app_name ?? undefined : undefined,
      text: "text" in d.content ? d.content.text : undefined })))
    .catch(() => []);
}

// The words offered while the query is empty, from the recent screen text; asked for at each
// opening.
export function useSuggestions(isOpen: boolean, run: number): { words: string[]; loading: boolean } {
  const [state, setState] = useState<{ words: string[]; loading: boolean }>({ words: [], loading: false });
  useEffect(() => {
    if (!isOpen) return;
    let cancelled = false;
    setState({ words: [], loading: true });
    recentScreenText().then((items) => !cancelled && setState({ words: suggestionWords(items), loading: false }));
    return () => {
      cancelled = true;
    };
  }, [isOpen, run]);
  return state;
}
