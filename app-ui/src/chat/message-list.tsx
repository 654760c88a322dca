// The conversation: one row per shown message (Markdown, thinking panels, tool-call groups,
// attached images), the activity indicator while an answer is pending, per-message actions,
// auto-scroll that stops while the user reads further up, and the image viewer.
import { memo, useEffect, useLayoutEffect, useRef, useState } from "react";
import { useTranslations } from "use-intl";
import { ChatMarkdown } from "./markdown";
import { activityPhase, isShown, renderGroups, tokenEstimate, toolLabel, toolSummary, type RenderGroup } from "./render-model";
import { PROCESSING, type ChatMessage, type ContentBlock, type ToolCall } from "./types";
import { copyFailure, copyText } from "../lib/clipboard";
import { toast } from "../lib/toast";

type T = ReturnType<typeof useTranslations>;

function useSeconds(active: boolean) {
  const [start] = useState(() => Date.now());
  const [, tick] = useState(0);
  useEffect(() => {
    if (!active) return;
    const timer = setInterval(() => tick((n) => n + 1), 1000);
    return () => clearInterval(timer);
  }, [active]);
  return Math.floor((Date.now() - start) / 1000);
}

function ThinkingPanel({ block }: { block: Extract<ContentBlock, { type: "thinking" }> }) {
  const t = useTranslations("chat.standalone");
  const [open, setOpen] = useState(false);
  const seconds = useSeconds(block.isThinking);
  const label = block.isThinking ? t("thinkingLabel", { seconds }) : t("thoughtFor", { seconds: Math.round((block.durationMs ?? 0) / 1000) });
  return (
    <div className="thinking-panel">
      <button className="thinking-header" onClick={() => setOpen((o) => !o)}>
        <span className={`dot ${block.isThinking ? "pulse" : ""}`} />{label} {open ? "▾" : "▸"}
      </button>
      {open && block.text.trim() && <div className="thinking-text">{block.text}</div>}
    </div>
  );
}

function ToolStep({ call, t }: { call: ToolCall; t: T }) {
  const [open, setOpen] = useState(false);
  const a = call.args;
  return (
    <div className={`tool-step ${call.isError ? "error" : ""}`} data-tool={call.toolName}>
      <button className="tool-step-header" onClick={() => setOpen((o) => !o)}>
        <span className={`tool-mark ${call.isRunning ? "running" : ""}`}>{call.isRunning ? "▪" : call.isError ? "✗" : "■"}</span>
        <span className="tool-label">{toolLabel(call, (k, v) => t(k, v))}</span>
        <span className="tool-toggle">{open ? "−" : "+"}</span>
      </button>
      {open && (
        <div className="tool-detail">
          {call.toolName === "edit" && typeof a.old_string === "string" && typeof a.new_string === "string" ? (
            <pre className="tool-diff">
              {a.old_string.split("\n").map((l, i) => <div key={`o${i}`} className="faint">- {l}</div>)}
              {a.new_string.split("\n").map((l, i) => <div key={`n${i}`}>+ {l}</div>)}
            </pre>
          ) : call.toolName === "bash" ? (
            <pre className="tool-command">{String(a.command ?? "")}</pre>
          ) : (
            Object.entries(a).filter(([k]) => k !== "path" && k !== "command").map(([k, v]) => (
              <div key={k} className="tool-arg">{k}: {(typeof v === "string" ? v : JSON.stringify(v)).slice(0, 200)}</div>
            ))
          )}
          {call.result !== undefined && <pre className={`tool-result ${call.isError ? "faint" : ""}`}>{call.result}</pre>}
        </div>
      )}
    </div>
  );
}

function ToolGroup({ calls }: { calls: ToolCall[] }) {
  const t = useTranslations("chat.standalone");
  const running = calls.find((c) => c.isRunning);
  const [toggled, setToggled] = useState<boolean | null>(null);
  const open = toggled ?? Boolean(running);
  const failed = calls.filter((c) => c.isError).length;
  const summary = toolSummary(calls, (k, v) => t(k, v));
  const head = running
    ? <><span className="blink">[{calls.filter((c) => !c.isRunning).length}/{calls.length}]</span> {toolLabel(running, (k, v) => t(k, v))}</>
    : <>[{calls.length}] {summary || `${calls.length} steps`}{failed > 0 && <> · {failed} {t("failed")}</>}</>;
  return (
    <div className="tool-group" data-tool-group={calls.length}>
      <button className="tool-group-header" onClick={() => setToggled(!open)}>{head}</button>
      {open && <div className="tool-steps">{calls.map((c) => <ToolStep key={c.id} call={c} t={t} />)}</div>}
    </div>
  );
}

