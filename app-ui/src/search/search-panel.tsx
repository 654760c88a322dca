// The search panel: screen text through the keyword search, typed and copied text, people's
// transcripts and tagged frames, in one input. Standalone it fills the search window (and sizes
// it); embedded it lies over the timeline. Picking a result hands its moment, frame, terms and
// the whole result list to the host.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useTranslations } from "use-intl";
import { commands } from "../lib/commands";
import { sendChatPrefill } from "../lib/chat-prefill";
import { usePlatform } from "../hooks/use-platform";
import { AppIcon } from "../timeline/bar-icons";
import { useHighlightStore } from "../timeline/highlight-store";
import { useSearchStore, type KeywordMatch } from "../timeline/search-store";
import { SearchIcon } from "../components/icons";
import { CardPlaceholders, InputEventCard, ResultCard, TaggedCard, TranscriptCard } from "./search-cards";
import {
  appChips, siteChips, askAiContext, dayChips, dayRange, filterResults, gridStep, hostOf, matchingTags, modeText, NO_FILTERS, queryMode,
  reachesMinimum, searchTerms, STANDALONE_WIDTH, standaloneHeight, type Chip, type ScreenFilters, type Speaker,
} from "./search-model";
import { useFacets, usePeople, usePerson, useSuggestions, useTags } from "./use-search-data";
import { localDayKey } from "../lib/date-format";
import { HomeButton } from "../components/home-button";
import "./search.css";

export interface SearchPanelProps {
  isOpen: boolean;
  onClose(): void;
  onNavigateToTimestamp(timestamp: string, frameId?: number, terms?: string[], resultsJson?: string, query?: string): void;
  embedded?: boolean;
  standalone?: boolean;
}

const DEBOUNCE_MS = 400;
const PAGE = 24;
const FOCUS_RETRIES_MS = [50, 150, 300, 600, 1000, 1500, 2000];

type Tab = "all" | "screen" | "input";

const isTextInput = (el: Element | null) =>
  !!el && (el.tagName === "TEXTAREA" || (el as HTMLElement).isContentEditable ||
    (el.tagName === "INPUT" && !["button", "checkbox", "radio", "submit"].includes((el as HTMLInputElement).type)));

