// The floating transcript panel the caption strip opens: the conversation around the frame on
// screen (or the whole derived meeting it belongs to) as bubbles, with playback per segment,
// speaker naming, bulk reassignment, copy, and hand-offs to the chat. Loaded on first opening.
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import "./transcript-panel.css";
import { useTranslations } from "use-intl";
import { sendChatPrefill } from "../lib/chat-prefill";
import { usePipeLists } from "../lib/pipes";
import { toast } from "../lib/toast";
import { MicIcon, SpeakerIcon } from "../components/icons";
import { CheckIcon, CopyIcon, SparklesIcon, UserIcon } from "./panel-icons";
import type { DerivedMeeting } from "./audio";
import { SegmentPlayer } from "./segment-player";
import { reassignQuietly } from "./speaker-assign";
import { SpeakerAssignPopover } from "./speaker-popover";
import { askAiContext, buildItems, clampPosition, hhmm, initialPanelPosition, MEETING_PAGE, meetingAt, meetingEntries, nearbyEntries,
  noOverrides, participants, playDurationText, resizedPanel, retranscribeQuestion, sharePercent, shortText, shownParticipants,
  summaryPrefill, summaryTooltip, transcriptLine, visibleItems, type ConversationView, type SpeakerChoice, type SpeakerOverrides,
  type TranscriptItem } from "./transcript-model";
import type { StreamedFrame } from "./types";
import { copyFailure, copyText } from "../lib/clipboard";

interface Props {
  frames: StreamedFrame[];
  currentIndex: number;
  groupingWindowMs: number;
  meetings: DerivedMeeting[];
  isPlaying: boolean;
  onClose(): void;
  onJumpToTime(t: number): void;
}

const winSize = () => ({ width: window.innerWidth, height: window.innerHeight });