function Group({ g, inverted }: { g: RenderGroup; inverted: boolean }) {
  if (g.kind === "text") return <ChatMarkdown text={g.text} inverted={inverted} />;
  if (g.kind === "thinking") return <ThinkingPanel block={g.block} />;
  return <ToolGroup calls={g.calls} />;
}

function UserContent({ m, onImage }: { m: ChatMessage; onImage(images: string[], i: number): void }) {
  const [full, setFull] = useState(false);
  return (
    <>
      {m.images?.length ? (
        <div className="message-images">
          {m.images.map((src, i) => <img key={i} src={src} alt={`Attached ${i + 1}`} onClick={() => onImage(m.images!, i)} />)}
        </div>
      ) : null}
      {m.displayContent ? (
        <div className="display-label">
          <span>{m.displayContent}</span>
          <button className="prompt-toggle" title={full ? "Collapse prompt" : "Show full prompt"} onClick={() => setFull((f) => !f)}>{full ? "▴" : "▾"}</button>
          {full && <><hr /><div className="full-prompt">{m.content}</div></>}
        </div>
      ) : <ChatMarkdown text={m.content} inverted />}
    </>
  );
}

// A row renders again only when its message changed: while an answer streams, the rows above it
// stay as they are.
const Row = memo(function Row({ m, prompt, onImage, onSchedule }: { m: ChatMessage; prompt: string; onImage(images: string[], i: number): void; onSchedule(prompt: string, response: string): void }) {
  const t = useTranslations("chat.standalone");
  const [copied, setCopied] = useState(false);
  const user = m.role === "user";
  const copy = () => copyText(m.content).then(() => {
    setCopied(true);
    setTimeout(() => setCopied(false), 2000);
  }, (e: unknown) => toast({ title: "could not copy the message", description: copyFailure(e), variant: "destructive" }));
  return (
    <div className={`message-row ${m.role}`} data-message-id={m.id} data-role={m.role}>
      <div className="avatar">{user ? "👤" : <span className="pipe-avatar">⋯</span>}</div>
      <div className="bubble-wrap">
        <div className="bubble">
          {m.contentBlocks?.length
            ? renderGroups(m.contentBlocks).map((g, i) => <Group key={i} g={g} inverted={user} />)
            : user ? <UserContent m={m} onImage={onImage} /> : <ChatMarkdown text={m.content} />}
        </div>
        <div className="message-actions">
          <button title={t("copyMessage")} onClick={copy}>{copied ? "✓" : "⧉"}</button>
          {!user && !m.content.startsWith("Error") && m.content !== PROCESSING && (
            <button title={t("runOnSchedule")} onClick={() => onSchedule(prompt, m.content)}>⏱</button>
          )}
        </div>
      </div>
    </div>
  );
});

const LIT = 0.6;
function ActivityIndicator({ messages, streamedChars, startedAt }: { messages: ChatMessage[]; streamedChars: number; startedAt: number }) {
  const t = useTranslations("chat.standalone");
  const phase = activityPhase(messages);
  const [frame, setFrame] = useState(0);
  useEffect(() => {
    const timer = setInterval(() => setFrame((f) => f + 1), phase.kind === "streaming" ? 200 : 100);
    return () => clearInterval(timer);
  }, [phase.kind]);
  const f = frame % 4;
  const lit = (r: number) =>
    phase.kind === "streaming" ? r === f % 3 : phase.kind === "tool" ? r <= f || r === f % 3 : r === f % 3 || Math.random() > LIT;
  const seconds = Math.floor((Date.now() - startedAt) / 1000);
  const label = phase.kind === "thinking" ? t("thinkingLabel", { seconds }) : phase.kind === "tool" ? phase.name || t("runningTool")
    : phase.kind === "streaming" ? t("writing") : t("analyzing");
  const tokens = tokenEstimate(streamedChars);
  return (
    <div className="activity" data-phase={phase.kind}>
      <div className="activity-grid">
        {[0, 1, 2].map((r) => [0, 1, 2, 3, 4].map((c) => <span key={`${r}${c}`} className={lit(r) ? "on" : ""} />))}
      </div>
      <span>{label}{tokens && <> · {tokens} {t("tokens")}</>}</span>
    </div>
  );
}