export function SearchPanel({ isOpen, onClose, onNavigateToTimestamp, embedded = false, standalone = false }: SearchPanelProps) {
  const t = useTranslations("rewind.searchModal");
  const tSearch = useTranslations("search");
  const { isMac } = usePlatform();
  const store = useSearchStore();
  const [query, setQuery] = useState("");
  const [settled, setSettled] = useState("");
  // Each opening is a new run: the searches and facets are asked again even for the same text.
  const [run, setRun] = useState(0);
  const [selected, setSelected] = useState(0);
  const [hovered, setHovered] = useState<number | null>(null);
  const [tab, setTab] = useState<Tab>("all");
  const [filters, setFilters] = useState<ScreenFilters>(NO_FILTERS);
  const [offset, setOffset] = useState(0);
  const [more, setMore] = useState(true);
  const [loadingMore, setLoadingMore] = useState(false);
  const [person, setPerson] = useState<Speaker | null>(null);
  const [personApp, setPersonApp] = useState<string | null>(null);
  const [personDay, setPersonDay] = useState<string | null>(null);
  const [personIndex, setPersonIndex] = useState(0);
  const inputRef = useRef<HTMLInputElement>(null);
  const areaRef = useRef<HTMLDivElement>(null);
  const now = new Date();

  // Every opening starts afresh.
  useLayoutEffect(() => {
    if (!isOpen) return;
    setSelected(0);
    setQuery("");
    setSettled("");
    useSearchStore.getState().resetSearch();
    useHighlightStore.getState().clear();
    setFilters(NO_FILTERS);
    setTab("all");
    setPerson(null);
    setOffset(0);
    setMore(true);
    setRun((r) => r + 1);
  }, [isOpen]);

  useEffect(() => {
    const timer = setTimeout(() => setSettled(query), DEBOUNCE_MS);
    return () => clearTimeout(timer);
  }, [query]);

  const mode = queryMode(settled);
  const long = reachesMinimum(settled);
  const terms = useMemo(() => searchTerms(settled), [settled]);
  // The day facet counts every match: on a long record it takes longer than the first page, and
  // asked at the same time it delays it. It is asked once the first page has answered.
  const [facetQuery, setFacetQuery] = useState("");
  useEffect(() => setFacetQuery(""), [settled, run]);
  const firstPageDone = store.searchQuery === settled && !store.isSearching;
  useEffect(() => {
    if (long && (firstPageDone || store.error !== null)) setFacetQuery(settled);
  }, [long, settled, firstPageDone, store.error]);
  const facets = useFacets(isOpen ? facetQuery : "", run);
  const facetsLoading = facets.loading || (long && facetQuery !== settled);
  const people = usePeople(isOpen ? settled : "", person === null);
  const tags = useTags(isOpen ? settled : "", run);
  const personData = usePerson(person);
  const suggestions = useSuggestions(isOpen, run);

  // The screen search follows the settled query.
  useEffect(() => {
    if (!isOpen || run === 0) return;
    if (settled === "" || mode !== "screen") {
      useSearchStore.getState().resetSearch();
      setFilters(NO_FILTERS);
      return;
    }
    if (!long) return;
    setFilters(NO_FILTERS);
    setTab("all");
    setOffset(0);
    setMore(true);
    setSelected(0);
    useSearchStore.getState().searchKeywords(settled, { limit: PAGE, offset: 0 });
  }, [settled, run, isOpen, mode, long]);

  const results = store.searchResults;
  const shown = useMemo(() => filterResults(results, filters), [results, filters]);
  const apps = useMemo(() => appChips(results, filters.day), [results, filters.day]);
  const sites = useMemo(() => siteChips(results), [results]);

  // A later page that added nothing ends paging.
  const countBefore = useRef(0);
  useEffect(() => {
    if (!loadingMore || store.isSearching) return;
    setLoadingMore(false);
    if (results.length <= countBefore.current) setMore(false);
  }, [loadingMore, store.isSearching, results.length]);

  const dayParams = (day: string | null) => (day ? { start_time: dayRange(day).start, end_time: dayRange(day).end } : {});
  const loadMore = () => {
    if (person) return personData.loadMore();
    if (loadingMore || store.isSearching || !more || settled.trim() === "" || mode !== "screen") return;
    const next = offset + PAGE;
    countBefore.current = results.length;
    setOffset(next);
    setLoadingMore(true);
    useSearchStore.getState().searchKeywords(settled, { limit: PAGE, offset: next, ...dayParams(filters.day) });
  };

  const chooseFilter = (change: Partial<ScreenFilters>) => {
    setFilters((f) => ({ ...f, ...change }));
    setSelected(0);
  };
  const chooseDay = (day: string | null) => {
    chooseFilter({ day });
    setOffset(0);
    setMore(true);
    useSearchStore.getState().searchKeywords(settled, day ? { limit: PAGE, offset: 0, ...dayParams(day) } : { limit: PAGE, offset: 0 });
  };

  // ---- Picking and asking.
  const pickResult = useCallback((r: KeywordMatch) => {
    if (terms.length) useHighlightStore.getState().setHighlight(terms, String(r.frame_id));
    const all = useSearchStore.getState().searchResults;
    useSearchStore.getState().setCurrentResultIndex(all.findIndex((x) => x.frame_id === r.frame_id));
    onNavigateToTimestamp(r.timestamp, r.frame_id, terms, JSON.stringify(all), query);
    if (!embedded) onClose();
  }, [terms, query, onNavigateToTimestamp, onClose, embedded]);
  const pickMoment = (timestamp: string, frameId?: number) => {
    if (frameId !== undefined) onNavigateToTimestamp(timestamp, frameId, [], JSON.stringify(useSearchStore.getState().searchResults), query);
    else onNavigateToTimestamp(timestamp);
    if (!embedded) onClose();
  };
  const askAi = useCallback((r: KeywordMatch) => {
    const handOff = sendChatPrefill({ context: askAiContext(r), frameId: r.frame_id }).catch(() => undefined);
    // The standalone window goes away with its page: it closes once the hand-off is done.
    if (embedded) onClose();
    else handOff.then(onClose);
  }, [embedded, onClose]);

  // ---- The person view.
  const personShown = useMemo(() => personData.transcripts.filter((tr) =>
    (personDay === null || localDayKey(new Date(tr.timestamp)) === personDay) &&
    (personApp === null || personData.frames.get(tr.timestamp)?.app === personApp)), [personData, personDay, personApp]);
  const openPerson = (p: Speaker) => {
    setPerson(p);
    setPersonApp(null);
    setPersonDay(null);
    setPersonIndex(0);
  };
  const closePerson = () => {
    setPerson(null);
    setPersonApp(null);
    setPersonDay(null);
    setPersonIndex(0);
    inputRef.current?.focus();
  };

  // ---- Keyboard.
  const keyState = useRef({ person, personShown, personIndex, shown, selected, pickResult, askAi, onClose, closePerson, pickMoment });
  keyState.current = { person, personShown, personIndex, shown, selected, pickResult, askAi, onClose, closePerson, pickMoment };
  useEffect(() => {
    if (!isOpen) return;
    const onKey = (e: KeyboardEvent) => {
      const s = keyState.current;
      if (s.person) {
        if (e.key === "Escape") {
          e.preventDefault();
          e.stopPropagation();
          s.closePerson();
        } else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
          e.preventDefault();
          const n = s.personShown.length;
          setPersonIndex((i) => Math.max(0, Math.min(n - 1, i + (e.key === "ArrowDown" ? 1 : -1))));
        } else if (e.key === "Enter") {
          const tr = s.personShown[s.personIndex];
          if (tr) {
            e.preventDefault();
            s.pickMoment(tr.timestamp);
          }
        }
        return;
      }
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        s.onClose();
        return;
      }
      const inInput = document.activeElement === inputRef.current;
      if ((e.key === "ArrowLeft" || e.key === "ArrowRight") && inInput) return;
      if (["ArrowLeft", "ArrowRight", "ArrowUp", "ArrowDown"].includes(e.key)) {
        if (!s.shown.length) return;
        e.preventDefault();
        setSelected((i) => gridStep(i, e.key, s.shown.length));
      } else if (e.key === "Enter") {
        const r = s.shown[s.selected];
        if (!r) return;
        e.preventDefault();
        if (e.ctrlKey || e.metaKey) s.askAi(r);
        else s.pickResult(r);
      }
    };
    // The capture phase: Escape closes the panel from inside any inner control too.
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [isOpen]);

  // The selected card stays in view.
  useEffect(() => {
    const el = areaRef.current?.querySelector(person ? `[data-person-index="${personIndex}"]` : `[data-result-index="${selected}"]`);
    (el as HTMLElement | null)?.scrollIntoView?.({ block: "nearest" });
  }, [selected, personIndex, person]);

  // ---- The input keeps the focus, but never takes it from another text field.
  useEffect(() => {
    if (!isOpen) return;
    const focus = () => {
      const el = inputRef.current;
      if (!el || document.activeElement === el || (isTextInput(document.activeElement) && document.activeElement !== el)) return;
      el.focus();
    };
    focus();
    const timers = FOCUS_RETRIES_MS.map((ms) => setTimeout(focus, ms));
    const every = setInterval(focus, 500);
    const onFocusOut = (e: FocusEvent) => {
      if (e.relatedTarget === null) requestAnimationFrame(focus);
    };
    document.addEventListener("focusout", onFocusOut);
    return () => {
      timers.forEach(clearTimeout);
      clearInterval(every);
      document.removeEventListener("focusout", onFocusOut);
    };
  }, [isOpen]);

  // ---- What there is to show, and the standalone window's size.
  // The settled query's search has not published yet (also in the render before it starts), so
  // "no results" is not shown for a search that has not answered.
  const pending = long && store.searchQuery !== settled && store.error === null;
  const loading = store.isSearching || pending || facetsLoading || people.loading || tags.loading || personData.loading;
  // A tag or people query shows its list or its "none found" line, so it counts as something to show.
  const hasContent = results.length > 0 || people.people.length > 0 || tags.frames.length > 0 || store.uiEventResults.length > 0 ||
    person !== null || long || loading || (settled !== "" && mode !== "screen");
  // What the header and the suggestion lines under it take, measured as they are drawn (the
  // chips wrap to as many lines as the words need): the window opens 80 px high and grows to it.
  const headerRef = useRef<HTMLDivElement>(null);
  const suggestionsRef = useRef<HTMLDivElement>(null);
  const [natural, setNatural] = useState(0);
  useLayoutEffect(() => {
    if (!standalone || !isOpen) return;
    const measure = () => {
      const panel = headerRef.current?.parentElement;
      const borders = panel ? panel.offsetHeight - panel.clientHeight : 0;
      setNatural((headerRef.current?.offsetHeight ?? 0) + (suggestionsRef.current?.offsetHeight ?? 0) + borders);
    };
    measure();
    const observer = new ResizeObserver(measure);
    for (const el of [headerRef.current, suggestionsRef.current]) if (el) observer.observe(el);
    return () => observer.disconnect();
  }, [standalone, isOpen, hasContent, settled, person, suggestions.loading, suggestions.words.length]);
  const wantedHeight = standaloneHeight(hasContent, natural);
  useEffect(() => {
    if (!standalone || !isOpen) return;
    commands.resizeSearchWindow(STANDALONE_WIDTH, wantedHeight).catch(() => undefined);
  }, [standalone, isOpen, wantedHeight]);

  // Near the end of the result area the next page loads. A scroll that reached the end while a
  // page was loading is checked again once it has arrived, and so is the wheel at the end (the
  // area cannot scroll further, so no scroll event would come).
  const onScroll = () => {
    const el = areaRef.current;
    if (el && el.scrollHeight - el.scrollTop - el.clientHeight <= 200) loadMore();
  };
  const onScrollRef = useRef(onScroll);
  onScrollRef.current = onScroll;
  useEffect(() => {
    if (!loadingMore && more) onScrollRef.current();
  }, [loadingMore, more]);
  // The wheel at the top or bottom edge stays with the panel, so the host does not scroll.
  useEffect(() => {
    const el = areaRef.current;
    if (!el) return;
    const onWheel = (e: WheelEvent) => {
      const atTop = el.scrollTop <= 0 && e.deltaY < 0;
      const atEnd = el.scrollTop + el.clientHeight >= el.scrollHeight - 1 && e.deltaY > 0;
      if (atTop || atEnd) e.preventDefault();
      if (atEnd) onScrollRef.current();
      e.stopPropagation();
    };
    el.addEventListener("wheel", onWheel, { passive: false });
    return () => el.removeEventListener("wheel", onWheel);
  });

  if (!isOpen) return null;

  const typing = (v: string) => {
    setQuery(v);
    if (person) closePerson();
  };

  const showArea = hasContent;
  const searching = store.isSearching || pending || tags.loading;

  return (
    <div className={`search-panel ${standalone ? "standalone" : ""} ${embedded ? "embedded" : ""}`} data-search-panel role="search"
      aria-label={tSearch("panelLabel")}>
      <div className="search-header" ref={headerRef} data-drag-region={standalone ? "" : undefined}>
        <SearchIcon />
        <input ref={inputRef} className="search-input" value={query} placeholder={t("searchYourMemory")} spellCheck={false}
          autoComplete="off" onChange={(e) => typing(e.target.value)} />
        {searching && <span className="spinner" data-testid="search-spinner" />}
        {query !== "" && <button className="search-clear" aria-label={tSearch("clearQuery")} onClick={() => typing("")}>×</button>}
        {standalone && <HomeButton className="search-home-button" onOpened={onClose} />}
      </div>
      {settled === "" && !person && !showArea && (
        <div className="search-suggestions" ref={suggestionsRef}>
          {suggestions.loading ? <span className="muted">{t("loadingSuggestions")}</span> : suggestions.words.length ? (
            <>
              <span className="muted">{t("fromYourRecentActivity")}</span>
              <span className="suggestion-row">
                {suggestions.words.map((w) => <button key={w} className="chip" onClick={() => typing(w)}>{w}</button>)}
              </span>
            </>
          ) : <span className="muted">{t("typeToSearchYourMemory")}</span>}
        </div>
      )}
      {showArea && (
        <div className="search-results" ref={areaRef} onScroll={onScroll}>
          {person ? (
            <PersonView person={person} data={personData} shown={personShown} index={personIndex} app={personApp} day={personDay}
              now={now} onBack={closePerson} onApp={setPersonApp} onDay={setPersonDay} onPick={(tr) => pickMoment(tr.timestamp)} />
          ) : mode === "tag" ? (
            <TagView query={settled} state={tags} now={now} onChoose={(name) => typing(`#${name}`)}
              onPick={(f) => pickMoment(f.timestamp, f.frame_id)} />
          ) : (
            <>
              {(people.people.length > 0 || (mode === "people" && people.loading)) && (
                <Section title={t("people")}>
                  <div className="people-row">
                    {people.people.map((p) => <button key={p.id} className="chip person-chip" onClick={() => openPerson(p)}>{p.name}</button>)}
                  </div>
                </Section>
              )}
              {mode === "people" && (people.loading && people.people.length === 0 ? <PulseRows count={4} /> : !people.loading &&
                people.people.length === 0 && (
                <p className="search-message">{modeText(settled) ? t("noPeopleMatchingQuery", { query: modeText(settled) }) : t("noSpeakersFound")}</p>
              ))}
              {mode === "screen" && (
                <ScreenResults t={t} settled={settled} long={long} results={results} shown={shown} apps={apps} sites={sites}
                  days={facets.days} facetsLoading={facetsLoading} pending={pending} filters={filters} tab={tab} setTab={setTab} selected={selected}
                  hovered={hovered} setHovered={setHovered} terms={terms} now={now} people={people.people.length > 0}
                  onApp={(app) => chooseFilter({ app: filters.app === app ? null : app, site: null })}
                  onSite={(site) => chooseFilter({ site: filters.site === site ? null : site })}
                  onDay={(day) => chooseDay(day)} onPick={pickResult} onMoment={(ts) => pickMoment(ts)} loadingMore={loadingMore}
                  more={more} />
              )}
            </>
          )}
        </div>
      )}
      <div className="search-footer">
        <span className="hints">
          <span><kbd>↑↓</kbd> {t("navigate")}</span>
          <span><kbd>↵</kbd> {t("goToTimeline")}</span>
          {person ? <span><kbd>esc</kbd> {t("back")}</span> : <span><kbd>{isMac ? "⌘" : "Ctrl"}↵</kbd> {t("askAI")}</span>}
        </span>
        <span><kbd>esc</kbd> {t("close")}</span>
      </div>
    </div>
  );
}

