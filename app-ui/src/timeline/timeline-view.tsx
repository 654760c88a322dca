// The screen on which the user scrolls back through recorded frames: owns the position in the
// frame list, the filters, the loading, error and empty states, navigation by keys, wheel and
// day, and lays out the frame viewer and the bar.
import { lazy, Suspense, useCallback, useDeferredValue, useEffect, useMemo, useRef, useState } from "react";
import { useTranslations } from "use-intl";
import { listen } from "../lib/bridge";
import { openLink } from "../lib/open-external";
import { capture } from "../lib/analytics";
import { commands } from "../lib/commands";
import { engine, engineData } from "../lib/engine";
import { canDecodeFile, isVideoFile, isWebUrl } from "../lib/media";
import { toast } from "../lib/toast";
import { useEngineHealth } from "../hooks/use-engine-health";
import { usePlatform } from "../hooks/use-platform";
import { usePipeLists } from "../lib/pipes";
import { endOfDay, isSameDay, startOfDay } from "./dates";
import { ALL_FILTERS, findNextDevice, matchingIndices, nearestOutward, snapToDevice, snapToFiltered, type FilterContext, type Filters } from "./filters";
import { FrameViewer } from "./frame-viewer";
import { useHighlightStore } from "./highlight-store";
import { applyStep, easeZoom, focusJumpsToNewest, holdsMoment, indexForMoment, JUMP_FETCH_WAIT_MS, jumpWaits, magnifyZoom, nativeScrollAction,
  nextAppIndex, parseFrameIdText, wheelStep, wheelZoom, chunkEntriesAhead, type JumpTarget } from "./navigation";
import { parseHandedResults, reviewIndex, reviewStep, useSearchStore } from "./search-store";
import { findNearestDateWithFrames, getTimelineStartDate } from "./probes";
import { timelineStore, useTimelineStore } from "./store-instance";
import { CACHE_WAIT_MS } from "./frame-store";
import { TimelineBar } from "./timeline-bar";
import { deriveMeetings, hasAudioNearby } from "./audio";
import { usePlayback } from "./playback";
import { SubtitleBar } from "./subtitle-bar";
import { frameId, type StreamedFrame } from "./types";
import { useSelectionStore } from "./selection-store";
import { isChatSelectionKey, sendSelectionToChat } from "./selection-actions";
import { watchMonitorLeave } from "./monitor-leave";
import { TimelineControls } from "./timeline-controls";
import { dropHandOff, takeHandOff, type SearchHandOff } from "../lib/search-handoff";
import { SearchPanel } from "../search/search-panel";
import { TimelineSession } from "./timeline-session";
import { AlertIcon, CloseIcon, ExternalLinkIcon, GlobeIcon, LockIcon, MonitorOffIcon, SparkleIcon } from "../components/icons";
import { formatDate } from "../lib/date-format";
import { copyAndSay, copyFrameImage } from "../lib/clipboard";

// Drawn only once wanted, so the first frame does not wait for their code.
const SelectionActionsPopover = lazy(() => import("./selection-popover"));
const AudioTranscriptPanel = lazy(() => import("./transcript-panel"));

const WHEEL_THROTTLE_MS = 16;
const STREAM_HOLD_MS = 1000;
// The decoder question (can this web view play the chunks?) starts the web view's media
// framework, which holds the page for a second or more on a first start while it builds its
// plugin registry: the cuts ahead of a scrub are looked for only this long after the first
// picture is on screen, not on the way to it.
const DECODER_QUESTION_DELAY_MS = 1000;

