// The page's one frame store, on the real socket and IndexedDB cache.
import { useStore } from "zustand";
import { engineServing, engineWsUrl } from "../lib/engine";
import { createFrameStore, type FrameStoreState, type SocketLike } from "./frame-store";
import { hasFramesForDate } from "./probes";
import { opensOnTimeline, warmFirstPicture, warmStreamedPicture } from "./first-picture";
import { indexedDbCache } from "./timeline-cache";

// Also emptied by a range deletion, so the deleted frames do not return after the reload.
export const timelineCache = indexedDbCache();
warmFirstPicture(timelineCache.firstRead());

export const timelineStore = createFrameStore({
  openSocket: () => new WebSocket(engineWsUrl("/stream/frames")) as unknown as SocketLike,
  cache: timelineCache,
  hasFramesForDate: (d) => hasFramesForDate(d),
  now: Date.now,
  onFirstFrames: warmStreamedPicture,
  engineReady: engineServing,
});

// A page that opens on the timeline has today's cached frames in the store while it mounts, so
// that the view's first render can show the newest of them. Without any, the stream opens while
// the page mounts: its first batch (and that frame's picture) is then on hand by the view's first
// render instead of being asked for once the view has mounted and the page has been painted.
if (typeof window !== "undefined" && opensOnTimeline(new URL(window.location.href))) {
  timelineStore.getState().startFromCache().catch(() => undefined);
}

export function useTimelineStore<T>(selector: (s: FrameStoreState) => T): T {
  return useStore(timelineStore, selector);
}
