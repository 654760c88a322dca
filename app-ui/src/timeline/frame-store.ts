// The timeline's data layer: one store per page holding the frames of the days asked for,
// fed by the engine's /stream/frames WebSocket. Arrivals are buffered and merged at most every
// 500 ms (a day switch brings thousands), de-duplicated by timestamp, kept newest first by
// comparing timestamp texts (the engine writes one uniform RFC 3339 form), each with no more of
// its screen text than the page reads. A connection generation number makes handlers of a
// replaced socket do nothing. Reconnects back off; the newest 200 frames of the day are cached
// so the view can paint before the socket answers.
import { createStore } from "zustand/vanilla";
import { addDays, endOfDay, isSameDay, rangeKey, startOfDay } from "./dates";
import { heldForm, type AudioEntry, type StreamedFrame } from "./types";

export interface SocketLike {
  readyState: number;
  send(text: string): void;
  close(code?: number, reason?: string): void;
  onopen: ((e: unknown) => void) | null;
  onmessage: ((e: { data: unknown }) => void) | null;
  onerror: ((e: unknown) => void) | null;
  onclose: ((e: { code?: number }) => void) | null;
}

export interface FrameCache {
  save(frames: StreamedFrame[], date: Date): Promise<void>;
  load(): Promise<{ frames: StreamedFrame[]; date: string; timestamp: number } | null>;
}

export interface FrameStoreDeps {
  openSocket(): SocketLike;
  cache: FrameCache;
  hasFramesForDate(date: Date): Promise<boolean>;
  now(): number;
  // The first frames streamed into an empty timeline, as they arrive (before they are merged).
  onFirstFrames?(frames: StreamedFrame[]): void;
  // Settles once the engine serves (the page can open while it still starts): a stream that
  // has not opened yet is tried again then, instead of after its back-off.
  engineReady?(): Promise<unknown>;
}

// The browser's database can take seconds to open on a busy machine (and creates itself on the
// first start): a cache that has not answered by then no longer holds the stream back.
export const CACHE_WAIT_MS = 150;
const OPEN = 1;
const CONNECTING = 0;
const FLUSH_MS = 500;
const CACHE_SAVE_MS = 2000;
const AUDIO_MATCH_MS = 60_000;

export interface FrameStoreState {
  frames: StreamedFrame[];
  frameTimestamps: Set<string>;
  isLoading: boolean;
  loadingProgress: { loaded: number; isStreaming: boolean };
  error: string | null;
  message: string | null;
  currentDate: Date;
  websocket: SocketLike | null;
  sentRequests: Set<string>;
  newFramesCount: number;
  lastFlushTimestamp: number;
  isConnected: boolean;
  hasCachedData: boolean;
  pendingDateSwap: boolean;
  pendingNavigation: { timestamp: string; frameId?: string } | null;

  setPendingNavigation(p: { timestamp: string; frameId?: string } | null): void;
  setFrames(f: StreamedFrame[]): void;
  setIsLoading(v: boolean): void;
  setError(v: string | null): void;
  setMessage(v: string | null): void;
  setCurrentDate(d: Date): void;
  clearNewFramesCount(): void;
  clearSentRequestForDate(d: Date): void;
  hasDateBeenFetched(d: Date): boolean;
  loadFromCache(): Promise<void>;
  clearFramesForNavigation(): void;
  flushFrameBuffer(): void;
  handleMessage(text: string): void;
  connectWebSocket(): void;
  // Opens the stream unless one is open or opening already; the page's held request goes out.
  connectWebSocketOnce(): void;
  // The page's start on the timeline: the stream opens beside the cache read, and asks for the
  // day as soon as the read found nothing of today to show (nothing waits to be painted before
  // it) or did not answer in time; with cached frames the view's own connect asks, once painted.
  startFromCache(): Promise<void>;
  fetchTimeRange(start: Date, end: Date, attempt?: number): void;
  fetchNextDayData(date: Date): Promise<void>;
  onWindowFocus(): void;
  disconnect(): void;
}

const newestFirst = (a: StreamedFrame, b: StreamedFrame) => (a.timestamp < b.timestamp ? 1 : a.timestamp > b.timestamp ? -1 : 0);

// Delay before the n-th reconnect after a close (n from 1): 2 s growing by half, at most 30 s.
export function closeReconnectDelay(closeCount: number): number {
  return Math.min(2000 * 1.5 ** (closeCount - 1), 30_000);
}

