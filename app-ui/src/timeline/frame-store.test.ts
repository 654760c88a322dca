import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CACHE_WAIT_MS, closeReconnectDelay, createFrameStore, watchdogDelay, type FrameCache, type SocketLike } from "./frame-store";
import { firstPictureUrl, opensOnTimeline } from "./first-picture";
import type { StreamedFrame } from "./types";

class FakeSocket implements SocketLike {
  readyState = 0;
  sent: string[] = [];
  onopen: ((e: unknown) => void) | null = null;
  onmessage: ((e: { data: unknown }) => void) | null = null;
  onerror: ((e: unknown) => void) | null = null;
  onclose: ((e: { code?: number }) => void) | null = null;
  send(text: string) {
    this.sent.push(text);
  }
  close() {
    this.readyState = 3;
  }
  open() {
    this.readyState = 1;
    this.onopen?.({});
  }
  message(data: unknown) {
    this.onmessage?.({ data: typeof data === "string" && data.startsWith("{") ? data : JSON.stringify(data) });
  }
}

const frame = (timestamp: string, id = 1, audio: StreamedFrame["devices"][0]["audio"] = []): StreamedFrame => ({
  timestamp,
  devices: [{ device_id: "monitor_1", frame_id: id, metadata: { app_name: "Code" }, audio }],
});

const NOW = new Date("2026-03-04T15:00:00");

