// The page's one frame store, on the real socket and IndexedDB cache.
import { useStore } from "zustand";
import { engineWsUrl } from "../lib/engine";
import { createFrameStore, type FrameStoreState, type SocketLike } from "./frame-store";
import { hasFramesForDate } from "./probes";
import { indexedDbCache } from "./timeline-cache";

export const timelineStore = createFrameStore({
  openSocket: () => new WebSocket(engineWsUrl("/stream/frames")) as unknown as SocketLike,
  cache: indexedDbCache(),
  hasFramesForDate: (d) => hasFramesForDate(d),
  now: Date.now,
});

export function useTimelineStore<T>(selector: (s: FrameStoreState) => T): T {
  return useStore(timelineStore, selector);
}
