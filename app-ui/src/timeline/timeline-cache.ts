// The newest 200 frames of the day in the browser's IndexedDB, so that an opened timeline
// paints before the engine answers. Each read or write is one transaction over the three keys
// (IndexedDB answers each request from another process, and the frames and their date must
// change together). The first read starts as soon as the page's scripts run, not when the
// timeline mounts after the settings have loaded.
import { clear, createStore, getMany, setMany } from "idb-keyval";
import type { FrameCache } from "./frame-store";
import type { StreamedFrame } from "./types";

export const CACHE_LIMIT = 200;

// A frame as cached: without its OCR text, which the timeline never reads from the frame (the
// viewer asks the engine for a frame's text) and which is most of a frame's size.
export function cachedForm(f: StreamedFrame): StreamedFrame {
  return { ...f, devices: f.devices.map((d) => {
    const { ocr_text: _dropped, ...metadata } = d.metadata ?? {};
    return { ...d, metadata };
  }) };
}

export function indexedDbCache(): FrameCache & { clear(): Promise<void>; firstRead(): ReturnType<FrameCache["load"]> | null } {
  const store = createStore("glimmerbox", "timeline_cache");
  const read = async () => {
    try {
      const [frames, date, timestamp] = (await getMany(["cached_frames", "cached_date", "cache_timestamp"], store)) as [
        StreamedFrame[] | undefined, string | undefined, number | undefined];
      if (!frames?.length || !date) return null;
      return { frames, date, timestamp: timestamp ?? 0 };
    } catch (e) {
      console.error("Failed to load frames from cache:", e);
      return null;
    }
  };
  let early: ReturnType<typeof read> | null = typeof indexedDB !== "undefined" ? read() : null;
  return {
    async save(frames: StreamedFrame[], date: Date) {
      early = null;
      try {
        await setMany([["cached_frames", frames.slice(0, CACHE_LIMIT).map(cachedForm)], ["cached_date", date.toISOString()],
          ["cache_timestamp", Date.now()]], store);
      } catch (e) {
        console.error("Failed to save frames to cache:", e);
      }
    },
    // The read started with the page, without taking it from load(); null once taken.
    firstRead() {
      return early;
    },
    load() {
      const r = early ?? read();
      early = null;
      return r;
    },
    async clear() {
      early = null;
      try {
        await clear(store);
      } catch (e) {
        console.error("Failed to clear timeline cache:", e);
      }
    },
  };
}