type T = ReturnType<typeof useTranslations>;

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="search-section">
      <h4>{title}</h4>
      {children}
    </section>
  );
}

function PulseRows({ count }: { count: number }) {
  return <div className="pulse-rows">{Array.from({ length: count }, (_, i) => <div key={i} className="pulse-row pulse" />)}</div>;
}

function ChipRow({ all, allLabel, chips, chosen, onChoose, icons = false, name }: { all: () => void; allLabel: string; chips: Chip[];
  chosen: string | null; onChoose(key: string): void; icons?: boolean; name: string }) {
  return (
    <div className="chip-row" data-row={name}>
      <button className={`chip ${chosen === null ? "active" : ""}`} onClick={all}>{allLabel}</button>
      {chips.map((c) => (
        <button key={c.key} className={`chip ${chosen === c.key ? "active" : ""}`} data-value={c.key} onClick={() => onChoose(c.key)}>
          {icons && <AppIcon app={c.key} size={12} />}{c.label} ({c.count})
        </button>
      ))}
    </div>
  );
}

function ScreenResults(p: {
  t: T; settled: string; long: boolean; results: KeywordMatch[]; shown: KeywordMatch[]; apps: Chip[]; sites: Chip[]; days: Chip[];
  facetsLoading: boolean; pending: boolean; filters: ScreenFilters; tab: Tab; setTab(t: Tab): void; selected: number; hovered: number | null;
  setHovered(i: number | null): void; terms: string[]; now: Date; people: boolean; onApp(app: string): void; onSite(site: string): void;
  onDay(day: string | null): void; onPick(r: KeywordMatch): void; onMoment(ts: string): void; loadingMore: boolean; more: boolean;
}) {
  const { t, filters } = p;
  const store = useSearchStore();
  const events = store.uiEventResults;
  const nothingYet = p.results.length === 0 && events.length === 0;
  if (!p.long) return null;
  const searching = store.isSearching || p.pending;
  if ((searching || p.facetsLoading) && nothingYet) {
    return (
      <div className="search-skeleton">
        <div className="pill-row">{Array.from({ length: 5 }, (_, i) => <span key={i} className="pill-placeholder pulse" style={{ width: 60 + 12 * i }} />)}</div>
        <div className="pill-row">{Array.from({ length: 4 }, (_, i) => <span key={i} className="pill-placeholder pulse" style={{ width: 50 + 15 * i }} />)}</div>
        <div className="result-grid"><CardPlaceholders count={6} /></div>
      </div>
    );
  }
  if (!searching && !store.isSearchingUiEvents && !p.facetsLoading && nothingYet) {
    return <p className="search-message">{t("noResultsForQuery", { query: p.settled })}</p>;
  }
  const siteRowShown = p.sites.length > 1 && (filters.app === null || p.shown.some((r) => !!r.url && hostOf(r.url) !== null));
  const showEvents = p.tab !== "screen" && events.length > 0;
  const showScreen = p.tab !== "input";
  return (
    <>
      {(p.results.length > 0 || events.length > 0) && (
        <div className="tabs" role="tablist">
          {(["all", "screen", "input"] as const).map((k) => (
            <button key={k} role="tab" aria-selected={p.tab === k} className={`tab ${p.tab === k ? "active" : ""}`} onClick={() => p.setTab(k)}>
              {t(k === "all" ? "all" : k === "screen" ? "screen" : "keyboardAndClipboardShort")}
            </button>
          ))}
        </div>
      )}
      {showScreen && p.apps.length > 1 && (
        <ChipRow name="apps" all={() => filters.app !== null && p.onApp(filters.app)} allLabel={t("allApps", { count: p.results.length })}
          chips={p.apps} chosen={filters.app} onChoose={p.onApp} icons />
      )}
      {showScreen && siteRowShown && (
        <ChipRow name="sites" all={() => filters.site !== null && p.onSite(filters.site)} allLabel={t("allSites")} chips={p.sites}
          chosen={filters.site} onChoose={p.onSite} />
      )}
      {showScreen && p.days.length > 1 && (
        <ChipRow name="days" all={() => p.onDay(null)} allLabel={t("allDates")} chips={p.days}
          chosen={filters.day} onChoose={(d) => p.onDay(filters.day === d ? null : d)} />
      )}
      {showEvents && (
        <section className="search-section input-events">
          {(p.tab === "input" ? events : events.slice(0, 5)).map((e, i) => (
            <InputEventCard key={`${e.id}-${i}`} event={e} now={p.now} onGo={() => p.onMoment(e.timestamp)} />
          ))}
          {p.tab === "all" && events.length > 5 && (
            <button className="show-all" onClick={() => p.setTab("input")}>{t("showAllResults", { count: events.length })}</button>
          )}
        </section>
      )}
      {showScreen && searching && p.results.length === 0 && events.length > 0 && (
        <Section title={t("screen")}><div className="result-grid"><CardPlaceholders count={6} /></div></Section>
      )}
      {showScreen && p.shown.length > 0 && (
        <section className="search-section">
          {(p.people || (p.tab === "all" && showEvents)) && <h4>{t("screen")}</h4>}
          <div className="result-grid">
            {p.shown.map((r, i) => (
              <div key={r.frame_id} data-result-index={i}>
                <ResultCard result={r} terms={p.terms} raised={p.hovered === i || (p.hovered === null && p.selected === i)} selected={p.selected === i}
                  now={p.now} onPick={() => p.onPick(r)} onHover={(on) => p.setHovered(on ? i : null)} />
              </div>
            ))}
          </div>
          <div className="more-line">
            {p.loadingMore ? <span className="spinner" /> : p.more ? <span className="muted">{t("scrollForMore")}</span> : null}
          </div>
        </section>
      )}
    </>
  );
}

