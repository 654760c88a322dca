// The cards of the search panel's grids and lists: a frame thumbnail with its highlight boxes,
// a screen result, an input event, a person's transcript and a tagged frame. Recorded text
// reaches the page only as React text nodes.
import { useEffect, useState } from "react";
import { useTranslations } from "use-intl";
import { engineUrl } from "../lib/engine";
import { AppIcon } from "../timeline/bar-icons";
import { useFrameText } from "../timeline/frame-text";
import type { InputEventResult, KeywordMatch } from "../timeline/search-store";
import { MicIcon, SpeakerIcon } from "../components/icons";
import { thumbnailBoxes, timeLabel, type Transcript } from "./search-model";
import type { TaggedFrame } from "./use-search-data";

const MAX_RETRIES = 3;

// The frame's picture at 16:9, loaded lazily with a spinner; a failed load is tried again
// after 1, 2 and 3 seconds, then the card says "unavailable".
export function FrameThumbnail({ frameId, terms = [] }: { frameId: number; terms?: string[] }) {
  const t = useTranslations("rewind.searchModal");
  const [attempt, setAttempt] = useState(0);
  const [loaded, setLoaded] = useState(false);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    setAttempt(0);
    setLoaded(false);
    setFailed(false);
  }, [frameId]);
  const onError = () => {
    if (attempt >= MAX_RETRIES) {
      setFailed(true);
      return;
    }
    const next = attempt + 1;
    setTimeout(() => setAttempt(next), next * 1000);
  };
  const src = engineUrl(`/frames/${frameId}${attempt ? `?retry=${attempt}` : ""}`);
  return (
    <div className="thumb" data-frame-id={frameId}>
      {failed ? <span className="thumb-unavailable">{t("unavailable")}</span> : (
        <>
          <img key={attempt} src={src} loading="lazy" draggable={false} alt="" onLoad={() => setLoaded(true)} onError={onError}
            style={{ opacity: loaded ? 1 : 0 }} />
          {!loaded && <span className="spinner thumb-spinner" />}
          {loaded && terms.length > 0 && <HighlightOverlay frameId={frameId} terms={terms} />}
        </>
      )}
    </div>
  );
}

function HighlightOverlay({ frameId, terms }: { frameId: number; terms: string[] }) {
  const { positions } = useFrameText(String(frameId), terms.join(" "));
  return (
    <>
      {thumbnailBoxes(positions, terms).map((b, i) => (
        <span key={i} className="thumb-highlight" style={{ left: `${b.left}%`, top: `${b.top}%`, width: `${b.width}%`, height: `${b.height}%` }} />
      ))}
    </>
  );
}

export function ResultCard(p: { result: KeywordMatch; terms: string[]; raised: boolean; selected: boolean; now: Date; onPick(): void;
  onHover(on: boolean): void }) {
  const t = useTranslations("rewind.searchModal");
  const r = p.result;
  return (
    <button className={`result-card ${p.raised ? "raised" : ""}`} data-selected={p.selected ? "true" : undefined} data-frame-id={r.frame_id}
      onClick={p.onPick} onMouseEnter={() => p.onHover(true)} onMouseLeave={() => p.onHover(false)}>
      <FrameThumbnail frameId={r.frame_id} terms={p.terms} />
      <span className="card-meta">
        <span className="card-time">{timeLabel(r.timestamp, p.now) ?? t("unknownTime")}</span>
        {r.app_name && <span className="card-app"><AppIcon app={r.app_name} size={12} />{r.app_name}</span>}
      </span>
      {p.raised && r.window_name && <span className="card-window">{r.window_name}</span>}
      {p.raised && r.url && <span className="card-url">{r.url}</span>}
    </button>
  );
}

const EVENT_ICONS: Record<string, string> = { clipboard: "\u{1F4CB}", app_switch: "⇔" };

export function InputEventCard({ event, now, onGo }: { event: InputEventResult; now: Date; onGo(): void }) {
  const t = useTranslations("rewind.searchModal");
  const [open, setOpen] = useState(false);
  const where = [event.app_name, event.window_title].filter((s) => !!s).join(" — ");
  return (
    <div className="input-event-card" data-event-type={event.event_type}>
      <span className="event-icon" aria-hidden="true">{EVENT_ICONS[event.event_type] ?? "⌨"}</span>
      <span className="event-body">
        <button className={`event-text ${open ? "open" : ""}`} onClick={() => setOpen((o) => !o)}>{event.text_content}</button>
        {where && <span className="event-where">{where}</span>}
      </span>
      <button className="event-time" title={t("goToTimestamp")} onClick={onGo}>{timeLabel(event.timestamp, now) ?? t("unknownTime")}</button>
    </div>
  );
}

export function TranscriptCard(p: { transcript: Transcript; frameId: number | null; selected: boolean; now: Date; onPick(): void }) {
  const t = useTranslations("rewind.searchModal");
  const tr = p.transcript;
  return (
    <button className="result-card transcript-card" data-selected={p.selected ? "true" : undefined} onClick={p.onPick}>
      {p.frameId !== null ? <FrameThumbnail frameId={p.frameId} /> : <div className="thumb thumb-placeholder"><MicIcon /></div>}
      <span className="card-transcript">{tr.transcription || t("empty")}</span>
      <span className="card-meta">
        <span className="card-time">{timeLabel(tr.timestamp, p.now) ?? t("unknownTime")}</span>
        <span className="card-device" title={tr.device_name}>{tr.is_input ? <MicIcon /> : <SpeakerIcon />}</span>
      </span>
    </button>
  );
}

export function TaggedCard({ frame, now, onPick }: { frame: TaggedFrame; now: Date; onPick(): void }) {
  const t = useTranslations("rewind.searchModal");
  return (
    <button className="result-card tagged-card" data-frame-id={frame.frame_id} onClick={onPick}>
      <FrameThumbnail frameId={frame.frame_id} />
      <span className="card-meta">
        <span className="card-time">{timeLabel(frame.timestamp, now) ?? t("unknownTime")}</span>
        <span className="card-app">{frame.app_name || frame.tags[0]}</span>
      </span>
      <span className="card-tags">{frame.tags.map((tag) => <span key={tag} className="tag-chip">#{tag}</span>)}</span>
    </button>
  );
}

export function CardPlaceholders({ count }: { count: number }) {
  return <>{Array.from({ length: count }, (_, i) => <div key={i} className="card-placeholder pulse" />)}</>;
}
