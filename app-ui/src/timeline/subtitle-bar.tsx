// The caption strip: what was said around the frame on screen. Transcripts are shown as text.
import { useEffect, useMemo, useRef, useState } from "react";
import { MicIcon, SpeakerIcon } from "../components/icons";
import { captionLines } from "./audio";
import type { StreamedFrame } from "./types";

const pad = (n: number) => String(n).padStart(2, "0");
const clockText = (t: number) => {
  const d = new Date(t);
  return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
};

export function SubtitleBar(p: { frames: StreamedFrame[]; time: number | null; pausedApp?: string | null; paused: boolean;
  onOpen(): void }) {
  const [hidden, setHidden] = useState(false);
  const [hover, setHover] = useState(false);
  const lines = useMemo(() => (p.time === null ? [] : captionLines(p.frames, p.time, Date.now())), [p.frames, p.time]);
  const box = useRef<HTMLDivElement>(null);
  // Scrolled to the newest line when the lines change, not at every frame a scrub passes: each
  // step of the wheel gives new lines of the same text, and reading the box's height then lays
  // out the page.
  const shownText = lines.map((l) => `${l.entry.audio_chunk_id}:${l.upcoming}:${l.text}`).join("\n");
  useEffect(() => {
    box.current?.scrollTo?.({ top: box.current.scrollHeight });
  }, [shownText]);
  if (!lines.length && !p.paused) return null;
  if (hidden) return <button className="caption-pill" onClick={() => setHidden(false)}>Show captions</button>;
  const activeCount = lines.filter((l) => !l.upcoming).length;
  const opacities = [0.35, 0.6, 1].slice(-activeCount);
  return (
    <div className="subtitle-bar" onMouseEnter={() => setHover(true)} onMouseLeave={() => setHover(false)} onClick={p.onOpen}>
      <button className="caption-pill hide" onClick={(e) => { e.stopPropagation(); setHidden(true); }}>Hide captions</button>
      <div className="caption-lines" ref={box}>
        {p.paused && <div className="caption-line paused">● transcription paused{p.pausedApp ? ` (${p.pausedApp})` : ""}</div>}
        {lines.map((l, i) => {
          const name = l.entry.is_input ? "You" : l.entry.speaker_name || l.entry.device_name || "Speaker";
          return (
            <div key={`${l.entry.audio_chunk_id}-${i}`} className={`caption-line ${hover || l.upcoming ? "" : "clamped"}`}
              style={{ opacity: l.upcoming ? 0.25 : opacities[i] ?? 1 }}>
              <span className="caption-name">{l.entry.is_input ? <MicIcon /> : <SpeakerIcon />} {name}</span>{" "}
              {l.text ? <span>“{l.text}”</span> : <span className="caption-pending">transcribing...</span>}{" "}
              <span className="caption-time">{clockText(l.time)}</span>
            </div>
          );
        })}
      </div>
      {hover && <div className="caption-hint">click for full transcript</div>}
    </div>
  );
}
