// Plays a recorded audio or video file by path: the bytes come from the shell's get_media_file
// (the web view cannot read files), become a blob URL, and are played from it.
import { useEffect, useRef, useState } from "react";
import { commands } from "../lib/commands";

const RETRY_MS = [500, 1000, 2000];

// Surrounding quotes stripped and trimmed; a path naming an input or output device is audio.
export function mediaPath(raw: string): string {
  return raw.trim().replace(/^["']|["']$/g, "").trim();
}
export const isAudioPath = (path: string) => /input|output/i.test(path);
export const MEDIA_EXTENSIONS = [".mp4", ".mp3", ".wav", ".webm"];
export const isMediaPath = (s: string) => MEDIA_EXTENSIONS.some((e) => s.trim().toLowerCase().endsWith(e));

async function fetchMedia(path: string): Promise<{ data: string; mimeType: string }> {
  const r = await commands.getMediaFile(path);
  if (r.status === "error") throw new Error(`failed to read media file: ${r.error || "unknown error"}`);
  return r.data;
}

export function MediaPlayer({ path: raw, description, startTime }: { path: string; description?: string; startTime?: number }) {
  const path = mediaPath(raw);
  const [url, setUrl] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const ref = useRef<HTMLMediaElement | null>(null);
  useEffect(() => {
    let gone = false;
    let made: string | null = null;
    (async () => {
      for (let attempt = 0; ; attempt++) {
        try {
          const media = await fetchMedia(path);
          const bytes = Uint8Array.from(atob(media.data), (c) => c.charCodeAt(0));
          if (gone) return;
          made = URL.createObjectURL(new Blob([bytes], { type: media.mimeType }));
          setUrl(made);
          return;
        } catch (e) {
          if (attempt >= RETRY_MS.length) {
            if (!gone) setError(e instanceof Error ? e.message : String(e));
            return;
          }
          await new Promise((r) => setTimeout(r, RETRY_MS[attempt]));
          if (gone) return;
        }
      }
    })();
    return () => {
      gone = true;
      if (made) URL.revokeObjectURL(made);
    };
  }, [path]);

  const seek = () => {
    const el = ref.current;
    if (el && startTime && startTime > 0 && startTime < el.duration) el.currentTime = startTime;
  };
  const caption = <div className="media-caption" title={path}>{description || path}</div>;
  if (error) return <div className="media-player"><div className="media-error">Failed to load media: {error}</div>{caption}</div>;
  if (!url) return <div className="media-player"><div className="media-loading">Loading media...</div>{caption}</div>;
  return (
    <div className="media-player" data-media-path={path}>
      {isAudioPath(path) ? (
        <audio controls ref={(el) => void (ref.current = el)} onLoadedMetadata={seek}>
          <source src={url} type="audio/mpeg" />
          Your browser does not support the audio element.
        </audio>
      ) : (
        <video controls ref={(el) => void (ref.current = el)} onLoadedMetadata={seek}>
          <source src={url} type='video/mp4; codecs="hvc1"' />
          <source src={url} type='video/mp4; codecs="hvec"' />
          <source src={url} type="video/mp4" />
          Your browser does not support the video tag.
        </video>
      )}
      {caption}
    </div>
  );
}