export default function AudioTranscriptPanel(p: Props) {
  const t = useTranslations();
  const { templatePipes } = usePipeLists();
  const [pos, setPos] = useState(() => initialPanelPosition(winSize()));
  const [size, setSize] = useState({ width: 360, height: 500 });
  const drag = useRef<{ dx: number; dy: number } | null>(null);
  const resize = useRef<{ x: number; y: number; width: number; height: number } | null>(null);
  const [playing, setPlaying] = useState<number | null>(null); // chunk id of the playing bubble
  const [shown, setShown] = useState(MEETING_PAGE);
  const [selectMode, setSelectMode] = useState(false);
  const [selected, setSelected] = useState<Set<number>>(new Set());
  const [copied, setCopied] = useState(false);
  const [overrides, setOverrides] = useState<SpeakerOverrides>(noOverrides);
  const [allParticipants, setAllParticipants] = useState(false);
  const [openTexts, setOpenTexts] = useState<Set<number>>(new Set());
  const [moreOpen, setMoreOpen] = useState(false);

  const now = p.frames[p.currentIndex] ? new Date(p.frames[p.currentIndex].timestamp).getTime() : NaN;
  const meeting = useMemo(() => (Number.isNaN(now) ? null : meetingAt(p.meetings, now)), [p.meetings, now]);
  useEffect(() => {
    setShown(MEETING_PAGE);
    setSelectMode(false);
    setSelected(new Set());
  }, [meeting?.id]);

  const view: ConversationView = useMemo(() => {
    const entries = meeting ? meetingEntries(meeting) : Number.isNaN(now) ? [] : nearbyEntries(p.frames, now, p.groupingWindowMs);
    const items = buildItems(entries, overrides);
    return meeting ? { meeting, items, start: meeting.startTime, end: meeting.endTime }
      : { meeting: null, items, start: items[0]?.time ?? null, end: items[items.length - 1]?.time ?? null };
  }, [meeting, now, p.frames, p.groupingWindowMs, overrides]);
  const people = useMemo(() => participants(view.items), [view.items]);
  const unnamed = people.filter((x) => !x.name);
  const { shown: shownPeople, hidden } = shownParticipants(people, allParticipants);
  const visible = meeting ? visibleItems(view.items, shown) : { items: view.items, earlier: 0 };
  const hasText = view.items.some((i) => i.entry.transcription?.trim());

  // While playing, the list follows the newest bubble.
  const list = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (p.isPlaying) list.current?.scrollTo?.({ top: list.current.scrollHeight });
  }, [p.isPlaying, p.currentIndex, view.items.length]);

  // Moving and sizing follow the pointer anywhere in the window once started.
  useEffect(() => {
    const onMove = (e: MouseEvent) => {
      if (drag.current) setPos(clampPosition(e.clientX - drag.current.dx, e.clientY - drag.current.dy, size, winSize()));
      else if (resize.current) {
        const r = resize.current;
        setSize(resizedPanel({ width: r.width, height: r.height }, e.clientX - r.x, e.clientY - r.y, pos, winSize()));
      }
    };
    const onUp = () => {
      drag.current = null;
      resize.current = null;
    };
    window.addEventListener("mousemove", onMove);
    window.addEventListener("mouseup", onUp);
    return () => {
      window.removeEventListener("mousemove", onMove);
      window.removeEventListener("mouseup", onUp);
    };
  }, [size, pos]);

  const setChunk = (chunkId: number, choice: SpeakerChoice) =>
    setOverrides((o) => ({ byChunk: new Map(o.byChunk).set(chunkId, choice), bySpeaker: o.bySpeaker }));
  const setSpeaker = (speakerId: number, chunkId: number | null, choice: SpeakerChoice) =>
    setOverrides((o) => {
      const byChunk = new Map(o.byChunk);
      if (chunkId !== null) byChunk.set(chunkId, choice);
      return { byChunk, bySpeaker: new Map(o.bySpeaker).set(speakerId, choice) };
    });

  const summarize = () => {
    const template = templatePipes.find((x) => x.name === "meeting-summary")?.prompt ?? null;
    sendChatPrefill(summaryPrefill(view, people, Date.now(), template)).catch(() => undefined);
  };
  const askAi = () => {
    if (!view.items.length) {
      toast({ title: "no transcript data to send", variant: "destructive" });
      return;
    }
    sendChatPrefill({ context: askAiContext(view), prompt: "", autoSend: false }).catch(() => undefined);
  };
  const copy = async () => {
    const text = view.items.map(transcriptLine).join("\n");
    try {
      await copyText(text);
    } catch (e) {
      toast({ title: "could not copy the transcript", description: copyFailure(e), variant: "destructive" });
      return;
    }
    setCopied(true);
    setTimeout(() => setCopied(false), 2000);
  };
  const retranscribe = () => {
    setMoreOpen(false);
    if (view.start === null || view.end === null) return;
    sendChatPrefill({ context: "", prompt: retranscribeQuestion(view.start, view.end), autoSend: true, source: "retranscribe-button" })
      .catch(() => undefined);
  };
  const assignSelected = (choice: SpeakerChoice) => {
    const inList = new Set(view.items.map((i) => i.entry.audio_chunk_id));
    setOverrides((o) => {
      const byChunk = new Map(o.byChunk);
      for (const id of selected) byChunk.set(id, choice);
      return { byChunk, bySpeaker: o.bySpeaker };
    });
    for (const id of selected) if (inList.has(id)) reassignQuietly(id, choice.speakerName);
    setSelectMode(false);
    setSelected(new Set());
  };

  const listHeight = size.height - (people.length && view.start !== null ? (unnamed.length ? 110 : 90) : 45);
  const firstSelected = view.items.find((i) => selected.has(i.entry.audio_chunk_id));
  const tip = summaryTooltip(view, Date.now());
  return (
    <div className="audio-transcript-panel" data-testid="transcript-panel"
      style={{ left: pos.x, top: pos.y, width: size.width, height: size.height }}>
      <div className="transcript-header" onMouseDown={(e) => {
        if ((e.target as HTMLElement).closest("button")) return;
        drag.current = { dx: e.clientX - pos.x, dy: e.clientY - pos.y };
      }}>
        <span className="transcript-title">{meeting ? "meeting" : "nearby audio"}</span>
        <span className="transcript-actions">
          <button title={tip} disabled={!hasText} onClick={summarize}><SparklesIcon /></button>
          <button title="ask ai" onClick={askAi}>ask ai</button>
          <button title={copied ? "copied!" : "copy"} onClick={copy}>{copied ? <CheckIcon /> : <CopyIcon />}</button>
          <span className="more-wrap">
            <button title="more" onClick={() => setMoreOpen((o) => !o)}>⋯</button>
            {moreOpen && (
              <span className="more-menu">
                <button onClick={retranscribe}>retranscribe</button>
                <button disabled={selectMode} onClick={() => {
                  setMoreOpen(false);
                  setSelectMode(true);
                }}>select & reassign</button>
              </span>
            )}
          </span>
          <button title="close" onClick={p.onClose}>×</button>
        </span>
      </div>
      {people.length > 0 && view.start !== null && view.end !== null && (
        <div className="transcript-participants">
          <div className="participant-row">
            {shownPeople.map((x) => {
              const chip = <span className="participant-chip">{x.name || `#${x.speakerId}`} {sharePercent(x, people)}%</span>;
              if (x.name || !x.firstChunk) return <span key={x.speakerId}>{chip}</span>;
              const chunk = x.firstChunk;
              return (
                <SpeakerAssignPopover key={x.speakerId} chunkId={chunk.id} speakerId={x.speakerId >= 0 ? x.speakerId : null} speakerName=""
                  audioFilePath={chunk.path} trigger={chip}
                  onAssigned={(a) => setSpeaker(x.speakerId, chunk.id, { speakerId: a.new_speaker_id, speakerName: a.new_speaker_name })} />
              );
            })}
            {hidden > 0 && <button className="link" onClick={() => setAllParticipants(true)}>{t("chat.standalone.more", { count: hidden })}</button>}
            {allParticipants && <button className="link" onClick={() => setAllParticipants(false)}>{t("chat.bubble.showLess")}</button>}
            <span className="participant-range">{hhmm(view.start)} - {hhmm(view.end)}</span>
          </div>
          {unnamed.length > 0 && <div className="unidentified">{t("chat.standalone.unidentified", { count: unnamed.length })}</div>}
        </div>
      )}
      <div className="transcript-list" ref={list} style={{ height: Math.max(0, listHeight) }}>
        {view.items.length === 0 && <div className="transcript-empty">{meeting ? "No transcriptions in this meeting" : "No audio in this time window"}</div>}
        {visible.earlier > 0 && (
          <button className="load-earlier" onClick={() => setShown((n) => n + MEETING_PAGE)}>Load earlier ({visible.earlier} more)</button>
        )}
        {visible.items.map((it, i) => (
          <Bubble key={`${it.entry.audio_chunk_id}-${i}`} item={it} t={t} selectMode={selectMode}
            selected={selected.has(it.entry.audio_chunk_id)} playing={playing === it.entry.audio_chunk_id}
            textOpen={openTexts.has(it.entry.audio_chunk_id)}
            onToggleText={() => setOpenTexts((s) => toggled(s, it.entry.audio_chunk_id))}
            onToggleSelect={() => setSelected((s) => toggled(s, it.entry.audio_chunk_id))}
            onPlay={() => setPlaying((c) => (c === it.entry.audio_chunk_id ? null : it.entry.audio_chunk_id))}
            onJump={meeting ? () => p.onJumpToTime(it.time) : null}
            onAssigned={(a) => setChunk(it.entry.audio_chunk_id, { speakerId: a.new_speaker_id, speakerName: a.new_speaker_name })} />
        ))}
      </div>
      {selectMode && (
        <div className="selection-bar">
          {selected.size > 0 ? (
            <>
              <span>{selected.size} selected</span>
              {firstSelected && (
                <SpeakerAssignPopover chunkId={firstSelected.entry.audio_chunk_id} speakerId={firstSelected.speaker.speakerId}
                  speakerName={firstSelected.speaker.speakerName} audioFilePath={firstSelected.entry.audio_file_path}
                  trigger={<span className="link">assign to...</span>}
                  onAssigned={(a) => assignSelected({ speakerId: a.new_speaker_id, speakerName: a.new_speaker_name })} />
              )}
            </>
          ) : <span>click bubbles to select</span>}
          <button onClick={() => {
            setSelectMode(false);
            setSelected(new Set());
          }}>cancel</button>
        </div>
      )}
      <div className="resize-handle" onMouseDown={(e) => {
        e.preventDefault();
        resize.current = { x: e.clientX, y: e.clientY, width: size.width, height: size.height };
      }} />
    </div>
  );
}

