// The screen on which the user scrolls back through recorded frames: owns the position in the
// frame list, the filters, the loading, error and empty states, navigation by keys, wheel and
// day, and lays out the frame viewer and the bar.
import { lazy, Suspense, useCallback, useDeferredValue, useEffect, useMemo, useRef, useState } from "react";
import { invoke, listen } from "../lib/bridge";
import { capture } from "../lib/analytics";
import { commands } from "../lib/commands";
import { engineJson } from "../lib/engine";
import { isWebUrl } from "../lib/media";
import { toast } from "../lib/toast";
import { useEngineHealth } from "../hooks/use-engine-health";
import { usePlatform } from "../hooks/use-platform";
import { usePipeLists } from "../lib/pipes";
import { endOfDay, isSameDay, startOfDay } from "./dates";
import { ALL_FILTERS, findNextDevice, matchingIndices, nearestOutward, snapToDevice, snapToFiltered, type FilterContext, type Filters } from "./filters";
import { FrameViewer } from "./frame-viewer";
import { useHighlightStore } from "./highlight-store";
import { applyStep, easeZoom, focusJumpsToNewest, indexForMoment, magnifyZoom, nativeScrollAction, nextAppIndex, parseFrameIdText, wheelStep,
  wheelZoom } from "./navigation";
import { parseHandedResults, reviewIndex, reviewStep, useSearchStore } from "./search-store";
import { findNearestDateWithFrames, getTimelineStartDate } from "./probes";
import { timelineStore, useTimelineStore } from "./store-instance";
import { TimelineBar } from "./timeline-bar";
import { deriveMeetings, hasAudioNearby } from "./audio";
import { usePlayback } from "./playback";
import { SubtitleBar } from "./subtitle-bar";
import { frameId } from "./types";
import { useSelectionStore } from "./selection-store";
import { isChatSelectionKey, sendSelectionToChat } from "./selection-actions";
import { watchMonitorLeave } from "./monitor-leave";

// Drawn only once wanted, so the first frame does not wait for their code.
const SelectionActionsPopover = lazy(() => import("./selection-popover"));
const AudioTranscriptPanel = lazy(() => import("./transcript-panel"));

