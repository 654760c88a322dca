// The card over a selection on the timeline bar: its time span, delete, ask the AI (with a fan
// of pipes), re-transcribe, and its tags. Loaded only once a selection exists.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import "./selection-popover.css";
import { capture } from "../lib/analytics";
import { sendChatPrefill } from "../lib/chat-prefill";
import { rawSql, sqlText } from "../lib/engine";
import type { TemplatePipe } from "../lib/pipes";
import { toast } from "../lib/toast";
import { ClockIcon } from "../components/icons";
import { TrashIcon } from "./panel-icons";
import { clearFrameTextCache } from "./frame-text";
import { CUSTOM_TAG_MAX, currentTags, deleteRange, deletedText, durationText, MOST_USED_TAGS_SQL, pipeFan, pipeInitials, quickTags,
  retranscribePrompt, shortTime } from "./selection-actions";
import { useSelectionStore } from "./selection-store";
import { timelineCache } from "./store-instance";

const EDGE_MARGIN = 160;

const FAN_LINGER_MS = 300;

export default function SelectionActionsPopover(p: { pipes: TemplatePipe[]; onAskAi(pipe: TemplatePipe | null): void }) {
  const range = useSelectionStore((s) => s.selectionRange);
  const anchor = useSelectionStore((s) => s.popoverAnchor);
  const tags = useSelectionStore((s) => s.tags);
  const [mostUsed, setMostUsed] = useState<string[]>([]);
  const [custom, setCustom] = useState("");
  const [tagging, setTagging] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const [deleting, setDeleting] = useState(false);
  const [retranscribing, setRetranscribing] = useState(false);
  const [fanOpen, setFanOpen] = useState(false);
  const [fanHover, setFanHover] = useState<string | null>(null);
  const fanTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const card = useRef<HTMLDivElement>(null);
  const [width, setWidth] = useState(380);
  useLayoutEffect(() => {
    if (card.current) setWidth(card.current.offsetWidth);
  });

  useEffect(() => {
    rawSql(MOST_USED_TAGS_SQL)
      .then((rows) => setMostUsed(rows.map((r) => sqlText(r.name)).filter((n): n is string => n !== undefined)))
      .catch(() => setMostUsed([]));
  }, []);

  const current = useMemo(() => (range ? currentTags(range.frameIds, tags) : []), [range, tags]);
  const quick = useMemo(() => quickTags(mostUsed, current), [mostUsed, current]);
  if (!range || !anchor) return null;
  const clear = () => useSelectionStore.getState().setSelectionRange(null);
  const span = durationText(range.end.getTime() - range.start.getTime());

  const applyTag = async (raw: string, isQuick: boolean) => {
    const tag = raw.trim();
    if (!tag || tagging || !range.frameIds.length) return;
    setTagging(true);
    try {
      const failed = await useSelectionStore.getState().tagFrames(range.frameIds, tag);
      // The selection stays, so that the user can try again.
      if (failed > 0) throw new Error(`${failed} frames not tagged`);
      toast({ title: "tagged", description: `applied "${tag}" to ${range.frameIds.length} frames` });
      capture("timeline_tag_applied", { tag, frames_count: range.frameIds.length, is_quick_tag: isQuick });
      setCustom("");
      clear();
    } catch {
      toast({ title: "tagging failed", description: "some frames could not be tagged", variant: "destructive" });
    } finally {
      setTagging(false);
    }
  };

  const onDelete = async () => {
    setDeleting(true);
    try {
      const answer = await deleteRange(range.start, range.end);
      toast({ title: "deleted", description: deletedText(answer) });
      capture("timeline_range_deleted", { duration_ms: range.end.getTime() - range.start.getTime(), frames_deleted: answer.frames_deleted ?? 0 });
      clear();
      setConfirming(false);
      // The deleted frames must not come back from a cache after the reload.
      clearFrameTextCache();
      await timelineCache.clear();
      window.location.reload();
    } catch (e) {
      toast({ title: "deletion failed", description: e instanceof Error ? e.message : String(e), variant: "destructive" });
    } finally {
      setDeleting(false);
    }
  };

  const onRetranscribe = async () => {
    capture("timeline_retranscribe", { method: "ai_chat" });
    setRetranscribing(true);
    try {
      await sendChatPrefill({ context: "", prompt: retranscribePrompt(range.start, range.end), autoSend: true, source: "retranscribe-button" });
    } finally {
      setRetranscribing(false);
    }
  };

  const fanEnter = () => {
    if (fanTimer.current) clearTimeout(fanTimer.current);
    setFanOpen(true);
  };
  const fanLeave = () => {
    if (fanTimer.current) clearTimeout(fanTimer.current);
    fanTimer.current = setTimeout(() => setFanOpen(false), FAN_LINGER_MS);
  };

  const centre = (anchor.left + anchor.right) / 2;
  // At least 160 px from either edge, and never so close that the card itself is cut.
  const margin = Math.max(EDGE_MARGIN, width / 2 + 8);
  const left = Math.max(margin, Math.min(window.innerWidth - margin, centre));
  const fan = pipeFan(p.pipes);
  return (
    <div ref={card} className="selection-popover" data-testid="selection-popover" style={{ left, top: anchor.top - 12 }}
      onMouseDown={(e) => e.stopPropagation()}>
      <button className="popover-close" title="close" onClick={clear}>×</button>
      <div className="selection-row">
        <span className="selection-span"><ClockIcon /> {shortTime(range.start)} → {shortTime(range.end)} ({span})</span>
        <button title="delete selected range" className="danger" onClick={() => setConfirming(true)}><TrashIcon /></button>
        <span className="ask-ai-wrap" onMouseEnter={fanEnter} onMouseLeave={fanLeave}>
          <button title="ask ai" className="ask-ai" onClick={() => p.onAskAi(null)}>ask ai</button>
          {fanOpen && fan.length > 0 && (
            <span className="pipe-fan">
              {fanHover && <span className="pipe-fan-title">{fanHover}</span>}
              {fan.map((b, i) => {
                const title = b.pipe ? b.pipe.title : `${b.more} more pipes`;
                return (
                  <button key={b.pipe?.name ?? "more"} className="pipe-fan-button" title={title}
                    style={{ transform: `translate(${b.x}px, ${b.y}px)`, animationDelay: `${i * 40}ms`, borderColor: b.colour,
                      background: b.colour.replace("hsl(", "hsla(").replace(")", ", 0.15)") }}
                    onMouseEnter={() => setFanHover(title)} onMouseLeave={() => setFanHover(null)}
                    onClick={() => p.onAskAi(b.pipe)}>
                    {b.pipe ? (b.pipe.icon && b.pipe.icon !== "\u{1F4C4}" ? b.pipe.icon : pipeInitials(b.pipe.name)) : `+${b.more}`}
                  </button>
                );
              })}
            </span>
          )}
        </span>
        <button title="re-transcribe audio in this range via AI" disabled={retranscribing} onClick={onRetranscribe}>
          {retranscribing ? <span className="spinner" /> : "re-transcribe"}
        </button>
      </div>
      {current.length > 0 && (
        <div className="tag-chips">{current.map((t) => <span key={t} className="tag-chip">{t}</span>)}</div>
      )}
      <div className="quick-tags">
        {quick.map((t) => (
          <button key={t} disabled={tagging} className={current.includes(t) ? "current" : ""} onClick={() => applyTag(t, true)}>{t}</button>
        ))}
      </div>
      <form className="custom-tag" onSubmit={(e) => {
        e.preventDefault();
        applyTag(custom, quick.includes(custom.trim()));
      }}>
        <input value={custom} maxLength={CUSTOM_TAG_MAX} placeholder="custom tag..." onChange={(e) => setCustom(e.target.value)} />
        <button type="submit" disabled={!custom.trim() || tagging}>add</button>
      </form>
      {confirming && (
        <div className="confirm-dialog" role="dialog">
          <h4>delete time range?</h4>
          <p>this will permanently delete all screen recordings, audio, and transcriptions from {shortTime(range.start)} to{" "}
            {shortTime(range.end)} ({span}). this cannot be undone.</p>
          <button disabled={deleting} onClick={() => setConfirming(false)}>cancel</button>
          <button disabled={deleting} className="danger" onClick={onDelete}>{deleting ? "deleting..." : "delete permanently"}</button>
        </div>
      )}
    </div>
  );
}