function setup(cached: Awaited<ReturnType<FrameCache["load"]>> = null) {
  const sockets: FakeSocket[] = [];
  const saved: StreamedFrame[][] = [];
  const firstFrames: number[][] = [];
  const store = createFrameStore({
    onFirstFrames: (frames) => void firstFrames.push(frames.map((f) => f.devices[0].frame_id)),
    openSocket: () => {
      const s = new FakeSocket();
      sockets.push(s);
      return s;
    },
    cache: { save: async (f) => void saved.push(f), load: async () => cached },
    hasFramesForDate: async () => true,
    now: () => Date.now(),
  });
  return { store, sockets, saved, firstFrames };
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(NOW);
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("merging", () => {
  it("keeps a frame that arrives in a batch and again live only once, newest first, and caches after quiet", async () => {
    const { store, sockets, saved } = setup();
    store.getState().connectWebSocket();
    sockets[0].open();
    sockets[0].message([frame("2026-03-04T10:00:00.000Z", 1), frame("2026-03-04T12:00:00.000Z", 2)]);
    sockets[0].message(JSON.stringify(frame("2026-03-04T12:00:00.000Z", 2)));
    expect(store.getState().frames).toHaveLength(0);
    vi.advanceTimersByTime(0);
    expect(store.getState().frames.map((f) => f.devices[0].frame_id)).toEqual([2, 1]);
    expect(store.getState().isLoading).toBe(false);
    vi.advanceTimersByTime(2000);
    expect(saved.at(-1)).toHaveLength(2);
  });

  it("merges at most every 500 ms: the first arrival at once, the next one 500 ms after it", () => {
    const { store, sockets } = setup();
    store.getState().connectWebSocket();
    sockets[0].open();
    sockets[0].message([frame("2026-03-04T10:00:00.000Z", 1)]);
    vi.advanceTimersByTime(0);
    expect(store.getState().frames).toHaveLength(1);
    vi.advanceTimersByTime(100);
    sockets[0].message([frame("2026-03-04T10:00:02.000Z", 2)]);
    vi.advanceTimersByTime(399);
    expect(store.getState().frames).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(store.getState().frames).toHaveLength(2);
  });

  it("hands the first batch into an empty timeline over as it arrives, before the merge, and no later one", () => {
    const { store, sockets, firstFrames } = setup();
    store.getState().connectWebSocket();
    sockets[0].open();
    sockets[0].message([frame("2026-03-04T10:00:00.000Z", 1), frame("2026-03-04T12:00:00.000Z", 2)]);
    expect(firstFrames).toEqual([[1, 2]]);
    expect(store.getState().frames).toHaveLength(0);
    // Still buffered: a second batch before the merge is not a first one.
    sockets[0].message([frame("2026-03-04T09:00:00.000Z", 3)]);
    vi.advanceTimersByTime(600);
    sockets[0].message([frame("2026-03-04T08:00:00.000Z", 4)]);
    expect(firstFrames).toEqual([[1, 2]]);
    // A day switch empties the frames but opens on the asked-for frame, not the newest.
    store.getState().clearFramesForNavigation();
    sockets[0].message([frame("2026-03-03T10:00:00.000Z", 5)]);
    expect(firstFrames).toEqual([[1, 2]]);
  });

  it("hands nothing over for frames the cache already put on screen", async () => {
    const { store, sockets, firstFrames } = setup({ frames: [frame("2026-03-04T10:00:00.000Z", 1)], date: NOW.toISOString(), timestamp: 0 });
    await store.getState().loadFromCache();
    expect(store.getState().frames).toHaveLength(1);
    store.getState().connectWebSocket();
    sockets[0].open();
    sockets[0].message([frame("2026-03-04T11:00:00.000Z", 2)]);
    expect(firstFrames).toEqual([]);
  });

  it("a new live frame counts as one new frame and moves lastFlushTimestamp", () => {
    const { store, sockets } = setup();
    store.getState().connectWebSocket();
    sockets[0].open();
    sockets[0].message([frame("2026-03-04T10:00:00.000Z", 1)]);
    vi.advanceTimersByTime(500);
    const before = store.getState().lastFlushTimestamp;
    vi.advanceTimersByTime(1000);
    sockets[0].message(JSON.stringify(frame("2026-03-04T10:00:02.000Z", 2)));
    vi.advanceTimersByTime(500);
    expect(store.getState().newFramesCount).toBe(1);
    expect(store.getState().lastFlushTimestamp).toBeGreaterThan(before);
  });

  it("after a day change the old frames stay until the new day's first batch replaces them entirely", () => {
    const { store, sockets } = setup();
    store.getState().connectWebSocket();
    sockets[0].open();
    sockets[0].message([frame("2026-03-04T10:00:00.000Z", 1)]);
    vi.advanceTimersByTime(500);
    store.getState().clearFramesForNavigation();
    expect(store.getState().frames).toHaveLength(1);
    sockets[0].message([frame("2026-03-02T10:00:00.000Z", 7), frame("2026-03-02T11:00:00.000Z", 8)]);
    vi.advanceTimersByTime(500);
    expect(store.getState().frames.map((f) => f.devices[0].frame_id)).toEqual([8, 7]);
    expect(store.getState().pendingDateSwap).toBe(false);
  });

  it("an audio update joins every device of the frames in the minute after it, and a known chunk changes nothing", () => {
    const { store, sockets } = setup();
    store.getState().connectWebSocket();
    sockets[0].open();
    const known = { audio_chunk_id: 5, transcription: "hi", device_name: "mic", is_input: true, audio_file_path: "/a", duration_secs: 1 };
    sockets[0].message([frame("2026-03-04T10:00:00.000Z", 1), frame("2026-03-04T10:00:50.000Z", 2, [known]),
      frame("2026-03-04T10:05:00.000Z", 3)]);
    vi.advanceTimersByTime(500);
    const stamp = store.getState().lastFlushTimestamp;
    vi.advanceTimersByTime(100);
    sockets[0].message(JSON.stringify({ type: "audio_update", timestamp: "2026-03-04T10:00:30.000Z", audio: { ...known, audio_chunk_id: 9 } }));
    const audio = store.getState().frames.map((f) => f.devices[0].audio.map((a) => a.audio_chunk_id));
    expect(audio).toEqual([[], [5, 9], []]);
    expect(store.getState().lastFlushTimestamp).toBeGreaterThan(stamp);
    const again = store.getState().lastFlushTimestamp;
    vi.advanceTimersByTime(100);
    sockets[0].message(JSON.stringify({ type: "audio_update", timestamp: "2026-03-04T10:00:30.000Z", audio: { ...known, audio_chunk_id: 9 } }));
    expect(store.getState().frames.map((f) => f.devices[0].audio.length)).toEqual([0, 2, 0]);
    expect(store.getState().lastFlushTimestamp).toBe(again);
  });

  it("a server error shows only while nothing is loaded; a keep-alive with nothing says it is waiting", () => {
    const { store, sockets } = setup();
    store.getState().connectWebSocket();
    sockets[0].open();
    sockets[0].message("keep-alive-text");
    expect(store.getState().message).toBe("waiting for data...");
    sockets[0].message(JSON.stringify({ error: "db locked" }));
    expect(store.getState().error).toBe("db locked");
    sockets[0].onmessage?.({ data: "{not json" });
    expect(store.getState().error).toBe("Failed to parse server response");
  });
});

describe("cache", () => {
  it("a cache from yesterday is not shown", async () => {
    const { store } = setup({ frames: [frame("2026-03-03T10:00:00.000Z")], date: "2026-03-03T08:00:00.000Z", timestamp: 0 });
    await store.getState().loadFromCache();
    expect(store.getState().frames).toHaveLength(0);
    expect(store.getState().isLoading).toBe(true);
  });

  it("today's cache paints at once", async () => {
    const { store } = setup({ frames: [frame("2026-03-04T10:00:00.000Z")], date: NOW.toISOString(), timestamp: 0 });
    await store.getState().loadFromCache();
    expect(store.getState().frames).toHaveLength(1);
    expect(store.getState().hasCachedData).toBe(true);
  });

  it("the page's early load and the view's share one read, and a store with frames reads nothing", async () => {
    const load = vi.fn(async () => ({ frames: [frame("2026-03-04T10:00:00.000Z")], date: NOW.toISOString(), timestamp: 0 }));
    const shared = createFrameStore({ openSocket: () => new FakeSocket(), cache: { save: async () => {}, load },
      hasFramesForDate: async () => true, now: () => Date.now() });
    await Promise.all([shared.getState().loadFromCache(), shared.getState().loadFromCache()]);
    await shared.getState().loadFromCache();
    expect(load).toHaveBeenCalledTimes(1);
    expect(shared.getState().frames).toHaveLength(1);
  });
});

describe("the page's start on the timeline", () => {
  it.each([
    ["no cache", null, 1],
    ["a cache of yesterday", { frames: [frame("2026-03-03T10:00:00.000Z")], date: "2026-03-03T08:00:00.000Z", timestamp: 0 }, 1],
    ["today's cache, whose picture paints first", { frames: [frame("2026-03-04T10:00:00.000Z")], date: NOW.toISOString(), timestamp: 0 }, 0],
  ])("with %s opens the stream at once and asks for the day %i times before the view connects", async (_name, cached, asks) => {
    const { store, sockets } = setup(cached);
    const started = store.getState().startFromCache();
    expect(sockets).toHaveLength(1);
    // The socket opens while the cache is still being read: nothing is asked before it answers.
    sockets[0].open();
    expect(sockets[0].sent).toHaveLength(0);
    await started;
    expect(sockets[0].sent).toHaveLength(asks);
    // The view's connect, once the cached picture is on screen, asks then (once in all).
    store.getState().connectWebSocketOnce();
    expect(sockets).toHaveLength(1);
    expect(sockets[0].sent).toHaveLength(1);
  });

  it("a cache that does not answer in time no longer holds the request back", async () => {
    const sockets: FakeSocket[] = [];
    const store = createFrameStore({ openSocket: () => { const s = new FakeSocket(); sockets.push(s); return s; },
      cache: { save: async () => {}, load: () => new Promise(() => {}) }, hasFramesForDate: async () => true, now: () => Date.now() });
    const started = store.getState().startFromCache();
    sockets[0].open();
    await vi.advanceTimersByTimeAsync(CACHE_WAIT_MS - 1);
    expect(sockets[0].sent).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    await started;
    expect(sockets[0].sent).toHaveLength(1);
  });

  it("the view's own connect keeps the stream the page opened, and opens one again once it closed", async () => {
    const { store, sockets } = setup();
    await store.getState().startFromCache();
    store.getState().connectWebSocketOnce();
    sockets[0].open();
    store.getState().connectWebSocketOnce();
    expect(sockets).toHaveLength(1);
    vi.advanceTimersByTime(100);
    expect(sockets[0].sent).toHaveLength(1);
    sockets[0].close();
    store.getState().connectWebSocketOnce();
    expect(sockets).toHaveLength(2);
  });
});

describe("requests and reconnects", () => {
  it("asks for today as soon as the stream opens", () => {
    const { store, sockets } = setup();
    store.getState().connectWebSocket();
    sockets[0].open();
    const day = { start: new Date("2026-03-04T00:00:00"), end: new Date("2026-03-04T23:59:59.999") };
    expect(sockets[0].sent.map((s) => JSON.parse(s))).toEqual([
      { start_time: day.start.toISOString(), end_time: day.end.toISOString(), order: "descending" },
    ]);
  });

  it("a stream tried before the engine serves says connecting, and opens again as soon as it serves", async () => {
    let serve: (v: boolean) => void = () => {};
    const ready = new Promise<boolean>((resolve) => (serve = resolve));
    const sockets: FakeSocket[] = [];
    const store = createFrameStore({
      openSocket: () => {
        const s = new FakeSocket();
        sockets.push(s);
        return s;
      },
      cache: { save: async () => undefined, load: async () => null },
      hasFramesForDate: async () => true,
      now: () => Date.now(),
      engineReady: () => ready,
    });
    store.getState().connectWebSocket();
    sockets[0].onerror?.({});
    sockets[0].onclose?.({});
    expect(store.getState().message).toBe("connecting to glimmerbox...");
    expect(store.getState().error).toBeNull();
    expect(store.getState().isLoading).toBe(true);
    await vi.advanceTimersByTimeAsync(300);
    expect(sockets).toHaveLength(1);
    serve(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(sockets).toHaveLength(2);
    sockets[1].open();
    sockets[1].message([frame("2026-03-04T10:00:00.000Z", 7)]);
    await vi.advanceTimersByTimeAsync(0);
    expect(store.getState().frames.map((f) => f.devices[0].frame_id)).toEqual([7]);
    // The back-off timers of the failed try open no further socket.
    await vi.advanceTimersByTimeAsync(5000);
    expect(sockets).toHaveLength(2);
  });

  it("asks for today once per connection, and again after a reconnect", () => {
    const { store, sockets } = setup();
    store.getState().connectWebSocket();
    sockets[0].open();
    vi.advanceTimersByTime(100);
    const day = { start: new Date("2026-03-04T00:00:00"), end: new Date("2026-03-04T23:59:59.999") };
    store.getState().fetchTimeRange(day.start, day.end);
    expect(sockets[0].sent.map((s) => JSON.parse(s))).toEqual([
      { start_time: day.start.toISOString(), end_time: day.end.toISOString(), order: "descending" },
    ]);
    store.getState().connectWebSocket();
    sockets[1].open();
    vi.advanceTimersByTime(100);
    expect(sockets[1].sent).toHaveLength(1);
  });

  it("handlers of a replaced socket do nothing", () => {
    const { store, sockets } = setup();
    store.getState().connectWebSocket();
    store.getState().connectWebSocket();
    sockets[0].message([frame("2026-03-04T10:00:00.000Z")]);
    vi.advanceTimersByTime(500);
    expect(store.getState().frames).toHaveLength(0);
  });

  it("an unanswered request is asked again after the watchdog, with the warming-up note from the third retry", () => {
    const { store, sockets } = setup();
    store.getState().connectWebSocket();
    sockets[0].open();
    vi.advanceTimersByTime(100);
    for (const wait of [5000, 10000, 20000]) vi.advanceTimersByTime(wait);
    expect(sockets[0].sent).toHaveLength(4);
    expect(store.getState().message).toBe("Loading history... server is warming up");
  });

  it("with the engine down, errors say connecting until the fifth, which shows the connection error", () => {
    const { store, sockets } = setup();
    store.getState().connectWebSocket();
    for (let i = 1; i <= 5; i++) {
      sockets[sockets.length - 1].onerror?.({});
      if (i < 5) {
        expect(store.getState().message).toBe("connecting to glimmerbox...");
        expect(store.getState().error).toBeNull();
        vi.advanceTimersByTime(2000);
      }
    }
    expect(store.getState().error).toBe("Connection error occurred");
    expect(store.getState().isLoading).toBe(false);
  });

  it.each([
    [1, 2000], [2, 3000], [3, 4500], [10, 30000],
  ])("reconnect %i after a close waits %i ms", (n, ms) => {
    expect(closeReconnectDelay(n)).toBe(ms);
  });

  it.each([[0, 5000], [1, 10000], [3, 40000], [4, 60000], [9, 60000]])("watchdog after %i retries: %i ms", (n, ms) => {
    expect(watchdogDelay(n)).toBe(ms);
  });

  it("a close reconnects after the back-off and stops after ten closes without an open", () => {
    const { store, sockets } = setup();
    store.getState().connectWebSocket();
    for (let i = 1; i <= 11; i++) {
      sockets[sockets.length - 1].onclose?.({ code: 1006 });
      vi.advanceTimersByTime(30_000);
    }
    expect(sockets).toHaveLength(11);
  });
  it("holds a streamed frame's screen text only as far as the selection's sample reads, in batches and live", async () => {
    const { selectionContext } = await import("./selection-actions");
    const { store, sockets } = setup();
    store.getState().connectWebSocket();
    sockets[0].open();
    const text = (n: number) => `${"word ".repeat(2000)}#${n}`;
    const withText = (ts: string, id: number) => {
      const f = frame(ts, id);
      f.devices[0].metadata = { app_name: "Code", window_name: "w", ocr_text: text(id) };
      return f;
    };
    sockets[0].message([withText("2026-03-04T10:00:00.000Z", 1), withText("2026-03-04T10:00:05.000Z", 2)]);
    vi.advanceTimersByTime(500);
    sockets[0].message(JSON.stringify(withText("2026-03-04T10:00:10.000Z", 3)));
    vi.advanceTimersByTime(500);
    const held = store.getState().frames;
    expect(held.map((f) => f.devices[0].metadata.ocr_text?.length)).toEqual([200, 200, 200]);
    expect(held[0].devices[0].metadata).toEqual({ app_name: "Code", window_name: "w", ocr_text: text(3).slice(0, 200) });
    const range = { start: new Date("2026-03-04T10:00:00.000Z"), end: new Date("2026-03-04T10:00:10.000Z"), frameIds: [] };
    expect(selectionContext(held, range, () => "t")).toContain(`Screen text samples:\n${text(3).slice(0, 200)}`);
  });
});

describe("cached form of a frame", () => {
  it("drops only the OCR text", async () => {
    const { cachedForm } = await import("./timeline-cache");
    const frame = { timestamp: "2026-03-04T10:00:00Z", devices: [{ device_id: "m", frame_id: 7, offset_index: 3, fps: 1, audio: [],
      metadata: { file_path: "/d/a.mp4", app_name: "Code", window_name: "w", browser_url: "https://x", ocr_text: "long text" } }] };
    const cached = cachedForm(frame);
    expect(cached.devices[0].metadata).toEqual({ file_path: "/d/a.mp4", app_name: "Code", window_name: "w", browser_url: "https://x" });
    expect({ ...cached.devices[0], metadata: undefined }).toEqual({ ...frame.devices[0], metadata: undefined });
    expect(frame.devices[0].metadata.ocr_text).toBe("long text");
  });
});

describe("the first picture fetched while the page mounts", () => {
  const now = new Date(2026, 2, 4, 15, 0).getTime();
  const at = (h: number, id: number, file: string): StreamedFrame => ({
    timestamp: new Date(2026, 2, 4, h).toISOString(),
    devices: [{ device_id: "monitor_1", frame_id: id, metadata: { file_path: file }, audio: [] }],
  });
  const today = new Date(2026, 2, 4).toISOString();

  it.each([
    ["the newest cached frame's snapshot, wherever it lies in the list", [at(9, 1, "/d/a.jpg"), at(14, 2, "/d/b.jpg"), at(11, 3, "/d/c.jpg")],
      today, false, "media://localhost/d/b.jpg"],
    ["the engine's picture of a video frame the page cannot decode", [at(14, 7, "/d/chunk.mp4")], today, false,
      "http://localhost:3030/frames/7"],
    ["nothing for a video frame that plays from its chunk", [at(14, 7, "/d/chunk.mp4")], today, true, null],
    ["nothing for yesterday's cache, which the timeline does not show", [at(14, 2, "/d/b.jpg")],
      new Date(2026, 2, 3).toISOString(), false, null],
    ["nothing for an empty cache", [], today, false, null],
  ])("%s", (_name, frames, date, canDecode, want) => {
    let asked = 0;
    const decoder = () => (asked++, canDecode as boolean);
    expect(firstPictureUrl({ frames: frames as StreamedFrame[], date: date as string, timestamp: 0 }, now, decoder)).toBe(want);
    // Asking starts the web view's media framework: only for a video frame.
    const newest = (frames as StreamedFrame[]).reduce<StreamedFrame | null>((a, f) => (!a || f.timestamp > a.timestamp ? f : a), null);
    if (!newest?.devices[0].metadata?.file_path?.endsWith(".mp4")) expect(asked).toBe(0);
  });

  it.each([
    ["app://localhost/", true], ["app://localhost/index.html", true], ["http://127.0.0.1:5/home", false],
    ["http://127.0.0.1:5/home?section=timeline", true], ["http://127.0.0.1:5/home.html?section=pipes", false],
    ["http://127.0.0.1:5/search", false],
  ])("%s opens on the timeline: %s", (url, want) => {
    expect(opensOnTimeline(new URL(url))).toBe(want);
  });
});