export function ImageViewer({ images, index, onClose }: { images: string[]; index: number; onClose(): void }) {
  const t = useTranslations("chat.standalone");
  const [i, setI] = useState(index);
  return (
    <div className="image-viewer" role="dialog">
      <div className="image-viewer-header">
        <span>{i + 1}/{images.length}</span><span>{t("attachedImage")} {i + 1}</span>
        <button onClick={onClose} aria-label="close">×</button>
      </div>
      <img src={images[i]} alt={`${t("attachedImage")} ${i + 1}`} />
      <div className="image-viewer-nav">
        <button disabled={i === 0} aria-label={t("previousImage")} onClick={() => setI(i - 1)}>‹</button>
        {images.map((_, k) => <span key={k} className={`dot ${k === i ? "on" : ""}`} />)}
        <button disabled={i === images.length - 1} aria-label={t("nextImage")} onClick={() => setI(i + 1)}>›</button>
      </div>
    </div>
  );
}

const SCROLLED_UP_PX = 150;
// A reopened long conversation shows its last rows at once (what the window shows, scrolled to
// the end) and draws the earlier ones above them over the next frames.
const FIRST_ROWS = 40;
const ROWS_PER_FRAME = 100;

export function MessageList(p: {
  messages: ChatMessage[]; loading: boolean; streamedChars: number; replaced: number;
  onImage(images: string[], i: number): void; onSchedule(prompt: string, response: string): void;
  onContextMenu?(e: React.MouseEvent): void;
}) {
  const t = useTranslations("chat.standalone");
  const box = useRef<HTMLDivElement>(null);
  // The rows get handlers that stay the same across renders and call the latest ones given.
  const latest = useRef(p);
  latest.current = p;
  const [onImage] = useState(() => (images: string[], i: number) => latest.current.onImage(images, i));
  const [onSchedule] = useState(() => (prompt: string, response: string) => latest.current.onSchedule(prompt, response));
  const [scrolledUp, setScrolledUp] = useState(false);
  const [startedAt, setStartedAt] = useState(Date.now());
  useEffect(() => {
    if (p.loading) setStartedAt(Date.now());
  }, [p.loading]);
  useLayoutEffect(() => {
    const el = box.current;
    if (!el || scrolledUp) return;
    el.scrollTo({ top: el.scrollHeight, behavior: "smooth" });
  }, [p.messages, scrolledUp]);
  const onScroll = () => {
    const el = box.current;
    if (el) setScrolledUp(el.scrollHeight - el.scrollTop - el.clientHeight >= SCROLLED_UP_PX);
  };
  const shown = p.messages.filter(isShown);
  const [seenReplaced, setSeenReplaced] = useState(p.replaced);
  const [drawnFrom, setDrawnFrom] = useState(() => Math.max(0, shown.length - FIRST_ROWS));
  if (p.replaced !== seenReplaced) {
    setSeenReplaced(p.replaced);
    setDrawnFrom(Math.max(0, shown.length - FIRST_ROWS));
  }
  const from = Math.min(drawnFrom, shown.length);
  useEffect(() => {
    if (from <= 0) return;
    const frame = requestAnimationFrame(() => setDrawnFrom((f) => Math.max(0, Math.min(f, shown.length) - ROWS_PER_FRAME)));
    return () => cancelAnimationFrame(frame);
  }, [from, shown.length]);
  // Rows drawn above keep the end in view, at once rather than by a smooth scroll.
  useLayoutEffect(() => {
    const el = box.current;
    if (el && !scrolledUp) el.scrollTop = el.scrollHeight;
  }, [from, scrolledUp]);
  let lastPrompt = "";
  return (
    <div className="message-list" ref={box} onScroll={onScroll} onContextMenu={p.onContextMenu} data-messages={shown.length} data-drawn={shown.length - from}>
      {shown.map((m, i) => {
        if (m.role === "user") lastPrompt = m.content;
        return i < from ? null : <Row key={m.id} m={m} prompt={lastPrompt} onImage={onImage} onSchedule={onSchedule} />;
      })}
      {p.loading && <ActivityIndicator messages={p.messages} streamedChars={p.streamedChars} startedAt={startedAt} />}
      {scrolledUp && (
        <button className="new-content" onClick={() => {
          setScrolledUp(false);
          box.current?.scrollTo({ top: box.current.scrollHeight, behavior: "smooth" });
        }}>{t("newContent")}</button>
      )}
    </div>
  );
}
