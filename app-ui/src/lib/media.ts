// URL under which the shell serves a local media file (a snapshot or a video chunk) to pages.
export function mediaUrl(path: string): string {
  return `media://localhost${path.split("/").map(encodeURIComponent).join("/")}`;
}

export function isVideoFile(path: string | undefined): boolean {
  return !!path && /\.(mp4|mkv|mov|webm)$/i.test(path);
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

// Seek time of a frame: past the end becomes just before it.
export function seekTime(offset: number, fps: number, duration: number): number {
  const t = offset / fps;
  return t > duration ? duration - 0.01 : t;
}