function TagView(p: { query: string; state: ReturnType<typeof useTags>; now: Date; onChoose(name: string): void;
  onPick(f: { timestamp: string; frame_id: number }): void }) {
  const t = useTranslations("rewind.searchModal");
  const typed = modeText(p.query);
  const tags = matchingTags(p.state.tags, p.query);
  if (p.state.loading && !p.state.tags.length) return <PulseRows count={4} />;
  if (!tags.length) return <p className="search-message">{typed ? t("noTagsMatchingQuery", { query: typed }) : t("noTagsFound")}</p>;
  return (
    <>
      <Section title={t("tags")}>
        <div className="chip-row" data-row="tags">
          {tags.map((tag) => (
            <button key={tag.name} className={`chip ${tag.name.toLowerCase() === typed.toLowerCase() ? "active" : ""}`}
              onClick={() => p.onChoose(tag.name)}>#{tag.name} ({tag.count})</button>
          ))}
        </div>
      </Section>
      <div className="result-grid">
        {p.state.frames.map((f) => <TaggedCard key={f.frame_id} frame={f} now={p.now} onPick={() => p.onPick(f)} />)}
      </div>
    </>
  );
}

function PersonView(p: { person: Speaker; data: ReturnType<typeof usePerson>; shown: ReturnType<typeof usePerson>["transcripts"];
  index: number; app: string | null; day: string | null; now: Date; onBack(): void; onApp(a: string | null): void;
  onDay(d: string | null): void; onPick(tr: ReturnType<typeof usePerson>["transcripts"][number]): void }) {
  const t = useTranslations("rewind.searchModal");
  const { transcripts, frames, loading } = p.data;
  const apps = useMemo(() => {
    const byApp = new Map<string, Set<string>>();
    for (const [ts, f] of frames) if (f.app) byApp.set(f.app, (byApp.get(f.app) ?? new Set()).add(ts));
    return [...byApp.entries()].map(([app, times]) => ({ key: app, label: app, count: times.size })).sort((a, b) => b.count - a.count);
  }, [frames]);
  const days = useMemo(() => dayChips(transcripts.map((tr) => ({ first: new Date(tr.timestamp), count: 1 })), p.now), [transcripts, p.now]);
  return (
    <div className="person-view">
      <button className="person-back" onClick={p.onBack}>← {p.person.name}</button>
      {loading && transcripts.length === 0 ? <div className="result-grid"><CardPlaceholders count={5} /></div> : transcripts.length === 0 ? (
        <p className="search-message">{t("noTranscriptionsFound", { name: p.person.name })}</p>
      ) : (
        <>
          {apps.length > 1 && (
            <ChipRow name="person-apps" all={() => p.onApp(null)} allLabel={t("allApps", { count: transcripts.length })} chips={apps}
              chosen={p.app} onChoose={(a) => p.onApp(p.app === a ? null : a)} icons />
          )}
          {days.length > 1 && (
            <ChipRow name="person-days" all={() => p.onDay(null)} allLabel={t("allDates")} chips={days} chosen={p.day}
              onChoose={(d) => p.onDay(p.day === d ? null : d)} />
          )}
          <div className="result-grid">
            {p.shown.map((tr, i) => (
              <div key={`${tr.timestamp}-${i}`} data-person-index={i}>
                <TranscriptCard transcript={tr} frameId={frames.get(tr.timestamp)?.frameId ?? null} selected={i === p.index} now={p.now}
                  onPick={() => p.onPick(tr)} />
              </div>
            ))}
          </div>
          {loading && <div className="more-line"><span className="spinner" /></div>}
        </>
      )}
    </div>
  );
}
