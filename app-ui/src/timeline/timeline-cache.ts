// The newest 200 frames of the day in the browser's IndexedDB, so that an opened timeline
// paints before the engine answers.
import { clear, createStore, get, set } from "idb-keyval";
import type { FrameCache } from "./frame-store";
import type { StreamedFrame } from "./types";

export const CACHE_LIMIT = 200;

export function indexedDbCache(): FrameCache & { clear(): Promise<void> } {
  const store = createStore("glimmerbox", "timeline_cache");
  return {
    async save(frames: StreamedFrame[], date: Date) {
      try {
        await set("cached_frames", frames.slice(0, CACHE_LIMIT), store);
        await set("cached_date", date.toISOString(), store);
        await set("cache_timestamp", Date.now(), store);
      } catch (e) {
        console.error("Failed to save frames to cache:", e);
      }
    },
    async load() {
      try {
        const frames = (await get("cached_frames", store)) as StreamedFrame[] | undefined;
        const date = (await get("cached_date", store)) as string | undefined;
        if (!frames?.length || !date) return null;
        return { frames, date, timestamp: ((await get("cache_timestamp", store)) as number | undefined) ?? 0 };
      } catch (e) {
        console.error("Failed to load frames from cache:", e);
        return null;
      }
    },
    async clear() {
      try {
        await clear(store);
      } catch (e) {
        console.error("Failed to clear timeline cache:", e);
      }
    },
  };
}