function toggled(s: Set<number>, id: number): Set<number> {
  const next = new Set(s);
  if (next.has(id)) next.delete(id);
  else next.add(id);
  return next;
}

function Bubble(p: { item: TranscriptItem; t: ReturnType<typeof useTranslations>; selectMode: boolean; selected: boolean; playing: boolean;
  textOpen: boolean; onToggleText(): void; onToggleSelect(): void; onPlay(): void; onJump: (() => void) | null;
  onAssigned(a: { new_speaker_id: number; new_speaker_name: string }): void }) {
  const { item: it, t } = p;
  const text = it.entry.transcription?.trim() ?? "";
  const cut = shortText(text);
  const name = it.speaker.speakerName;
  const popover = (trigger?: ReactNode) => (
    <SpeakerAssignPopover chunkId={it.entry.audio_chunk_id} speakerId={it.speaker.speakerId} speakerName={name}
      audioFilePath={it.entry.audio_file_path} trigger={trigger} onAssigned={p.onAssigned} />
  );
  return (
    <>
      {it.gapMinutes !== null && (
        <div className="gap-separator">
          {it.gapMinutes < 60 ? t("chat.standalone.minLater", { count: it.gapMinutes }) : t("chat.standalone.hLater", { count: Math.round(it.gapMinutes / 60) })}
        </div>
      )}
      <div className={`bubble-row ${it.side} ${p.selected ? "selected" : ""}`} data-chunk-id={it.entry.audio_chunk_id}
        onClick={p.selectMode ? p.onToggleSelect : undefined}>
        {p.selectMode && <input type="checkbox" checked={p.selected} readOnly />}
        <div className="bubble">
          {it.firstInGroup ? (
            <div className="bubble-header">
              {popover(<span className={`speaker-chip ${name ? "" : "unnamed"}`}><UserIcon /> {name || `Unknown #${it.speaker.speakerId ?? "?"}`}</span>)}
              {p.onJump ? (
                <button className="bubble-time link" title={t("chat.standalone.jumpTo")} onClick={(e) => {
                  e.stopPropagation();
                  p.onJump?.();
                }}>{hhmm(it.time)}</button>
              ) : <span className="bubble-time">{hhmm(it.time)}</span>}
              <span className="device-tag">{it.entry.is_input ? <><MicIcon /> {t("chat.bubble.mic")}</> : <><SpeakerIcon /> {t("chat.bubble.output")}</>}</span>
            </div>
          ) : popover(<span className="bubble-name">{name || `${t("chat.bubble.speaker")} #${it.speaker.speakerId ?? "?"}`}</span>)}
          <div className="bubble-text">
            {!text ? <i>{t("chat.bubble.noTranscription")}</i> : cut && !p.textOpen ? cut : text}
            {cut && (
              <button className="link" onClick={(e) => {
                e.stopPropagation();
                p.onToggleText();
              }}>{p.textOpen ? t("chat.bubble.showLess") : t("chat.bubble.showMore")}</button>
            )}
          </div>
          {it.entry.audio_file_path && (
            <button className="bubble-play" onClick={(e) => {
              e.stopPropagation();
              p.onPlay();
            }}>{p.playing ? "■" : "▶"} {playDurationText(it.entry.duration_secs || 0)}</button>
          )}
          {p.playing && <SegmentPlayer path={it.entry.audio_file_path} startSecs={it.entry.start_offset ?? 0} />}
        </div>
      </div>
    </>
  );
}
