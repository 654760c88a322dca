import { engineUrl } from "./engine";

declare global {
  interface Window {
    // Set by a test harness that stands in for the shell and serves the media files over
    // loopback http; only such a base is taken.
    __GLIMMERBOX_MEDIA_BASE__?: string;
  }
}

function mediaBase(): string {
  const b = typeof window !== "undefined" ? window.__GLIMMERBOX_MEDIA_BASE__ : undefined;
  return typeof b === "string" && /^http:\/\/(127\.0\.0\.1|localhost):\d+(\/[\w-]+)*$/.test(b) ? b : "media://localhost";
}

// URL under which the shell serves a local media file (a snapshot or a video chunk) to pages.
export function mediaUrl(path: string): string {
  return `${mediaBase()}${path.split("/").map(encodeURIComponent).join("/")}`;
}

// Snapshots are pictures; every other recorded file is a video chunk.
export function isVideoFile(path: string | undefined): boolean {
  return !!path && !/\.(jpe?g|png)$/i.test(path);
}

export const VIDEO_RETRY_MS = 30_000;

// The picture of a frame that is not shown from its video: the snapshot itself, or the engine's
// rendering of the frame. The first picture fetched while the page mounts must be this same
// address, or the viewer loads it again.
export function pictureUrl(mode: FrameMode, file: string, id: string): string {
  return mode === "snapshot" ? mediaUrl(file) : engineUrl(`/frames/${id}`);
}

export type FrameMode = "video" | "snapshot" | "fallback";

// How the viewer shows a frame of `file`: a snapshot picture directly; a video chunk by seeking
// it, unless the frame came from a search result, the web view has no decoder for the chunks,
// or seeking this file failed less than 30 s ago; then the engine's rendered frame image.
export function frameMode(
  file: string,
  o: { fromSearch: boolean; canDecode: boolean; failures: Map<string, number>; now: number },
): FrameMode {
  if (o.fromSearch) return "fallback";
  if (!isVideoFile(file)) return "snapshot";
  if (!o.canDecode) return "fallback";
  const failedAt = o.failures.get(file);
  return failedAt !== undefined && o.now - failedAt < VIDEO_RETRY_MS ? "fallback" : "video";
}

// Video chunks reach the video element as object URLs of their bytes, fetched through the
// media scheme. WebKitGTK's player streams only http(s), file and blob sources: it refuses a
// custom scheme outright (MEDIA_ERR_SRC_NOT_SUPPORTED) and GStreamer has no source for one, while
// fetch() reads the scheme like any other. The newest few chunks stay loaded, so that frames of
// the current chunk only seek and a neighbouring chunk is ready when the user scrolls onto it.
export class ChunkUrlCache {
  private readonly urls = new Map<string, Promise<string>>();
  constructor(
    private readonly load: (path: string) => Promise<string>,
    private readonly revoke: (url: string) => void,
    private readonly limit = 4,
  ) {}

  // The object URL of `path`, loading it once; a failed load is forgotten so a later call retries.
  get(path: string): Promise<string> {
    const hit = this.urls.get(path);
    if (hit) {
      this.urls.delete(path);
      this.urls.set(path, hit);
      return hit;
    }
    const loading = this.load(path);
    this.urls.set(path, loading);
    loading.catch(() => {
      if (this.urls.get(path) === loading) this.urls.delete(path);
    });
    while (this.urls.size > this.limit) {
      const [oldest, url] = this.urls.entries().next().value as [string, Promise<string>];
      this.urls.delete(oldest);
      url.then((u) => this.revoke(u), () => undefined);
    }
    return loading;
  }
}

export const chunkUrls = new ChunkUrlCache(
  async (path) => {
    const res = await fetch(mediaUrl(path));
    if (!res.ok) throw new Error(`failed to load ${path}: ${res.status}`);
    return URL.createObjectURL(await res.blob());
  },
  (url) => URL.revokeObjectURL(url),
);

// The recording engine writes its chunks as H.265 in MP4. A web view without a decoder for it
// (headless chromium has none, for one) would only fail each load, so it is not asked to.
let hevc: boolean | null = null;
export function canDecodeChunks(): boolean {
  if (hevc === null) {
    const v = typeof document !== "undefined" ? document.createElement("video") : null;
    hevc = !!v && ["video/mp4; codecs=\"hvc1.1.6.L93.B0\"", "video/mp4; codecs=\"hev1.1.6.L93.B0\""].some((t) => v.canPlayType(t) !== "");
  }
  return hevc;
}

// The decoder question starts the web view's media framework, which can hold the page for a
// second or more (longer while it first builds its plugin registry): it is asked only for a
// file that is a video chunk, never on the way to a snapshot's picture.
export function canDecodeFile(file: string): boolean {
  return isVideoFile(file) && canDecodeChunks();
}

// Frame URLs open only when they are http or https.
export function isWebUrl(url: string): boolean {
  try {
    const u = new URL(url);
    return u.protocol === "http:" || u.protocol === "https:";
  } catch {
    return false;
  }
}

// Frame rate used to seek a frame of a video file. A calibrated value for the file wins; a
// stored rate is kept when its seek lands inside the video (half a second of slack); otherwise
// the first of 0.2, 0.5, 1 and 2 fps whose frame count covers the offset is remembered for the
// file. No usable duration gives no rate.
export function calibrateFps(
  file: string,
  storedFps: number,
  duration: number,
  offset: number,
  calibrated: Map<string, number>,
): number | null {
  const known = calibrated.get(file);
  if (known !== undefined) return known;
  if (storedFps > 0) {
    if (offset / storedFps <= duration + 0.5) return storedFps;
    console.warn(`impossible seek: offset ${offset} at ${storedFps} fps beyond ${duration}s`);
  }
  if (!(duration > 0) || !Number.isFinite(duration)) return null;
  const fit = [0.2, 0.5, 1, 2].find((f) => offset < Math.floor(duration * f));
  const fps = fit ?? (offset + 1) / duration;
  calibrated.set(file, fps);
  return fps;
}

// WebKit's player can stall on a busy machine: a load or a seek that neither completes nor
// reports an error. Such a wait ends as a MediaStall after `ms`, so the caller can try again or
// show the frame another way instead of waiting for ever.
export class MediaStall extends Error {}
export const MEDIA_STALL_MS = 8_000;

type MediaEvents = { onloadeddata: unknown; onseeked: unknown; onerror: unknown };
// A later wait on the same element replaces this one's handlers; this one then ends only by its
// timer, and leaves the later wait's handlers in place.
export function awaitMedia(el: MediaEvents, event: "loadeddata" | "seeked", ms = MEDIA_STALL_MS): Promise<void> {
  return new Promise<void>((resolve, reject) => {
    const key = `on${event}` as const;
    const end = (outcome: () => void) => {
      clearTimeout(timer);
      if (el[key] === onEvent) el[key] = null;
      if (el.onerror === onError) el.onerror = null;
      outcome();
    };
    const onEvent = () => end(resolve);
    const onError = () => end(() => reject(new Error("video load failed")));
    const timer = setTimeout(() => end(() => reject(new MediaStall(`video ${event} stalled for ${ms} ms`))), ms);
    el[key] = onEvent;
    el.onerror = onError;
  });
}

// Seek time of a frame: past the end becomes just before it.
export function seekTime(offset: number, fps: number, duration: number): number {
  const t = offset / fps;
  return t > duration ? duration - 0.01 : t;
}