// Request watchdog after `retries` unanswered attempts: 5 s doubling, at most 60 s.
export function watchdogDelay(retries: number): number {
  return Math.min(5000 * 2 ** retries, 60_000);
}

// Start-up milestones for the start benchmark's probe (only the first of each name is read).
function mark(name: string) {
  if (typeof performance !== "undefined" && typeof performance.mark === "function") performance.mark(name);
}

const startDayOfKey = (key: string) => new Date(key.split("_")[0]);

export function createFrameStore(deps: FrameStoreDeps) {
  // Working variables that never reach subscribers.
  let buffer: StreamedFrame[] = [];
  let flushTimer: ReturnType<typeof setTimeout> | null = null;
  let progressTimer: ReturnType<typeof setTimeout> | null = null;
  let watchdogTimer: ReturnType<typeof setTimeout> | null = null;
  let watchdogRetries = 0;
  let errorCount = 0;
  let errorReconnectTimer: ReturnType<typeof setTimeout> | null = null;
  let closeCount = 0;
  let closeReconnectTimer: ReturnType<typeof setTimeout> | null = null;
  let warned = false;
  let everOpened = false;
  // The page's start opens the stream beside the cache read and holds the day's request until
  // the read has told whether cached frames paint first.
  let requestHeld = false;
  let generation = 0;
  let cacheTimer: ReturnType<typeof setTimeout> | null = null;
  let cacheLoad: Promise<void> | null = null;

  const clear = (t: ReturnType<typeof setTimeout> | null) => {
    if (t) clearTimeout(t);
    return null;
  };

  return createStore<FrameStoreState>()((set, get) => {
    // Merges are throttled, not delayed: the first arrival after a quiet 500 ms is merged on the
    // next turn of the event loop (so that the open timeline paints as soon as its frames come),
    // later ones wait until 500 ms after the previous merge.
    let lastMerge = -Infinity;
    const startFlushTimer = () => {
      if (flushTimer) return;
      const wait = Math.max(0, lastMerge + FLUSH_MS - deps.now());
      flushTimer = setTimeout(() => {
        flushTimer = null;
        lastMerge = deps.now();
        get().flushFrameBuffer();
      }, wait);
    };
    const scheduleCacheSave = () => {
      cacheTimer = clear(cacheTimer);
      cacheTimer = setTimeout(() => {
        cacheTimer = null;
        deps.cache.save(get().frames, get().currentDate).catch(() => undefined);
      }, CACHE_SAVE_MS);
    };
    const cancelWatchdog = () => {
      watchdogTimer = clear(watchdogTimer);
      watchdogRetries = 0;
    };
    const empty = () => get().frames.length === 0;
    const askForToday = () => {
      const d = get().currentDate;
      get().fetchTimeRange(startOfDay(d), endOfDay(d));
    };
    // The held request goes out (once the socket is open, else from its open).
    const releaseRequest = () => {
      if (!requestHeld) return;
      requestHeld = false;
      if (get().websocket?.readyState === OPEN && get().isConnected) askForToday();
    };

    return {
      frames: [],
      frameTimestamps: new Set(),
      isLoading: true,
      loadingProgress: { loaded: 0, isStreaming: false },
      error: null,
      message: null,
      currentDate: new Date(deps.now()),
      websocket: null,
      sentRequests: new Set(),
      newFramesCount: 0,
      lastFlushTimestamp: 0,
      isConnected: false,
      hasCachedData: false,
      pendingDateSwap: false,
      pendingNavigation: null,

      setPendingNavigation: (p) => set({ pendingNavigation: p }),
      setFrames: (frames) => set({ frames, frameTimestamps: new Set(frames.map((f) => f.timestamp)) }),
      setIsLoading: (isLoading) => set({ isLoading }),
      setError: (error) => set({ error }),
      setMessage: (message) => set({ message }),
      setCurrentDate: (currentDate) => set({ currentDate }),
      clearNewFramesCount: () => set({ newFramesCount: 0 }),
      clearSentRequestForDate: (d) => {
        const next = new Set([...get().sentRequests].filter((k) => !isSameDay(startDayOfKey(k), d)));
        set({ sentRequests: next });
      },
      hasDateBeenFetched: (d) => [...get().sentRequests].some((k) => isSameDay(startDayOfKey(k), d)),

      // The page starts a load before the view mounts; the view's own load then shares it, or
      // finds the frames already there and reads nothing.
      loadFromCache: () => (cacheLoad ??= (async () => {
        if (!empty()) return;
        let cached: Awaited<ReturnType<FrameCache["load"]>> = null;
        try {
          cached = await deps.cache.load();
        } catch {
          cached = null;
        }
        // Only today's cache is shown: a cache of another day would paint the wrong day.
        if (!cached || cached.frames.length === 0 || !isSameDay(new Date(cached.date), new Date(deps.now()))) return;
        if (!empty()) return;
        const frames = [...cached.frames].sort(newestFirst);
        set({
          frames,
          frameTimestamps: new Set(frames.map((f) => f.timestamp)),
          isLoading: false,
          hasCachedData: true,
          loadingProgress: { loaded: frames.length, isStreaming: false },
        });
      })().finally(() => {
        cacheLoad = null;
      })),

      clearFramesForNavigation: () => {
        buffer = [];
        flushTimer = clear(flushTimer);
        set({ pendingDateSwap: true, isLoading: true, newFramesCount: 0, error: null, message: null });
      },

      flushFrameBuffer: () => {
        flushTimer = clear(flushTimer);
        if (buffer.length === 0) return;
        const incoming = buffer;
        buffer = [];
        const s = get();
        if (s.pendingDateSwap) {
          cancelWatchdog();
          const frames = dedupe(incoming).sort(newestFirst);
          set({
            frames,
            frameTimestamps: new Set(frames.map((f) => f.timestamp)),
            pendingDateSwap: false,
            isLoading: false,
            loadingProgress: { loaded: frames.length, isStreaming: true },
            message: null,
            error: null,
            newFramesCount: 0,
            lastFlushTimestamp: deps.now(),
          });
          scheduleCacheSave();
          return;
        }
        const seen = new Set(s.frameTimestamps);
        const fresh: StreamedFrame[] = [];
        for (const f of incoming) {
          if (seen.has(f.timestamp)) continue;
          seen.add(f.timestamp);
          fresh.push(f);
        }
        if (fresh.length === 0) {
          set({ isLoading: false, loadingProgress: { loaded: s.frames.length, isStreaming: true }, message: null, error: null });
          scheduleCacheSave();
          return;
        }
        cancelWatchdog();
        const previousNewest = s.frames[0]?.timestamp;
        const frames = [...s.frames, ...fresh].sort(newestFirst);
        let newFramesCount = 0;
        if (previousNewest !== undefined) {
          while (newFramesCount < frames.length && frames[newFramesCount].timestamp > previousNewest) newFramesCount++;
        }
        set({
          frames,
          frameTimestamps: seen,
          newFramesCount,
          isLoading: false,
          loadingProgress: { loaded: frames.length, isStreaming: true },
          message: null,
          error: null,
          lastFlushTimestamp: deps.now(),
        });
        scheduleCacheSave();
      },

      handleMessage: (text) => {
        let data: unknown;
        try {
          data = JSON.parse(text);
        } catch (e) {
          console.error("Failed to parse frame data:", e);
          if (empty()) set({ error: "Failed to parse server response", isLoading: false });
          return;
        }
        if (data === "keep-alive-text") {
          get().flushFrameBuffer();
          set({ error: null, isLoading: false, message: empty() ? "waiting for data..." : null });
          return;
        }
        if (Array.isArray(data)) {
          const s = get();
          if (data.length > 0 && buffer.length === 0 && s.frames.length === 0 && !s.pendingDateSwap) {
            mark("timeline:first-batch");
            deps.onFirstFrames?.(data as StreamedFrame[]);
          }
          for (const f of data as StreamedFrame[]) buffer.push(heldForm(f));
          startFlushTimer();
          progressTimer ??= setTimeout(() => {
            progressTimer = null;
            set({ loadingProgress: { loaded: get().frames.length + buffer.length, isStreaming: true } });
          }, FLUSH_MS);
          return;
        }
        if (!data || typeof data !== "object") return;
        const obj = data as Record<string, unknown>;
        if ("error" in obj) {
          get().flushFrameBuffer();
          if (empty()) set({ error: String(obj.error), isLoading: false });
          return;
        }
        if (obj.type === "audio_update" && obj.audio) {
          if (attachAudio(get().frames, obj.audio as AudioEntry, String(obj.timestamp))) set({ lastFlushTimestamp: deps.now() });
          return;
        }
        if ("timestamp" in obj && "devices" in obj) {
          buffer.push(heldForm(obj as unknown as StreamedFrame));
          startFlushTimer();
        }
      },

      connectWebSocket: () => {
        requestHeld = false;
        closeReconnectTimer = clear(closeReconnectTimer);
        const gen = ++generation;
        const old = get().websocket;
        if (old && (old.readyState === OPEN || old.readyState === CONNECTING)) old.close();
        const count = get().frames.length;
        buffer = [];
        watchdogRetries = 0;
        progressTimer = clear(progressTimer);
        watchdogTimer = clear(watchdogTimer);
        set({
          sentRequests: new Set(),
          isLoading: count === 0,
          loadingProgress: { loaded: count, isStreaming: false },
          error: null,
          message: count === 0 ? "connecting..." : null,
          isConnected: false,
        });
        let ws: SocketLike;
        mark("timeline:stream-connect");
        try {
          ws = deps.openSocket();
        } catch {
          return;
        }
        const current = () => gen === generation;
        ws.onopen = () => {
          if (!current()) return;
          mark("timeline:stream-open");
          errorCount = 0;
          closeCount = 0;
          errorReconnectTimer = clear(errorReconnectTimer);
          warned = false;
          everOpened = true;
          const n = get().frames.length;
          set({ websocket: ws, error: null, message: null, isLoading: n === 0, loadingProgress: { loaded: n, isStreaming: true },
            isConnected: true });
          // Asked at once: the engine works on the day while the page is still busy mounting the
          // view, so that the first batch is on hand when the view first renders.
          if (!requestHeld) askForToday();
        };
        ws.onmessage = (e) => {
          if (current()) get().handleMessage(String(e.data));
        };
        ws.onerror = () => {
          if (!current()) return;
          errorCount++;
          if (!warned) console.warn("timeline WebSocket: server unreachable, retrying silently...");
          warned = true;
          const none = empty();
          if (errorCount < 5) {
            set({ isLoading: none, message: none ? "connecting to glimmerbox..." : null, isConnected: false });
            errorReconnectTimer ??= setTimeout(() => {
              errorReconnectTimer = null;
              if (current()) get().connectWebSocket();
            }, 2000);
            // Nothing listened yet: most likely the engine is still starting. Once it serves, the
            // pending reconnect happens at once.
            if (!everOpened && deps.engineReady) {
              const pending = errorReconnectTimer;
              deps.engineReady().then((serving) => {
                if (serving === false || errorReconnectTimer !== pending || !current()) return;
                errorReconnectTimer = clear(errorReconnectTimer);
                get().connectWebSocket();
              }, () => undefined);
            }
          } else if (none) {
            set({ error: "Connection error occurred", isLoading: false, isConnected: false });
          } else {
            set({ error: null, message: null, isLoading: false, isConnected: false });
          }
        };
        ws.onclose = () => {
          if (!current()) return;
          flushTimer = clear(flushTimer);
          progressTimer = clear(progressTimer);
          watchdogTimer = clear(watchdogTimer);
          get().flushFrameBuffer();
          if (errorCount === 0 && empty()) {
            set({ message: "Connection closed", isLoading: false, loadingProgress: { loaded: 0, isStreaming: false }, isConnected: false });
          } else {
            set({ isConnected: false });
          }
          closeCount++;
          if (closeCount <= 10) {
            closeReconnectTimer = clear(closeReconnectTimer);
            closeReconnectTimer = setTimeout(() => {
              closeReconnectTimer = null;
              errorCount = 0;
              get().connectWebSocket();
            }, closeReconnectDelay(closeCount));
          }
        };
        set({ websocket: ws });
      },

      connectWebSocketOnce: () => {
        const ws = get().websocket;
        if (!ws || (ws.readyState !== OPEN && ws.readyState !== CONNECTING)) get().connectWebSocket();
        else releaseRequest();
      },

      startFromCache: async () => {
        // The socket's handshake runs beside the cache read (on a first start the browser's
        // database takes as long to create as the engine to answer).
        get().connectWebSocketOnce();
        requestHeld = true;
        let waiting: ReturnType<typeof setTimeout> | null = null;
        const late = new Promise<void>((resolve) => {
          waiting = setTimeout(resolve, CACHE_WAIT_MS);
        });
        await Promise.race([get().loadFromCache().catch(() => undefined), late]);
        clear(waiting);
        // Cached frames paint first: the view asks for the day once their picture is on screen.
        if (empty()) releaseRequest();
      },

      fetchTimeRange: (start, end, attempt = 0) => {
        const key = rangeKey(start, end);
        if (get().sentRequests.has(key)) return;
        const ws = get().websocket;
        if (ws && ws.readyState === OPEN) {
          mark("timeline:range-requested");
          ws.send(JSON.stringify({ start_time: start.toISOString(), end_time: end.toISOString(), order: "descending" }));
          set({ sentRequests: new Set([...get().sentRequests, key]) });
          watchdogTimer = clear(watchdogTimer);
          watchdogTimer = setTimeout(() => {
            watchdogTimer = null;
            if (get().frames.length > 0 && !get().pendingDateSwap) return;
            watchdogRetries++;
            const next = new Set(get().sentRequests);
            next.delete(key);
            set({ sentRequests: next, message: watchdogRetries > 2 ? "Loading history... server is warming up" : null });
            get().fetchTimeRange(start, end);
          }, watchdogDelay(watchdogRetries));
          return;
        }
        if (attempt < 5) {
          setTimeout(() => get().fetchTimeRange(start, end, attempt + 1), 500 * (attempt + 1));
        } else {
          set({ isLoading: false, message: "Connection lost — please try again" });
        }
      },

      fetchNextDayData: async (date) => {
        let day = date;
        if (!(await deps.hasFramesForDate(day))) day = addDays(day, -1);
        const start = startOfDay(day);
        const end = endOfDay(day);
        const key = rangeKey(start, end);
        const ws = get().websocket;
        if (get().sentRequests.has(key) || !ws || ws.readyState !== OPEN) return;
        ws.send(JSON.stringify({ start_time: start.toISOString(), end_time: end.toISOString(), order: "descending" }));
        set({ sentRequests: new Set([...get().sentRequests, key]) });
      },

      onWindowFocus: () => {
        const today = new Date(deps.now());
        const cur = get().currentDate;
        const kept = [...get().sentRequests].filter((k) => !isSameDay(startDayOfKey(k), today) && !isSameDay(startDayOfKey(k), cur));
        set({ sentRequests: new Set(kept), currentDate: today, pendingNavigation: null });
        const ws = get().websocket;
        if (ws && ws.readyState === OPEN) get().fetchTimeRange(startOfDay(today), endOfDay(today));
        else get().connectWebSocket();
      },

      disconnect: () => {
        generation++;
        for (const t of [flushTimer, progressTimer, watchdogTimer, errorReconnectTimer, closeReconnectTimer, cacheTimer]) clear(t);
        flushTimer = progressTimer = watchdogTimer = errorReconnectTimer = closeReconnectTimer = cacheTimer = null;
        get().websocket?.close(1000);
        set({ websocket: null, isConnected: false });
      },
    };
  });
}

function dedupe(frames: StreamedFrame[]): StreamedFrame[] {
  const seen = new Set<string>();
  return frames.filter((f) => (seen.has(f.timestamp) ? false : (seen.add(f.timestamp), true)));
}

// Appends a late transcription to every device of the frames from its time to a minute after,
// unless a device of that frame already holds the chunk (the engine gives a frame the audio that
// began in the minute before it: the caption strip dates an entry by the earliest frame carrying
// it). Changes the lists in place; true when any changed.
export function attachAudio(frames: StreamedFrame[], audio: AudioEntry, timestamp: string): boolean {
  const at = new Date(timestamp).getTime();
  if (Number.isNaN(at)) return false;
  let changed = false;
  for (const f of frames) {
    const after = new Date(f.timestamp).getTime() - at;
    if (after < 0 || after > AUDIO_MATCH_MS) continue;
    if (f.devices.some((d) => d.audio?.some((a) => a.audio_chunk_id === audio.audio_chunk_id))) continue;
    for (const d of f.devices) (d.audio ??= []).push(audio);
    changed = true;
  }
  return changed;
}