export function TimelineView({ embedded = false }: { embedded?: boolean }) {
  const frames = useTimelineStore((s) => s.frames);
  const isLoading = useTimelineStore((s) => s.isLoading);
  const error = useTimelineStore((s) => s.error);
  const message = useTimelineStore((s) => s.message);
  const currentDate = useTimelineStore((s) => s.currentDate);
  const websocket = useTimelineStore((s) => s.websocket);
  const isConnected = useTimelineStore((s) => s.isConnected);
  const { health } = useEngineHealth();

  const [index, setIndex] = useState(0);
  // Frames already in the store when the view mounts (today's cache, read while the page loaded)
  // show the newest one in the first render.
  const [hasFrame, setHasFrame] = useState(() => timelineStore.getState().frames.length > 0);
  const shownAtMount = useRef(hasFrame);
  const [filters, setFilters] = useState<Filters>(ALL_FILTERS);
  const [fromSearch, setFromSearch] = useState(false);
  const [arrowNav, setArrowNav] = useState(false);
  const [isNavigating, setIsNavigating] = useState(false);
  const [zoomLevel, setZoomLevel] = useState(1);
  const [targetZoom, setTargetZoom] = useState(1);
  const [rangeStart, setRangeStart] = useState(() => {
    const d = startOfDay(new Date());
    d.setFullYear(d.getFullYear() - 1);
    return d;
  });
  const pendingTarget = useRef<JumpTarget | null>(null);
  // Bumped when a jump's wait for its frames ends, so that it lands on what is loaded then.
  const [jumpWaitOver, setJumpWaitOver] = useState(0);
  const lastSearchNav = useRef<string | null>(null);
  const lastSearchNavAt = useRef(0);
  const navigating = useRef(false);
  const focusTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const mountedAt = useRef(performance.now());
  // This opening's counts, sent as "timeline_loading_time_total" when the view goes.
  const session = useRef<TimelineSession | null>(null);
  session.current ??= new TimelineSession(mountedAt.current);
  const firstFrameSent = useRef(false);

  // Meetings are derived from the whole day at every merge; a deferred copy of the frames keeps
  // that work from delaying key and wheel handling.
  const deferredFrames = useDeferredValue(frames);
  const meetings = useMemo(() => deriveMeetings(deferredFrames), [deferredFrames]);
  const tagsByFrame = useSelectionStore((s) => s.tags);
  const filterContext = useMemo((): FilterContext & { meetings: Map<string, { firstIndex: number; lastIndex: number }> } => ({
    tagsByFrameId: new Map(Object.entries(tagsByFrame)),
    meetings: new Map(meetings.map((m) => [m.id, { firstIndex: m.frameIndexRange.first, lastIndex: m.frameIndexRange.last }])),
  }), [meetings, tagsByFrame]);
  const matching = useMemo(() => matchingIndices(frames, filters, filterContext), [frames, filters, filterContext]);
  // First frame on screen, chosen while rendering: the frames' arrival draws their newest frame
  // in the same commit instead of one commit (and a painted frame) later. Also once a navigation
  // that left none, such as jumping to now, is over. The effect below reports it.
  if (!hasFrame && frames.length > 0 && !pendingTarget.current && !navigating.current) {
    shownAtMount.current = true;
    setIndex(snapToFiltered(frames, matching, snapToDevice(frames, filters, 0)));
    setHasFrame(true);
  }
  const frame = hasFrame ? frames[index] ?? null : null;
  const highlight = useHighlightStore();
  const searchResults = useSearchStore((s) => s.searchResults);
  const searchQuery = useSearchStore((s) => s.searchQuery);
  const review = reviewIndex(highlight, searchResults);
  const { isMac } = usePlatform();
  const selectionRange = useSelectionStore((s) => s.selectionRange);
  // Asked for once a selection first exists, not on the way to the first frame.
  const { promptPipes } = usePipeLists(selectionRange !== null);
  const popoverAnchor = useSelectionStore((s) => s.popoverAnchor);
  const [transcriptOpen, setTranscriptOpen] = useState(false);
  // Embedded only: the search panel over the timeline.
  const [searchOpen, setSearchOpen] = useState(false);
  const searchOpenRef = useRef(searchOpen);
  searchOpenRef.current = searchOpen;
  const t = useTranslations("timeline.main");
  const tTimeline = useTranslations("timeline");
  const askAboutSelection = useCallback((pipe: Parameters<typeof sendSelectionToChat>[2]) => {
    sendSelectionToChat(timelineStore.getState().frames, useSelectionStore.getState().selectionRange, pipe).catch(() => undefined);
  }, []);

  // Mount: cached frames first, then the stream. A day streams in as thousands of frames whose
  // parsing and merging keep the page busy for a while; with frames already at hand the socket
  // opens once the first of them is painted (at most STREAM_HOLD_MS later), so that picture
  // does not wait behind the stream. Without any it opens at once.
  const connectStream = useRef<() => void>(() => undefined);
  useEffect(() => {
    capture("timeline_opened");
    performance.mark("timeline:mounted");
    let gone = false;
    let opened = false;
    let hold: ReturnType<typeof setTimeout> | null = null;
    connectStream.current = () => {
      if (gone || opened) return;
      opened = true;
      if (hold) clearTimeout(hold);
      // The page may have opened it already (store-instance).
      timelineStore.getState().connectWebSocketOnce();
    };
    const waiting = setTimeout(() => connectStream.current(), CACHE_WAIT_MS);
    timelineStore.getState().loadFromCache().finally(() => {
      clearTimeout(waiting);
      if (gone) return;
      if (timelineStore.getState().frames.length === 0) connectStream.current();
      else hold = setTimeout(() => connectStream.current(), STREAM_HOLD_MS);
    });
    getTimelineStartDate().then((r) => r.ok && setRangeStart(startOfDay(r.date)));
    // Sent once: when the view goes, or when its window's page does (a closed window runs no
    // effect clean-up).
    let summarySent = false;
    const sendSummary = () => {
      if (summarySent || !session.current) return;
      summarySent = true;
      capture("timeline_loading_time_total", { ...session.current.summary(performance.now()) });
    };
    window.addEventListener("pagehide", sendSummary);
    return () => {
      gone = true;
      clearTimeout(waiting);
      if (hold) clearTimeout(hold);
      timelineStore.getState().disconnect();
      window.removeEventListener("pagehide", sendSummary);
      sendSummary();
    };
  }, []);
  const [decoderAsked, setDecoderAsked] = useState(false);
  const decoderTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const onPainted = useCallback(() => {
    connectStream.current();
    decoderTimer.current ??= setTimeout(() => setDecoderAsked(true), DECODER_QUESTION_DELAY_MS);
  }, []);
  useEffect(() => () => {
    if (decoderTimer.current) clearTimeout(decoderTimer.current);
  }, []);

  // Day loading: a past day without frames moves to the nearest earlier day that has some.
  useEffect(() => {
    if (!isConnected || !websocket) return;
    let cancelled = false;
    (async () => {
      if (!isSameDay(currentDate, new Date()) && !navigating.current) {
        const found = await findNearestDateWithFrames(currentDate, "backward", 7);
        if (cancelled) return;
        if (!found) {
          console.log("no frames within a week before", currentDate.toISOString());
          return;
        }
        if (!isSameDay(found, currentDate)) {
          timelineStore.getState().setCurrentDate(found);
          return;
        }
      }
      timelineStore.getState().fetchTimeRange(startOfDay(currentDate), endOfDay(currentDate));
    })();
    return () => {
      cancelled = true;
    };
  }, [currentDate, websocket, isConnected]);

  // The first frame's report, once it is on screen; a navigation's frame is not one.
  useEffect(() => {
    if (!hasFrame || !shownAtMount.current) return;
    shownAtMount.current = false;
    performance.mark("timeline:first-frame-chosen");
    if (!firstFrameSent.current) {
      firstFrameSent.current = true;
      capture("timeline_time_to_first_frame", { duration_ms: performance.now() - mountedAt.current, had_cache: frames.length > 1,
        frames_count: frames.length });
    }
  }, [frames, hasFrame]);

  // A frame of another day on screen (scrolled back past midnight) makes that day the current one.
  const shownTimestamp = hasFrame ? frames[index]?.timestamp : undefined;
  useEffect(() => {
    if (!shownTimestamp || navigating.current || pendingTarget.current) return;
    const day = new Date(shownTimestamp);
    if (!isSameDay(day, timelineStore.getState().currentDate)) timelineStore.getState().setCurrentDate(day);
  }, [shownTimestamp]);

  // Children that size themselves measure again once the frames have changed.
  useEffect(() => {
    const timer = setTimeout(() => window.dispatchEvent(new Event("resize")), 500);
    return () => clearTimeout(timer);
  }, [frames.length]);

  // Keep the same frame on screen while newer frames are merged in front of it.
  const indexRef = useRef(index);
  indexRef.current = index;
  useEffect(() => {
    let lastCount = timelineStore.getState().frames.length;
    let lastFlush = timelineStore.getState().lastFlushTimestamp;
    return timelineStore.subscribe((s) => {
      if (s.lastFlushTimestamp === lastFlush) return;
      lastFlush = s.lastFlushTimestamp;
      if (s.newFramesCount > 0 && indexRef.current !== 0 && s.frames.length > lastCount) {
        setIndex((i) => i + s.newFramesCount);
        s.clearNewFramesCount();
      }
      lastCount = s.frames.length;
    });
  }, []);

  const showIndex = useCallback((i: number) => {
    setIndex(i);
    setHasFrame(true);
  }, []);
  const playback = usePlayback(frames, index, showIndex);
  const playbackRef = useRef(playback);
  playbackRef.current = playback;

  // The last press in the page: the focus it brings does not jump to the newest frame.
  const lastPressAt = useRef<number | undefined>(undefined);
  useEffect(() => {
    const onPress = () => {
      lastPressAt.current = Date.now();
    };
    window.addEventListener("pointerdown", onPress, true);
    return () => window.removeEventListener("pointerdown", onPress, true);
  }, []);

  // Playback pauses when the page is hidden or the window loses focus.
  useEffect(() => {
    const onHidden = () => document.hidden && playbackRef.current.pause();
    const onBlur = () => playbackRef.current.pause();
    document.addEventListener("visibilitychange", onHidden);
    window.addEventListener("blur", onBlur);
    return () => {
      document.removeEventListener("visibilitychange", onHidden);
      window.removeEventListener("blur", onBlur);
    };
  }, []);

  // The full page closes once the pointer leaves the monitor it is on.
  useEffect(() => {
    if (embedded) return;
    return watchMonitorLeave(() => {
      playbackRef.current.pause();
      commands.closeWindow("Main").catch(() => undefined);
    });
  }, [embedded]);

  // Arrival at a navigation target once its day's frames are loaded.
  useEffect(() => {
    const target = pendingTarget.current;
    if (!target || !isSameDay(target.moment, currentDate)) return;
    const dayFrames = frames.some((f) => isSameDay(new Date(f.timestamp), target.moment));
    if (!dayFrames || jumpWaits(frames, target, Date.now())) return;
    let i = indexForMoment(frames, target.moment, target.frameId) ?? 0;
    if (!target.frameId || String(frameId(frames[i])) !== target.frameId) i = snapToDevice(frames, ALL_FILTERS, i);
    setFilters(ALL_FILTERS);
    showIndex(i);
    setFromSearch(true);
    logArrival(frames[i], target.moment, embedded);
    pendingTarget.current = null;
    navigating.current = false;
    setIsNavigating(false);
    timelineStore.getState().setPendingNavigation(null);
  }, [frames, currentDate, showIndex, jumpWaitOver]);

  // The jump waits for the frames it asked for at most JUMP_FETCH_WAIT_MS.
  const waitForJumpFrames = useCallback(() => {
    if (pendingTarget.current) pendingTarget.current.waitUntil = Date.now() + JUMP_FETCH_WAIT_MS;
    setTimeout(() => setJumpWaitOver((n) => n + 1), JUMP_FETCH_WAIT_MS);
  }, []);

  const goToMoment = useCallback((moment: Date, wantedFrameId?: string) => {
    if (Number.isNaN(moment.getTime())) return;
    const s = timelineStore.getState();
    pendingTarget.current = { moment, frameId: wantedFrameId };
    navigating.current = true;
    setIsNavigating(true);
    if (isSameDay(moment, s.currentDate) && s.frames.some((f) => isSameDay(new Date(f.timestamp), moment))) {
      // Frames streamed while the window was hidden may still wait in the store's buffer.
      s.flushFrameBuffer();
      const loaded = timelineStore.getState().frames;
      if (holdsMoment(loaded, moment, wantedFrameId)) {
        const i = indexForMoment(loaded, moment, wantedFrameId);
        if (i !== null) {
          showIndex(i);
          logArrival(loaded[i], moment, embedded);
        }
        pendingTarget.current = null;
        navigating.current = false;
        setIsNavigating(false);
        return;
      }
      // The store lacks what the jump needs (more was recorded since it last loaded): it asks
      // for the minutes around the moment, keeping what it has, and the arrival above shows the
      // frame once it is in. Today's request runs to the end of the day, so the stream stays
      // live.
      console.log(`[timeline] fetching frames around ${moment.toISOString()} for frame ${wantedFrameId ?? "?"}`);
      const end = isSameDay(moment, new Date()) ? endOfDay(moment) : new Date(moment.getTime() + 300_000);
      s.fetchTimeRange(new Date(moment.getTime() - 300_000), end);
      waitForJumpFrames();
      return;
    }
    capture("timeline_date_changed", { from_date: s.currentDate.toISOString(), to_date: moment.toISOString() });
    s.clearFramesForNavigation();
    s.clearSentRequestForDate(moment);
    s.fetchTimeRange(new Date(moment.getTime() - 300_000), new Date(moment.getTime() + 300_000));
    waitForJumpFrames();
    setHasFrame(false);
    setIndex(0);
    s.setCurrentDate(moment);
    setTimeout(() => {
      if (pendingTarget.current && isSameDay(pendingTarget.current.moment, moment)) {
        console.log("navigation timed out");
        pendingTarget.current = null;
        navigating.current = false;
        setIsNavigating(false);
      }
    }, 90_000);
  }, [showIndex, waitForJumpFrames]);

  // A result of the search list: highlighted with the current terms and shown, loading its
  // day first when it lies on another one.
  const navigateToSearchResult = useCallback((i: number) => {
    const r = useSearchStore.getState().searchResults[i];
    if (!r) return;
    const h = useHighlightStore.getState();
    h.setHighlight(h.terms, String(r.frame_id));
    useSearchStore.getState().setCurrentResultIndex(i);
    playbackRef.current.pause();
    setFromSearch(true);
    goToMoment(new Date(r.timestamp), String(r.frame_id));
  }, [goToMoment]);
  const reviewRef = useRef<number | null>(null);
  reviewRef.current = review;
  const toResultRef = useRef(navigateToSearchResult);
  toResultRef.current = navigateToSearchResult;

  const handleDateChange = useCallback(async (day: Date) => {
    const s = timelineStore.getState();
    playbackRef.current.pause();
    setFilters(ALL_FILTERS);
    navigating.current = true;
    setIsNavigating(true);
    const done = () => {
      navigating.current = false;
      setIsNavigating(false);
    };
    try {
      let target = day;
      if (!isSameDay(day, new Date())) {
        const backward = s.currentDate > day;
        const found = await findNearestDateWithFrames(day, backward ? "backward" : "forward", 7);
        if (!found) {
          // The buttons never do nothing without a word: a day with nothing near it says so.
          toast({ title: tTimeline(backward ? "noFramesBefore" : "noFramesAfter", { day: formatDate(day, "d MMM yyyy") }) });
          return done();
        }
        target = found;
      }
      if (isSameDay(target, s.currentDate)) {
        const i = s.frames.findIndex((f) => isSameDay(new Date(f.timestamp), target));
        if (i >= 0) showIndex(snapToDevice(s.frames, ALL_FILTERS, i));
        return done();
      }
      if (rangeStart > endOfDay(target)) {
        toast({ title: tTimeline("recordingStarts", { day: formatDate(rangeStart, "d MMM yyyy") }) });
        return done();
      }
      capture("timeline_date_changed", { from_date: s.currentDate.toISOString(), to_date: target.toISOString() });
      s.clearFramesForNavigation();
      s.clearSentRequestForDate(target);
      pendingTarget.current = { moment: startOfDay(target) };
      setHasFrame(false);
      setIndex(0);
      navigating.current = false;
      s.setCurrentDate(startOfDay(target));
      setTimeout(() => {
        if (pendingTarget.current && isSameDay(pendingTarget.current.moment, target)) {
          pendingTarget.current = null;
          done();
        }
      }, 10_000);
    } catch {
      pendingTarget.current = null;
      done();
    }
  }, [rangeStart, showIndex, tTimeline]);

  // Back to the newest frame of today.
  const handleJumpToday = useCallback(() => {
    navigating.current = true;
    setIsNavigating(true);
    setHasFrame(false);
    setIndex(0);
    timelineStore.getState().setCurrentDate(new Date());
    setTimeout(() => {
      navigating.current = false;
      setIsNavigating(false);
    }, 500);
  }, []);

  // Search: embedded the panel over the timeline, on the page the search window.
  const openSearch = useCallback(() => {
    setFilters(ALL_FILTERS);
    if (embedded) setSearchOpen(true);
    else commands.showWindow({ Search: { query: null } }).catch(() => undefined);
  }, [embedded]);

  // A result the search window chose, forwarded by the shell (or left for this page): its terms
  // highlighted, its result list adopted, and the view moved there. The shell sends each choice
  // several times; it is followed once.
  const followSearch = useCallback((p: SearchHandOff) => {
    if (!p.timestamp || p.timestamp === lastSearchNav.current) return;
    lastSearchNav.current = p.timestamp;
    const id = p.frame_id === undefined || p.frame_id === null ? undefined : String(p.frame_id);
    if (p.search_terms?.length && id) useHighlightStore.getState().setHighlight(p.search_terms, id);
    if (p.search_results_json && p.search_query) {
      const results = parseHandedResults(p.search_results_json);
      if (results) useSearchStore.getState().adoptResults(results, p.search_query, id ?? null);
    }
    lastSearchNavAt.current = Date.now();
    goToMoment(new Date(p.timestamp), id);
    setFromSearch(true);
  }, [goToMoment]);

  // A result chosen in the embedded panel: the panel has set the highlight and the result list
  // already; the view goes there as for a result handed over by the search window.
  const onSearchChoice = useCallback((timestamp: string, id?: number) => {
    setSearchOpen(false);
    playbackRef.current.pause();
    lastSearchNavAt.current = Date.now();
    setFromSearch(true);
    goToMoment(new Date(timestamp), id === undefined ? undefined : String(id));
  }, [goToMoment]);

  // Shell events and a deep link's pending navigation.
  useEffect(() => {
    const offs: Promise<() => void>[] = [
      listen<string>("navigate-to-timestamp", (e) => goToMoment(new Date(String(e.payload)))),
      listen<string>("navigate-to-frame", (e) => navigateToFrame(String(e.payload ?? ""))),
      listen<SearchHandOff>("search-navigate-to-timestamp", (e) => {
        if (!embedded) dropHandOff();
        followSearch(e.payload ?? {});
      }),
      listen<boolean>("window-focused", (e) => {
        if (focusTimer.current) clearTimeout(focusTimer.current);
        playbackRef.current.pause();
        if (e.payload !== true) return;
        // Focus may flicker while windows move; only a settled focus counts.
        focusTimer.current = setTimeout(() => {
          const busy = navigating.current || pendingTarget.current !== null;
          if (!focusJumpsToNewest({ busy, lastSearchNavAt: lastSearchNavAt.current, now: Date.now(), lastPressAt: lastPressAt.current })) return;
          setFilters(ALL_FILTERS);
          setIndex(0);
          setHasFrame(true);
          setIsNavigating(false);
          timelineStore.getState().onWindowFocus();
        }, 500);
      }),
    ];
    // The search window's choice that created this window: its event may have come too early.
    const handed = embedded ? null : takeHandOff();
    if (handed) followSearch(handed);
    const pending = timelineStore.getState().pendingNavigation;
    if (pending?.frameId) setTimeout(() => navigateToFrame(pending.frameId!), 1500);
    else if (pending?.timestamp) setTimeout(() => {
      timelineStore.getState().setPendingNavigation(null);
      goToMoment(new Date(pending.timestamp));
    }, 500);
    return () => offs.forEach((p) => p.then((off) => off()));
  }, [goToMoment, followSearch, embedded]);

  async function navigateToFrame(text: string) {
    const trimmed = text.trim();
    if (!trimmed) return;
    const id = parseFrameIdText(trimmed);
    if (!id) {
      timelineStore.getState().setPendingNavigation(null);
      toast({ title: "invalid frame ID", description: `"${trimmed}" is not a valid frame ID. expected a positive integer.`, variant: "destructive" });
      return;
    }
    for (let attempt = 0; attempt < 3; attempt++) {
      try {
        const meta = await engineData(engine.GET("/frames/{frame_id}/metadata", { params: { path: { frame_id: Number(id) } } }));
        if (meta.timestamp) {
          timelineStore.getState().setPendingNavigation(null);
          goToMoment(new Date(meta.timestamp), id);
          toast({ title: "jumped to frame", description: `opened frame ${id}` });
          return;
        }
      } catch (e) {
        if (e instanceof Error && e.message.includes("404")) break;
      }
      await new Promise((r) => setTimeout(r, 800));
    }
    timelineStore.getState().setPendingNavigation(null);
    toast({ title: "frame not found", description: `could not navigate to frame ${id} — it may not exist or server is not ready`, variant: "destructive" });
  }

  // Zoom eases toward its target.
  useEffect(() => {
    if (zoomLevel === targetZoom) return;
    const raf = requestAnimationFrame(() => setZoomLevel((z) => easeZoom(z, targetZoom)));
    return () => cancelAnimationFrame(raf);
  }, [zoomLevel, targetZoom]);

  // Keyboard.
  const arrowTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const el = e.target as HTMLElement | null;
      // Works from text fields too: the selection goes to the chat with whatever was typed.
      if (isChatSelectionKey(e, isMac)) {
        if (!useSelectionStore.getState().selectionRange) return;
        e.preventDefault();
        askAboutSelection(null);
        return;
      }
      if (el && (el.tagName === "INPUT" || el.tagName === "TEXTAREA" || el.isContentEditable)) return;
      if (searchOpenRef.current) return;
      const s = timelineStore.getState();
      const inReview = reviewRef.current;
      if ((e.key === "ArrowLeft" || e.key === "ArrowRight") && inReview !== null) {
        // Review mode: the arrows walk the search results, Left to the next (older) one.
        e.preventDefault();
        playbackRef.current.pause();
        const next = reviewStep(inReview, useSearchStore.getState().searchResults.length, e.key === "ArrowLeft" ? 1 : -1);
        if (next !== inReview) toResultRef.current(next);
      } else if (e.key === "/" && !e.ctrlKey && !e.metaKey && !e.altKey) {
        e.preventDefault();
        openSearch();
      } else if (e.key === "ArrowLeft" || e.key === "ArrowRight") {
        e.preventDefault();
        useHighlightStore.getState().dismiss();
        setArrowNav(true);
        if (arrowTimer.current) clearTimeout(arrowTimer.current);
        arrowTimer.current = setTimeout(() => setArrowNav(false), 300);
        const dir = e.key === "ArrowLeft" ? 1 : -1;
        const cur = indexRef.current;
        const next = e.altKey ? nextAppIndex(s.frames, cur, dir) : findNextDevice(s.frames, filters, matching, cur, dir);
        setFromSearch(false);
        showIndex(next);
        // While playing, the clock follows the key instead of stopping.
        if (playbackRef.current.isPlaying && s.frames[next]) playbackRef.current.seekTo(new Date(s.frames[next].timestamp).getTime());
      } else if ((e.key === " " || e.code === "Space") && !el?.closest("[data-search-modal]")) {
        e.preventDefault();
        playbackRef.current.togglePlayPause();
      } else if ((e.ctrlKey || e.metaKey) && e.shiftKey && e.key.toLowerCase() === "c") {
        const id = frameId(s.frames[indexRef.current]);
        if (!id) return;
        e.preventDefault();
        void copyAndSay(copyFrameImage(id), { title: "copied image", description: "frame copied to clipboard" });
      } else if (e.key === "Escape" && !embedded) {
        // Taken here: the page's own Escape (hide the window) must not act on it a second time.
        e.preventDefault();
        onEscape();
      }
    };
    // Escape steps back one layer at a time: review mode, then the filters, then the window.
    const onEscape = () => {
      if (reviewRef.current !== null) useHighlightStore.getState().clear();
      else if (searchOpenRef.current) {
        setSearchOpen(false);
        setFilters(ALL_FILTERS);
      } else if (filters.selectedDeviceId !== "all" || filters.selectedAppName !== "all") setFilters(ALL_FILTERS);
      else {
        playbackRef.current.pause();
        commands.closeWindow("Main").catch(() => undefined);
      }
    };
    window.addEventListener("keydown", onKey);
    // The shell's Escape hot-key reaches the page as an event while another window has the keys.
    const offEscape = embedded ? null : listen("escape-pressed", onEscape);
    return () => {
      window.removeEventListener("keydown", onKey);
      offEscape?.then((off) => off());
    };
  }, [filters, matching, embedded, showIndex, isMac, askAboutSelection, openSearch]);

  // Wheel: scrolls through frames, or zooms with Ctrl/Cmd.
  const containerRef = useRef<HTMLDivElement>(null);
  const wheelState = useRef({ last: 0, zoomLockUntil: 0 });
  const zoomRef = useRef({ zoomLevel, targetZoom });
  zoomRef.current = { zoomLevel, targetZoom };
  useEffect(() => {
    const el = containerRef.current;
    if (!el) return;
    const onWheel = (e: WheelEvent) => {
      const target = e.target as HTMLElement | null;
      if (target?.closest(".ai-panel, .audio-transcript-panel, [role=dialog], [data-settings-dialog], [data-search-modal], .search-review-pill")) return;
      e.preventDefault();
      const now = performance.now();
      if (now - wheelState.current.last < WHEEL_THROTTLE_MS) return;
      wheelState.current.last = now;
      playbackRef.current.pause();
      useHighlightStore.getState().dismiss();
      if (e.ctrlKey || e.metaKey) {
        wheelState.current.zoomLockUntil = now + 150;
        setTargetZoom(wheelZoom(zoomRef.current.targetZoom, e.deltaY));
        return;
      }
      if (now < wheelState.current.zoomLockUntil) return;
      const step = wheelStep(e.deltaY, zoomRef.current.zoomLevel);
      if (useSelectionStore.getState().selectionRange) useSelectionStore.getState().setSelectionRange(null);
      requestAnimationFrame(() => {
        const s = timelineStore.getState();
        const next = applyStep(indexRef.current, step, s.frames.length, matchingRef.current);
        if (next !== indexRef.current) {
          // Steps of events that reach one animation frame add up: the next starts from here,
          // not from the index of the last render.
          indexRef.current = next;
          setFromSearch(false);
          showIndex(next);
        }
      });
    };
    el.addEventListener("wheel", onWheel, { passive: false });
    return () => el.removeEventListener("wheel", onWheel);
  }, [showIndex]);
  const matchingRef = useRef(matching);
  matchingRef.current = matching;

  // Trackpad gestures a shell may forward from the native window: pinch zooms the bar, and
  // (embedded) scrolling walks the frames or the search results.
  useEffect(() => {
    const mouse = { x: -1, y: -1 };
    const onMove = (e: MouseEvent) => {
      mouse.x = e.clientX;
      mouse.y = e.clientY;
    };
    window.addEventListener("mousemove", onMove);
    const offs = [
      listen<number>("native-magnify", (e) => {
        const m = Number(e.payload);
        if (!Number.isFinite(m)) return;
        wheelState.current.zoomLockUntil = performance.now() + 150;
        setTargetZoom((z) => magnifyZoom(z, m));
      }),
      listen<{ deltaX?: number; deltaY?: number; ctrlKey?: boolean; metaKey?: boolean }>("native-scroll", (e) => {
        if (!embedded) return;
        const under = mouse.x >= 0 ? document.elementFromPoint(mouse.x, mouse.y) : null;
        if (under?.closest(".audio-transcript-panel, .ai-panel, [role=dialog], [data-search-modal]")) return;
        const p = e.payload ?? {};
        playbackRef.current.pause();
        const now = performance.now();
        const results = useSearchStore.getState().searchResults.length;
        if (!results) useHighlightStore.getState().dismiss();
        const action = nativeScrollAction({ deltaY: Number(p.deltaY) || 0, ctrlKey: p.ctrlKey, metaKey: p.metaKey }, {
          resultCount: results, review: reviewRef.current, zoomLevel: zoomRef.current.zoomLevel,
          targetZoom: zoomRef.current.targetZoom, zoomLocked: now < wheelState.current.zoomLockUntil,
        });
        if (action.kind === "result") toResultRef.current(action.index);
        else if (action.kind === "zoom") {
          wheelState.current.zoomLockUntil = now + 150;
          setTargetZoom(action.target);
        } else if (action.kind === "step") {
          const next = applyStep(indexRef.current, action.step, timelineStore.getState().frames.length, matchingRef.current);
          if (next !== indexRef.current) {
            setFromSearch(false);
            showIndex(next);
          }
        }
      }),
    ];
    return () => {
      window.removeEventListener("mousemove", onMove);
      offs.forEach((o) => o.then((off) => off()));
    };
  }, [embedded, showIndex]);

  const onFrameUnavailable = useCallback(async () => {
    session.current?.frameFailed();
    const s = timelineStore.getState();
    const cur = indexRef.current;
    const id = frameId(s.frames[cur]);
    if (!id) {
      if (cur + 1 < s.frames.length) showIndex(cur + 1);
      return;
    }
    try {
      const next = await engineData(engine.GET("/frames/next-valid", {
        params: { query: { frame_id: Number(id), direction: "forward", limit: 50 } } }));
      const i = s.frames.findIndex((f) => frameId(f) === String(next.frame_id));
      if (i >= 0) return showIndex(i);
    } catch {
      // Falls through to the neighbouring frame.
    }
    const older = findNextDevice(s.frames, filters, matching, cur, 1);
    showIndex(older !== cur ? older : findNextDevice(s.frames, filters, matching, cur, -1));
  }, [filters, matching, showIndex]);

  const setFilter = (key: keyof Filters) => (value: string) => {
    const next = { ...filters, [key]: value };
    setFilters(next);
    if (value === "all") return;
    if (key === "selectedMeeting") {
      const first = filterContext.meetings.get(value)?.firstIndex;
      if (first !== undefined && first !== index) showIndex(first);
      return;
    }
    const m = matchingIndices(frames, next, filterContext);
    if (m) showIndex(m.includes(index) ? index : snapToFiltered(frames, m, nearestOutward(frames.length, index, (i) => m.includes(i))));
  };

  const url = frame?.devices?.[0]?.metadata?.browser_url;
  const showLoading = isLoading && frames.length === 0 && !isNavigating;
  useEffect(() => session.current?.loading(isLoading || showLoading, performance.now()), [isLoading, showLoading]);
  const shownFrameId = frameId(frame);
  useEffect(() => session.current?.frameShown(shownFrameId), [shownFrameId]);
  const shownDay = startOfDay(currentDate).getTime();
  useEffect(() => session.current?.dateShown(shownDay), [shownDay]);
  const adjacent = frames.slice(Math.max(0, index - 3), index + 4);
  // A wheel moves about a hundred frames a second, and the engine's first cut in a chunk takes
  // up to a second on a busy machine: the next chunks are looked for over two seconds ahead.
  const chunksAhead = useMemo(() => chunkEntriesAhead(frames, index, 240,
    (file) => isVideoFile(file) && (fromSearch || (decoderAsked && !canDecodeFile(file)))), [frames, index, fromSearch, decoderAsked]);
  return (
    <div ref={containerRef} className={`timeline-view ${embedded ? "embedded" : "page"}`} data-testid="timeline-view">
      <div className="frame-area">
        {frame ? (
          <FrameViewer frame={frame} fromSearch={fromSearch} arrowNav={arrowNav} adjacentFrames={adjacent} chunksAhead={chunksAhead} onFrameUnavailable={onFrameUnavailable}
            onPainted={onPainted}
            onPrev={() => showIndex(findNextDevice(frames, filters, matching, index, 1))}
            onNext={() => showIndex(findNextDevice(frames, filters, matching, index, -1))}
            canPrev={index + 1 < frames.length} canNext={index > 0} />
        ) : !showLoading && !error && frames.length === 0 && !isLoading ? (
          health?.frame_status === "disabled" ? (
            <div className="empty-state" data-state="recording-off">
              <MonitorOffIcon />
              <h2>{t("screenRecordingOff")}</h2>
              <p>{t("enableScreenRecording")}</p>
              <button className="empty-button" onClick={() => commands.showWindow({ Home: { page: null } }).catch(() => undefined)}>
                {t("openSettings")}
              </button>
            </div>
          ) : (
            <div className="empty-state" data-state="building">
              <span className="rings"><span /><span /><span /><SparkleIcon /></span>
              <h2>{t("buildingYourMemory")}</h2>
              <p>{t("buildingDescription")}</p>
              <span className="recording-chip"><span className="green-dot" />{tTimeline("recordingInProgress")}</span>
              <small>{t("checkBackSoon")}</small>
            </div>
          )
        ) : null}
      </div>
      {!embedded && <div className="page-shade top" />}
      {!embedded && <div className="page-shade bottom" />}
      <div className="timeline-top">
        <TimelineControls rangeStart={rangeStart} currentDate={currentDate} onDateChange={handleDateChange} onJumpToday={handleJumpToday}
          onSearch={openSearch} onChat={embedded ? undefined : () => commands.showWindow("Chat").catch(() => undefined)} embedded={embedded}
          isNavigating={isNavigating} playback={{ isPlaying: playback.isPlaying, playbackSpeed: playback.playbackSpeed,
            hasAudioNearby: !!frame && hasAudioNearby(frames, index), togglePlayPause: playback.togglePlayPause, cycleSpeed: playback.cycleSpeed,
            activeDevices: playback.isPlaying ? playback.activeDevices() : [], mutedDevices: playback.mutedDevices,
            toggleDeviceMute: playback.toggleDeviceMute }} />
        {url && isWebUrl(url) && <UrlPill url={url} />}
      </div>
      <SubtitleBar frames={deferredFrames} time={frame ? new Date(frame.timestamp).getTime() : null}
        paused={!!(health?.audio_pipeline as { transcription_paused?: boolean; meeting_app?: string } | undefined)?.transcription_paused &&
          !!(health?.audio_pipeline as { meeting_app?: string } | undefined)?.meeting_app}
        pausedApp={(health?.audio_pipeline as { meeting_app?: string } | undefined)?.meeting_app ?? null} onOpen={() => setTranscriptOpen(true)} />
      {showLoading && !error && (
        <div className="overlay" data-overlay="loading">
          <div className="card">
            <span className="spinner large" />
            <h3>{t("loadingTimeline")}</h3>
            <p>{t("fetchingFrames")}</p>
            {message && <small>{message}</small>}
            <small className="esc-line">{t("pressEscToClose")}</small>
          </div>
          {!embedded && <CloseButton title={t("closeEsc")} />}
        </div>
      )}
      {error && frames.length === 0 && (
        <div className="overlay" data-overlay="error">
          <div className="card error">
            <AlertIcon size={28} />
            <h3>{t("connectionError")}</h3>
            <p>{t("unableToReach")}</p>
            <button className="empty-button" onClick={() => window.location.reload()}>{t("reloadTimeline")}</button>
            <small className="esc-line">{t("pressEscToClose")}</small>
          </div>
          {!embedded && <CloseButton title={t("closeEsc")} />}
        </div>
      )}
      {transcriptOpen && frame && (
        <Suspense fallback={null}>
          <AudioTranscriptPanel frames={frames} currentIndex={index} groupingWindowMs={30_000} meetings={meetings}
            isPlaying={playback.isPlaying} onClose={() => setTranscriptOpen(false)}
            onJumpToTime={(t) => {
              const i = indexForMoment(frames, new Date(t));
              if (i === null) return;
              setFromSearch(false);
              showIndex(snapToFiltered(frames, matching, snapToDevice(frames, filters, i)));
            }} />
        </Suspense>
      )}
      {selectionRange && popoverAnchor && (
        <Suspense fallback={null}>
          <SelectionActionsPopover pipes={promptPipes} onAskAi={askAboutSelection} />
        </Suspense>
      )}
      {review !== null && (
        <SearchReviewPill query={searchQuery} index={review} count={searchResults.length} onGo={navigateToSearchResult}
          onExit={() => useHighlightStore.getState().clear()} />
      )}
      {frames.length === 0 && (
        <div className="bar-placeholder" data-state={isLoading ? "loading" : error ? "error" : "recording"}>
          {isLoading ? (
            <>
              <span className="bar-placeholder-line"><span className="spinner small" />{t("loadingTimelineShort")}</span>
              <div className="bar-skeleton">
                {SKELETON_BARS.map((h, i) => <span key={i} className="skeleton-bar" style={{ height: `${h}%`, animationDelay: `${20 * i}ms` }} />)}
              </div>
            </>
          ) : error ? <span className="bar-placeholder-line error-text">{t("failedToLoad")}</span> : (
            <span className="bar-placeholder-line"><span className="green-dot" />{t("recordingSoon")}</span>
          )}
        </div>
      )}
      {embedded && searchOpen && (
        <div className="search-modal" data-search-modal>
          <div className="search-backdrop" onClick={() => setSearchOpen(false)} />
          <div className="search-modal-panel">
            <SearchPanel isOpen embedded onClose={() => setSearchOpen(false)} onNavigateToTimestamp={onSearchChoice} />
          </div>
        </div>
      )}
      {frames.length > 0 && (
        <TimelineBar frames={frames} currentIndex={index} onFrameChange={(i) => { playback.pause(); setFromSearch(false); showIndex(i); }}
          fetchNextDayData={(d) => timelineStore.getState().fetchNextDayData(d)} currentDate={currentDate} rangeStart={rangeStart}
          zoomLevel={zoomLevel} targetZoom={targetZoom} setTargetZoom={setTargetZoom} filters={filters} matching={matching}
          onDeviceChange={setFilter("selectedDeviceId")} onAppChange={setFilter("selectedAppName")}
          meetings={meetings} onMeetingChange={setFilter("selectedMeeting")} onDomainChange={setFilter("selectedDomain")}
          onSpeakerChange={setFilter("selectedSpeaker")} onTagChange={setFilter("selectedTag")} tags={filterContext.tagsByFrameId} />
      )}
    </div>
  );
}