const WHEEL_THROTTLE_MS = 16;
const STREAM_HOLD_MS = 1000;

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
  const pendingTarget = useRef<{ moment: Date; frameId?: string } | null>(null);
  const lastSearchNav = useRef<string | null>(null);
  const lastSearchNavAt = useRef(0);
  const navigating = useRef(false);
  const focusTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const mountedAt = useRef(performance.now());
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
      timelineStore.getState().connectWebSocket();
    };
    timelineStore.getState().loadFromCache().finally(() => {
      if (gone) return;
      if (timelineStore.getState().frames.length === 0) connectStream.current();
      else hold = setTimeout(() => connectStream.current(), STREAM_HOLD_MS);
    });
    getTimelineStartDate().then((r) => r.ok && setRangeStart(startOfDay(r.date)));
    return () => {
      gone = true;
      if (hold) clearTimeout(hold);
      timelineStore.getState().disconnect();
    };
  }, []);
  const onPainted = useCallback(() => connectStream.current(), []);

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

  // First frame on screen.
  useEffect(() => {
    if ((hasFrame && !shownAtMount.current) || frames.length === 0 || pendingTarget.current || navigating.current) return;
    shownAtMount.current = false;
    if (!hasFrame) {
      setIndex(snapToFiltered(frames, matching, snapToDevice(frames, filters, 0)));
      setHasFrame(true);
    }
    performance.mark("timeline:first-frame-chosen");
    if (!firstFrameSent.current) {
      firstFrameSent.current = true;
      capture("timeline_time_to_first_frame", { duration_ms: performance.now() - mountedAt.current, had_cache: frames.length > 1,
        frames_count: frames.length });
    }
  }, [frames, hasFrame, matching, filters]);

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
    if (!dayFrames) return;
    let i = indexForMoment(frames.filter(() => true), target.moment, target.frameId) ?? 0;
    if (!target.frameId || String(frameId(frames[i])) !== target.frameId) i = snapToDevice(frames, ALL_FILTERS, i);
    setFilters(ALL_FILTERS);
    showIndex(i);
    setFromSearch(true);
    pendingTarget.current = null;
    navigating.current = false;
    setIsNavigating(false);
    timelineStore.getState().setPendingNavigation(null);
  }, [frames, currentDate, showIndex]);

  const goToMoment = useCallback((moment: Date, wantedFrameId?: string) => {
    if (Number.isNaN(moment.getTime())) return;
    const s = timelineStore.getState();
    pendingTarget.current = { moment, frameId: wantedFrameId };
    navigating.current = true;
    setIsNavigating(true);
    if (isSameDay(moment, s.currentDate) && s.frames.some((f) => isSameDay(new Date(f.timestamp), moment))) {
      const i = indexForMoment(s.frames, moment, wantedFrameId);
      if (i !== null) showIndex(i);
      pendingTarget.current = null;
      navigating.current = false;
      setIsNavigating(false);
      return;
    }
    capture("timeline_date_changed", { from_date: s.currentDate.toISOString(), to_date: moment.toISOString() });
    s.clearFramesForNavigation();
    s.clearSentRequestForDate(moment);
    s.fetchTimeRange(new Date(moment.getTime() - 300_000), new Date(moment.getTime() + 300_000));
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
  }, [showIndex]);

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
        const found = await findNearestDateWithFrames(day, s.currentDate > day ? "backward" : "forward", 7);
        if (!found) return done();
        target = found;
      }
      if (isSameDay(target, s.currentDate)) {
        const i = s.frames.findIndex((f) => isSameDay(new Date(f.timestamp), target));
        if (i >= 0) showIndex(snapToDevice(s.frames, ALL_FILTERS, i));
        return done();
      }
      if (rangeStart > endOfDay(target)) return done();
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
  }, [rangeStart, showIndex]);

  // Shell events and a deep link's pending navigation.
  useEffect(() => {
    const offs: Promise<() => void>[] = [
      listen<string>("navigate-to-timestamp", (e) => goToMoment(new Date(String(e.payload)))),
      listen<string>("navigate-to-frame", (e) => navigateToFrame(String(e.payload ?? ""))),
      listen<{ timestamp?: string; frame_id?: number | string; search_terms?: string[]; search_results_json?: string;
        search_query?: string }>("search-navigate-to-timestamp", (e) => {
        const p = e.payload ?? {};
        // The shell may deliver the same hand-off twice; it is handled once.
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
      }),
      listen<boolean>("window-focused", (e) => {
        if (focusTimer.current) clearTimeout(focusTimer.current);
        playbackRef.current.pause();
        if (e.payload !== true) return;
        // Focus may flicker while windows move; only a settled focus counts.
        focusTimer.current = setTimeout(() => {
          const busy = navigating.current || pendingTarget.current !== null;
          if (!focusJumpsToNewest({ busy, lastSearchNavAt: lastSearchNavAt.current, now: Date.now() })) return;
          setFilters(ALL_FILTERS);
          setIndex(0);
          setHasFrame(true);
          setIsNavigating(false);
          timelineStore.getState().onWindowFocus();
        }, 500);
      }),
    ];
    const pending = timelineStore.getState().pendingNavigation;
    if (pending?.frameId) setTimeout(() => navigateToFrame(pending.frameId!), 1500);
    else if (pending?.timestamp) setTimeout(() => {
      timelineStore.getState().setPendingNavigation(null);
      goToMoment(new Date(pending.timestamp));
    }, 500);
    return () => offs.forEach((p) => p.then((off) => off()));
  }, [goToMoment]);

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
        const meta = await engineJson<{ timestamp?: string }>(`/frames/${id}/metadata`);
        if (meta?.timestamp) {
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
        setFilters(ALL_FILTERS);
        commands.showWindow({ Search: { query: null } }).catch(() => undefined);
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
        commands.copyFrameToClipboard(id).then((r) => {
          const res = r as { status: string; error?: string };
          if (res.status === "ok") toast({ title: "copied image", description: "frame copied to clipboard" });
          else toast({ title: "copy failed", description: res.error || "could not copy", variant: "destructive" });
        }).catch(() => undefined);
      } else if (e.key === "Escape" && !embedded) {
        onEscape();
      }
    };
    // Escape steps back one layer at a time: review mode, then the filters, then the window.
    const onEscape = () => {
      if (reviewRef.current !== null) useHighlightStore.getState().clear();
      else if (filters.selectedDeviceId !== "all" || filters.selectedAppName !== "all") setFilters(ALL_FILTERS);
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
  }, [filters, matching, embedded, showIndex, isMac, askAboutSelection]);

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
    const s = timelineStore.getState();
    const cur = indexRef.current;
    const id = frameId(s.frames[cur]);
    if (!id) {
      if (cur + 1 < s.frames.length) showIndex(cur + 1);
      return;
    }
    try {
      const next = await engineJson<{ frame_id?: number | string }>(`/frames/next-valid?frame_id=${id}&direction=forward&limit=50`);
      const i = s.frames.findIndex((f) => frameId(f) === String(next?.frame_id));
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
  const adjacent = frames.slice(Math.max(0, index - 3), index + 4);
  return (
    <div ref={containerRef} className={`timeline-view ${embedded ? "embedded" : "page"}`} data-testid="timeline-view">
      <div className="timeline-top">
        <button onClick={() => handleDateChange(new Date(startOfDay(currentDate).getTime() - 1))} title="previous day">‹</button>
        <span className="timeline-date">{currentDate.toDateString()}{isNavigating ? " …" : ""}</span>
        <button onClick={() => handleDateChange(new Date(endOfDay(currentDate).getTime() + 1))} title="next day"
          disabled={isSameDay(currentDate, new Date())}>›</button>
        {frame && hasAudioNearby(frames, index) && (
          <span className="play-controls">
            <button onClick={playback.togglePlayPause} title={playback.isPlaying ? "pause" : "play"}>{playback.isPlaying ? "❚❚" : "▶"}</button>
            <button onClick={playback.cycleSpeed} title="playback speed">{playback.playbackSpeed}x</button>
            {playback.isPlaying && <MuteButtons devices={playback.activeDevices()} muted={playback.mutedDevices}
              onToggle={playback.toggleDeviceMute} />}
          </span>
        )}
        {url && isWebUrl(url) && (
          <a className="url-pill" href={url} target="_blank" rel="noopener noreferrer" title={`Open ${url}`}
            onClick={(e) => {
              // The system's browser through the shell; a new browser window when the shell cannot.
              e.preventDefault();
              invoke("plugin:opener|open_url", { url }).catch(() => window.open(url, "_blank", "noopener,noreferrer"));
            }}>
            {url.replace(/^https?:\/\//, "").replace(/^www\./, "")}
          </a>
        )}
      </div>
      <SubtitleBar frames={deferredFrames} time={frame ? new Date(frame.timestamp).getTime() : null}
        paused={!!(health?.audio_pipeline as { transcription_paused?: boolean; meeting_app?: string } | undefined)?.transcription_paused &&
          !!(health?.audio_pipeline as { meeting_app?: string } | undefined)?.meeting_app}
        pausedApp={(health?.audio_pipeline as { meeting_app?: string } | undefined)?.meeting_app ?? null} onOpen={() => setTranscriptOpen(true)} />
      <div className="frame-area">
        {frame ? (
          <FrameViewer frame={frame} fromSearch={fromSearch} arrowNav={arrowNav} adjacentFrames={adjacent} onFrameUnavailable={onFrameUnavailable}
            onPainted={onPainted}
            onPrev={() => showIndex(findNextDevice(frames, filters, matching, index, 1))}
            onNext={() => showIndex(findNextDevice(frames, filters, matching, index, -1))}
            canPrev={index + 1 < frames.length} canNext={index > 0} />
        ) : !showLoading && !error && frames.length === 0 && !isLoading ? (
          health?.frame_status === "disabled" ? (
            <div className="empty-state">
              <h2>Screen recording is off</h2>
              <p>Enable screen recording in settings to start capturing your timeline.</p>
              <button onClick={() => commands.showWindow({ Home: { page: null } })}>Open settings</button>
            </div>
          ) : (
            <div className="empty-state">
              <h2>Building Your Memory</h2>
              <p>Brindlewood is recording your screen activity. Your timeline will appear here as frames are captured.</p>
              <span className="chip">● Recording in progress</span>
              <small>Check back in a few minutes</small>
            </div>
          )
        ) : null}
      </div>
      {showLoading && !error && (
        <div className="overlay">
          <div className="card">
            <h3>Loading Timeline</h3>
            <p>Fetching your recorded frames...</p>
            {message && <small>{message}</small>}
          </div>
        </div>
      )}
      {error && frames.length === 0 && (
        <div className="overlay">
          <div className="card error">
            <h3>Connection Error</h3>
            <p>Unable to reach your Brindlewood data. Please verify that the Brindlewood turned on.</p>
            <button onClick={() => window.location.reload()}>Reload Timeline</button>
          </div>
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

// While two or more devices sound together, each can be silenced on its own.
function MuteButtons(p: { devices: [string, boolean][]; muted: Set<string>; onToggle(device: string): void }) {
  if (p.devices.length < 2) return null;
  return (
    <>
      <span className="divider" />
      {p.devices.map(([device, isInput]) => {
        const off = p.muted.has(device);
        return (
          <button key={device} className={`mute-button ${off ? "muted" : ""}`} title={`${off ? "Unmute" : "Mute"} ${device}`}
            onClick={() => p.onToggle(device)}>{isInput ? "🎙" : "🔊"}</button>
        );
      })}
    </>
  );
}
