// The popover through which the user names the speaker of a chunk, with a search of known
// speakers, an audio preview and "this is just noise".
import { useEffect, useRef, useState, type ReactNode } from "react";
import { useTranslations } from "use-intl";
import { toast } from "../lib/toast";
import { assignSpeaker, markAsNoise, searchSpeakers, type FoundSpeaker } from "./speaker-assign";
import { offersCreate } from "./transcript-model";
import { SegmentPlayer } from "./segment-player";
import { UserIcon } from "./panel-icons";

const SEARCH_DEBOUNCE_MS = 300;

export interface SpeakerAssignProps {
  chunkId: number;
  speakerId: number | null;
  speakerName: string;
  audioFilePath: string;
  onAssigned(a: { new_speaker_id: number; new_speaker_name: string }): void;
  trigger?: ReactNode;
}

export function SpeakerAssignPopover(p: SpeakerAssignProps) {
  const t = useTranslations();
  // Placed against the window: the transcript list scrolls and would clip it.
  const [at, setAt] = useState<{ left: number; top: number } | null>(null);
  const open = at !== null;
  return (
    <span className="speaker-assign">
      <span role="button" tabIndex={0} className="speaker-assign-trigger" onClick={(e) => {
        e.stopPropagation();
        const r = e.currentTarget.getBoundingClientRect();
        setAt(open ? null : { left: Math.max(4, Math.min(r.left, window.innerWidth - 228)), top: Math.min(r.bottom + 4, window.innerHeight - 260) });
      }}>
        {p.trigger ?? (
          <span className={`speaker-chip ${p.speakerName ? "" : "unnamed"}`}>
            <UserIcon /> {p.speakerName || `${t("chat.bubble.speaker")} #${p.speakerId ?? "?"}`}
          </span>
        )}
      </span>
      {at && <SpeakerAssignCard {...p} t={t} at={at} onClose={() => setAt(null)} />}
    </span>
  );
}

function SpeakerAssignCard(p: SpeakerAssignProps & { t: ReturnType<typeof useTranslations>; at: { left: number; top: number };
  onClose(): void }) {
  const { t } = p;
  const [text, setText] = useState("");
  const [found, setFound] = useState<FoundSpeaker[]>([]);
  const [searching, setSearching] = useState(false);
  const [busy, setBusy] = useState(false);
  const [preview, setPreview] = useState(false);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => input.current?.focus(), []);

  // The search runs 300 ms after typing stops; the next keystroke aborts the previous one.
  useEffect(() => {
    const typed = text.trim();
    if (!typed) {
      setFound([]);
      return;
    }
    const ctl = new AbortController();
    const timer = setTimeout(() => {
      setSearching(true);
      searchSpeakers(typed, ctl.signal)
        .then((r) => !ctl.signal.aborted && setFound(r))
        .catch(() => !ctl.signal.aborted && setFound([]))
        .finally(() => !ctl.signal.aborted && setSearching(false));
    }, SEARCH_DEBOUNCE_MS);
    return () => {
      clearTimeout(timer);
      ctl.abort();
    };
  }, [text]);

  const tr = (key: string, values?: Record<string, string | number>) => t(key as never, values as never);
  const assign = async (name: string) => {
    if (!name.trim() || busy) return;
    setBusy(true);
    try {
      const done = await assignSpeaker(p.chunkId, name, tr, toast);
      if (done) {
        p.onAssigned(done);
        setText("");
        p.onClose();
      }
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="speaker-popover" role="dialog" style={{ left: p.at.left, top: p.at.top }} onClick={(e) => e.stopPropagation()} onMouseDown={(e) => e.stopPropagation()}>
      <div className="speaker-popover-title">{t("timeline.speaker.assignSpeaker")}</div>
      <input ref={input} value={text} disabled={busy} placeholder={t("timeline.speaker.typeName")}
        onChange={(e) => setText(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === "Enter") {
            e.preventDefault();
            assign(text);
          } else if (e.key === "Escape") p.onClose();
        }} />
      {searching && <span className="spinner" />}
      <div className="speaker-results">
        {found.map((s) => (
          <button key={s.id} disabled={busy} onClick={() => assign(s.name)}>{s.name}</button>
        ))}
        {offersCreate(text, found) && (
          <button className="create" disabled={busy} onClick={() => assign(text)}>{t("timeline.speaker.create", { text: text.trim() })}</button>
        )}
      </div>
      {busy && <div className="assigning"><span className="spinner" /> {t("timeline.speaker.assigning")}</div>}
      {p.audioFilePath && (
        <>
          <button className="link" disabled={busy} onClick={() => setPreview((v) => !v)}>
            {preview ? t("timeline.speaker.hidePreview") : t("timeline.speaker.playToConfirm")}
          </button>
          {preview && <SegmentPlayer path={p.audioFilePath} />}
        </>
      )}
      {p.speakerId !== null && (
        <button className="link noise" disabled={busy} onClick={async () => {
          setBusy(true);
          const ok = await markAsNoise(p.speakerId!, tr, toast);
          setBusy(false);
          if (ok) p.onClose();
        }}>{t("timeline.speaker.justNoise")}</button>
      )}
    </div>
  );
}
