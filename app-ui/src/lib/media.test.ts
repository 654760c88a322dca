import { describe, expect, it, vi } from "vitest";
import { awaitMedia, calibrateFps, canDecodeFile, ChunkUrlCache, frameMode, isVideoFile, MediaStall, seekTime, VIDEO_RETRY_MS } from "./media";

describe("frame mode", () => {
  const chunk = "/data/monitor_1.mp4";
  const base = { fromSearch: false, canDecode: true, failures: new Map<string, number>(), now: 100_000 };
  it.each([
    ["a snapshot", "/data/a.JPG", base, "snapshot"],
    ["a chunk", chunk, base, "video"],
    ["a chunk reached from search", chunk, { ...base, fromSearch: true }, "fallback"],
    ["a snapshot reached from search", "/data/a.png", { ...base, fromSearch: true }, "fallback"],
    ["a chunk without a decoder", chunk, { ...base, canDecode: false }, "fallback"],
    ["a chunk that failed 29 s ago", chunk, { ...base, failures: new Map([[chunk, 100_000 - VIDEO_RETRY_MS + 1000]]) }, "fallback"],
    ["a chunk that failed 30 s ago", chunk, { ...base, failures: new Map([[chunk, 100_000 - VIDEO_RETRY_MS]]) }, "video"],
    ["another chunk after a failure", "/data/other.mp4", { ...base, failures: new Map([[chunk, 100_000]]) }, "video"],
  ])("%s", (_name, file, o, mode) => {
    expect(frameMode(file, o)).toBe(mode);
  });

  it("the decoder question, which starts the web view's media framework, is asked for a chunk only, and once", () => {
    const canPlayType = vi.fn((type: string) => (type.includes("hvc1") ? "maybe" : ""));
    const createElement = vi.fn(() => ({ canPlayType }));
    vi.stubGlobal("document", { createElement });
    try {
      expect([canDecodeFile("/data/a.jpg"), canDecodeFile("/data/b.png")]).toEqual([false, false]);
      expect(createElement).not.toHaveBeenCalled();
      expect([canDecodeFile("/data/monitor_1.mp4"), canDecodeFile("/data/monitor_2.mp4")]).toEqual([true, true]);
      expect(createElement).toHaveBeenCalledTimes(1);
      expect(createElement).toHaveBeenCalledWith("video");
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it("only jpg, jpeg and png are snapshots", () => {
    expect([".jpg", ".jpeg", ".png", ".mp4", ".mkv", ""].map((e) => isVideoFile(`/x/f${e}`))).toEqual([false, false, false, true, true, true]);
  });
});

describe("frame rate calibration", () => {
  it("keeps a stored rate whose seek lands inside the video (half a second of slack)", () => {
    const memo = new Map<string, number>();
    expect(calibrateFps("a", 1, 10, 10, memo)).toBe(1);
    expect(memo.size).toBe(0);
  });

  it.each([
    // offset, duration -> the first of 0.2, 0.5, 1, 2 whose frame count covers the offset
    [1, 10, 0.2], [4, 10, 0.5], [9, 10, 1], [15, 10, 2], [25, 10, 2.6],
  ])("offset %d in %d s beyond the stored rate calibrates to %d fps and remembers it", (offset, duration, fps) => {
    const memo = new Map<string, number>();
    // A stored 0.01 fps would seek far past the end.
    expect(calibrateFps("f", 0.01, duration, offset, memo)).toBeCloseTo(fps);
    expect(memo.get("f")).toBeCloseTo(fps);
    expect(calibrateFps("f", 0.01, duration, 0, memo)).toBeCloseTo(fps);
  });

  it("has no rate without a usable duration, and seeks past the end land just before it", () => {
    expect(calibrateFps("g", 0, NaN, 3, new Map())).toBeNull();
    expect(calibrateFps("g", 0, Infinity, 3, new Map())).toBeNull();
    expect(seekTime(30, 1, 20)).toBeCloseTo(19.99);
    expect(seekTime(5, 1, 20)).toBe(5);
  });
});

describe("chunk object URLs", () => {
  const make = (limit = 2) => {
    const loads: string[] = [];
    const revoked: string[] = [];
    let failNext = false;
    const cache = new ChunkUrlCache(async (path) => {
      loads.push(path);
      if (failNext) {
        failNext = false;
        throw new Error("gone");
      }
      return `blob:${path}`;
    }, (url) => revoked.push(url), limit);
    return { cache, loads, revoked, fail: () => (failNext = true) };
  };

  it("loads a chunk once, and frees the least recently used beyond the limit", async () => {
    const { cache, loads, revoked } = make();
    expect(await cache.get("a")).toBe("blob:a");
    await Promise.all([cache.get("b"), cache.get("b")]);
    await cache.get("a"); // a is now newer than b
    await cache.get("c");
    await Promise.resolve();
    expect(loads).toEqual(["a", "b", "c"]);
    expect(revoked).toEqual(["blob:b"]);
    expect(await cache.get("a")).toBe("blob:a");
    expect(loads).toHaveLength(3);
  });

  it("a failed load is not kept: the next request tries again", async () => {
    const { cache, loads, fail } = make();
    fail();
    await expect(cache.get("a")).rejects.toThrow("gone");
    expect(await cache.get("a")).toBe("blob:a");
    expect(loads).toEqual(["a", "a"]);
  });
});

describe("waiting for the video element", () => {
  type Handler = (() => void) | null;
  const element = () => ({ onloadeddata: null as Handler, onseeked: null as Handler, onerror: null as Handler });

  it("ends with the event, with the error, or as a stall, and leaves no handler behind", async () => {
    vi.useFakeTimers();
    try {
      const loaded = element();
      const load = awaitMedia(loaded, "loadeddata", 1000);
      loaded.onloadeddata?.();
      await expect(load).resolves.toBeUndefined();

      const broken = element();
      const seek = awaitMedia(broken, "seeked", 1000);
      broken.onerror?.();
      await expect(seek).rejects.toThrow("video load failed");

      const silent = element();
      const stalled = awaitMedia(silent, "loadeddata", 1000);
      const outcome = stalled.catch((e: unknown) => e);
      vi.advanceTimersByTime(999);
      silent.onseeked?.(); // not the event waited for
      vi.advanceTimersByTime(1);
      expect(await outcome).toBeInstanceOf(MediaStall);

      for (const el of [loaded, broken, silent]) expect([el.onloadeddata, el.onseeked, el.onerror]).toEqual([null, null, null]);

      // A seek started while another still waits takes the element over: the first one's stall
      // must not take away the second one's handlers.
      const scrubbed = element();
      const first = awaitMedia(scrubbed, "seeked", 1000).catch((e: unknown) => e);
      vi.advanceTimersByTime(500);
      const second = awaitMedia(scrubbed, "seeked", 1000);
      vi.advanceTimersByTime(500);
      expect(await first).toBeInstanceOf(MediaStall);
      expect(scrubbed.onseeked).not.toBeNull();
      scrubbed.onseeked?.();
      await expect(second).resolves.toBeUndefined();
      expect([scrubbed.onseeked, scrubbed.onerror]).toEqual([null, null]);
    } finally {
      vi.useRealTimers();
    }
  });
});
