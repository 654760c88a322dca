// The picture the timeline will open on, fetched while the page is still mounting. An opened
// timeline shows the newest frame of today's cache first; its picture would otherwise be asked
// for only after the settings, the language table and the view have mounted. A picture loaded
// once in a document is reused for the same address by every later image load of that document,
// so the viewer's own load then completes at once.
import { canDecodeChunks, frameMode, isVideoFile, pictureUrl } from "../lib/media";
import { isSameDay } from "./dates";
import type { FrameCache } from "./frame-store";
import { frameId, type StreamedFrame } from "./types";

type Cached = Awaited<ReturnType<FrameCache["load"]>>;

// Address of the picture the viewer shows for the newest cached frame: the snapshot itself, or
// the engine's rendering of a video frame this page cannot decode; null when the cache is not
// today's (the timeline will not show it) or the frame plays from its video.
// `canDecode` is asked only for a video frame (asking starts the web view's media framework).
export function firstPictureUrl(cached: Cached, now: number, canDecode: () => boolean): string | null {
  if (!cached?.frames.length || !isSameDay(new Date(cached.date), new Date(now))) return null;
  return newestPictureUrl(cached.frames, now, canDecode);
}

// Address of the picture of the newest of `frames`, as firstPictureUrl gives it, whatever its day.
export function newestPictureUrl(frames: StreamedFrame[], now: number, canDecode: () => boolean): string | null {
  if (!frames.length) return null;
  let newest = frames[0];
  for (const f of frames) if (f.timestamp > newest.timestamp) newest = f;
  const file = newest.devices?.[0]?.metadata?.file_path;
  const id = frameId(newest);
  if (!file || !id) return null;
  const mode = frameMode(file, { fromSearch: false, canDecode: isVideoFile(file) && canDecode(), failures: new Map(), now });
  return mode === "video" ? null : pictureUrl(mode, file, id);
}

// Whether the page at `url` opens on the timeline: the timeline window's page, and the main
// window's page on its timeline section (where it opens while no section is named).
export function opensOnTimeline(url: URL): boolean {
  const page = url.pathname.replace(/\.html$/, "").replace(/\/index$/, "/");
  if (page === "/") return true;
  const section = url.searchParams.get("section");
  // A home page without a section opens on the chat.
  return page === "/home" && section === "timeline";
}

// Held until it settles, so the load is not dropped with the element.
let warming: HTMLImageElement | null = null;
let warmingUrl: string | null = null;
let warmed: string | null = null;

// Address of the first picture once it has loaded: an image element given it draws at once.
export function warmedPicture(): string | null {
  return warmed;
}

// Address of the first picture while it still loads: an image element given it shares that load.
export function warmingPicture(): string | null {
  return warmingUrl;
}

export function warmFirstPicture(cached: Promise<Cached> | null) {
  if (!cached || typeof Image === "undefined" || !opensOnTimeline(new URL(window.location.href))) return;
  cached.then((c) => {
    performance.mark("timeline:cache-read");
    warm(firstPictureUrl(c, Date.now(), canDecodeChunks));
  }, () => undefined);
}

// The stream's first batch into an empty timeline: the view will open on its newest frame, whose
// picture loads while the batch is merged and the view renders it.
export function warmStreamedPicture(frames: StreamedFrame[]) {
  if (typeof Image === "undefined") return;
  warm(newestPictureUrl(frames, Date.now(), canDecodeChunks));
}

function warm(url: string | null) {
  if (!url || url === warmed || url === warmingUrl) return;
  const img = new Image();
  warming = img;
  warmingUrl = url;
  const settle = () => {
    if (warming !== img) return;
    warming = null;
    warmingUrl = null;
  };
  img.onload = () => {
    performance.mark("timeline:first-picture-fetched");
    warmed = url;
    settle();
  };
  img.onerror = settle;
  img.src = url;
}
