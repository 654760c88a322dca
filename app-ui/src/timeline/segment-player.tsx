// Plays one recorded audio file from a given second, for a transcript bubble or the speaker
// popover's preview. The file comes through the shell's get_media_file as an object URL.
import { useEffect, useRef, useState } from "react";
import { invoke } from "../lib/bridge";

// The object URL of a recorded media file; the caller revokes it.
export async function mediaFileObjectUrl(path: string): Promise<string> {
  const file = await invoke<{ data: string; mimeType?: string }>("get_media_file", { filePath: path }).catch((e) => {
    throw new Error(`failed to read media file: ${e}`);
  });
  const bytes = Uint8Array.from(atob(file.data), (c) => c.charCodeAt(0));
  return URL.createObjectURL(new Blob([bytes], { type: file.mimeType || "audio/mp4" }));
}

export function SegmentPlayer({ path, startSecs = 0 }: { path: string; startSecs?: number }) {
  const [url, setUrl] = useState<string | null>(null);
  const [failed, setFailed] = useState(false);
  const audio = useRef<HTMLAudioElement>(null);
  useEffect(() => {
    let gone = false;
    let made: string | null = null;
    mediaFileObjectUrl(path)
      .then((u) => {
        made = u;
        if (gone) URL.revokeObjectURL(u);
        else setUrl(u);
      })
      .catch(() => !gone && setFailed(true));
    return () => {
      gone = true;
      if (made) URL.revokeObjectURL(made);
    };
  }, [path]);
  if (failed) return <div className="segment-player failed">audio unavailable</div>;
  if (!url) return <div className="segment-player loading"><span className="spinner" /></div>;
  return (
    <audio ref={audio} className="segment-player" src={url} controls autoPlay
      onLoadedMetadata={() => {
        if (audio.current && startSecs > 0) audio.current.currentTime = startSecs;
      }} />
  );
}