// Above the bar in review mode: the query, the position among the results and steps through
// them; the wheel over it walks the results instead of the timeline.
function SearchReviewPill(p: { query: string; index: number; count: number; onGo(i: number): void; onExit(): void }) {
  const lastWheel = useRef(0);
  return (
    <div className="search-review-pill" onWheel={(e) => {
      const now = performance.now();
      if (now - lastWheel.current < 200 || e.deltaY === 0) return;
      lastWheel.current = now;
      const next = reviewStep(p.index, p.count, e.deltaY > 0 ? 1 : -1);
      if (next !== p.index) p.onGo(next);
    }}>
      <span className="review-query">“{p.query}”</span>
      <button disabled={p.index === 0} onClick={() => p.onGo(p.index - 1)}>◀</button>
      <span className="review-position">{p.index + 1} / {p.count}</span>
      <button disabled={p.index === p.count - 1} onClick={() => p.onGo(p.index + 1)}>▶</button>
      <button title="Exit search review (Esc)" onClick={p.onExit}>×</button>
    </div>
  );
}

// One line in the shell's log for each navigation that reached its frame.
function logArrival(frame: StreamedFrame | undefined, moment: Date, embedded: boolean) {
  console.log(`[timeline] showing frame ${frameId(frame) ?? "?"} for ${moment.toISOString()}${embedded ? " (embedded)" : ""}`);
}

// Heights (percent) of the bars drawn while the day loads: an even-looking spread.
const SKELETON_BARS = Array.from({ length: 60 }, (_, i) => ((37 * i + 13) % 60) + 20);

// The current frame's page, opened in the system's browser through the shell (a failure said).
function UrlPill({ url }: { url: string }) {
  const shown = url.replace(/^[a-z][a-z0-9+.-]*:\/\//i, "").replace(/^www\./, "");
  return (
    <a className="url-pill" href={url} target="_blank" rel="noopener noreferrer" title={`Open ${url}`} onClick={(e) => {
      e.preventDefault();
      void openLink(url);
    }}>
      {url.startsWith("https://") ? <span className="lock"><LockIcon /></span> : <GlobeIcon />}
      <span className="url-text">{shown}</span>
      <ExternalLinkIcon />
    </a>
  );
}

// The page's close button over the loading and error cards: hides the timeline window.
function CloseButton({ title }: { title: string }) {
  return (
    <button className="overlay-close" title={title} aria-label={title}
      onClick={() => commands.closeWindow("Main").catch(() => undefined)}><CloseIcon /></button>
  );
}
