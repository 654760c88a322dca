// The notification panel: one card at a time, its countdown to dismissal, its actions, and
// the in-place restart of recording after a stalled capture.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { useTranslations } from "use-intl";
import { emit, invoke, listenFromStart } from "../lib/bridge";
import { capture } from "../lib/analytics";
import { sendChatPrefill } from "../lib/chat-prefill";
import { engineUrl } from "../lib/engine";
import { openExternal, openFailure } from "../lib/open-external";
import { parseMarkdown, type Inline } from "./markdown";
import { DEFAULT_DISPLAY_MS, PIPE_IDEAS_PREFILL, displayTexts, parsePayload, remainingPercent, restartRecording,
  type NotificationAction, type NotificationPayload } from "./panel-model";
import "./notification-panel.css";

// The shell sends a new window's first notification once this page says it listens (below).
// The listener is attached when the script runs and keeps what arrives before the card, which
// waits for the window's settings, takes it.
const updates = listenFromStart("notification-panel-update");

type Restart = { state: "idle" | "restarting" | "success" } | { state: "error"; error: string | null };

// A link opens with the desktop's application for it; one that did not open is said in the card
// (the panel is too small for a toast), with the shell's sentence.
function renderInline(nodes: Inline[], onLink: (href: string) => void): ReactNode[] {
  return nodes.map((n, i) => {
    switch (n.kind) {
      case "text": return n.text;
      case "code": return <code key={i}>{n.text}</code>;
      case "bold": return <strong key={i}>{renderInline(n.children, onLink)}</strong>;
      case "link":
        return <a key={i} href={n.href} onClick={(e) => {
          e.preventDefault();
          onLink(n.href);
        }}>{renderInline(n.children, onLink)}</a>;
    }
  });
}

function Markdown({ source, onLink }: { source: string; onLink(href: string): void }) {
  return (
    <div className="notif-md">
      {parseMarkdown(source).map((b, i) => b.kind === "paragraph" ? <p key={i}>{renderInline(b.children, onLink)}</p>
        : b.ordered ? <ol key={i}>{b.items.map((it, j) => <li key={j}>{renderInline(it, onLink)}</li>)}</ol>
          : <ul key={i}>{b.items.map((it, j) => <li key={j}>{renderInline(it, onLink)}</li>)}</ul>)}
    </div>
  );
}

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

async function runAction(action: string): Promise<void> {
  switch (action) {
    case "open_timeline": await invoke("show_window", { window: "Main" }); break;
    case "open_chat": await invoke("show_window", { window: "Chat" }); break;
    case "open_recording_settings": await invoke("show_window", { window: { Home: { page: "recording" } } }); break;
    case "open_pipe_suggestions": await sendChatPrefill(PIPE_IDEAS_PREFILL); break;
    default: break;
  }
}

export function NotificationPanel() {
  const t = useTranslations("notification");
  const [notification, setNotification] = useState<NotificationPayload | null>(null);
  const [visible, setVisible] = useState(false);
  const [remaining, setRemaining] = useState(100);
  const [restart, setRestart] = useState<Restart>({ state: "idle" });
  const [linkError, setLinkError] = useState<string | null>(null);
  const countdown = useRef<ReturnType<typeof setInterval> | null>(null);
  const current = useRef<NotificationPayload | null>(null);
  // Tells a restart still running for a replaced card not to touch the new one.
  const generation = useRef(0);

  const stopCountdown = () => {
    if (countdown.current) clearInterval(countdown.current);
    countdown.current = null;
  };

  const dismiss = useCallback(async (auto: boolean) => {
    setVisible(false);
    stopCountdown();
    const n = current.current;
    capture("notification_dismissed", { type: n?.type, id: n?.id, auto });
    await invoke("hide_notification_panel").catch(() => undefined);
  }, []);

  useEffect(() => {
    const receive = (payload: unknown) => {
      let n: NotificationPayload;
      try {
        n = parsePayload(payload);
      } catch (err) {
        console.error("failed to parse notification payload:", err);
        return;
      }
      generation.current++;
      current.current = n;
      setNotification(n);
      setVisible(true);
      setRemaining(100);
      setRestart({ state: "idle" });
      setLinkError(null);
      capture("notification_shown", { type: n.type, id: n.id });
      const displayMs = n.autoDismissMs ?? DEFAULT_DISPLAY_MS;
      const started = Date.now();
      stopCountdown();
      countdown.current = setInterval(() => {
        const left = remainingPercent(Date.now() - started, displayMs);
        setRemaining(left);
        if (left <= 0) void dismiss(true);
      }, 50);
    };
    const detach = updates.attach(receive);
    // A notification is only sent to a new panel once it listens: the page's load is no sign.
    emit("notification-panel-ready").catch(() => undefined);
    return () => {
      detach();
      stopCountdown();
    };
  }, [dismiss]);

  const onAction = async (a: NotificationAction) => {
    const n = current.current;
    capture("notification_action", { type: n?.type, id: n?.id, action: a.action });
    if (a.action !== "restart_recording") {
      await runAction(a.action).catch(() => undefined);
      await dismiss(false);
      return;
    }
    const mine = generation.current;
    stopCountdown();
    setRestart({ state: "restarting" });
    const outcome = await restartRecording({
      stop: () => invoke("stop_glimmerbox"),
      spawn: () => invoke("spawn_glimmerbox"),
      healthy: async () => (await fetch(engineUrl("/health"))).ok,
      sleep,
    });
    if (mine !== generation.current) return;
    if (!outcome.ok) {
      setRestart({ state: "error", error: outcome.error });
      return;
    }
    setRestart({ state: "success" });
    await sleep(2000);
    if (mine !== generation.current) return;
    await dismiss(false).catch(() => invoke("hide_notification_panel").catch(() => undefined));
  };

  if (!visible || !notification) return null;
  const texts = displayTexts(notification);
  const title = "key" in texts.title ? t(texts.title.key) : texts.title.text;
  const body = "key" in texts.body ? t(texts.body.key) : texts.body.text;
  return (
    <div className="notif-card" data-notification-id={notification.id}>
      <div className="notif-header">
        <span className="notif-brand">{t("brandName")}</span>
        <button className="notif-close" aria-label="close" onClick={() => void dismiss(false)}>✕</button>
      </div>
      <div className="notif-content">
        <div className="notif-title">{title}</div>
        <Markdown source={body} onLink={(href) => {
          setLinkError(null);
          // The card stays until it is read.
          openExternal(href).catch((e: unknown) => {
            stopCountdown();
            setLinkError(openFailure(e));
          });
        }} />
        {linkError && <div className="notif-link-error" role="alert" data-link-error="">{linkError}</div>}
      </div>
      {notification.actions.length > 0 && (
        <div className="notif-actions">
          {restart.state === "restarting" && <span className="notif-state">{t("restarting")}</span>}
          {restart.state === "success" && <span className="notif-state strong">{t("restartedSuccessfully")}</span>}
          {restart.state === "error" && (
            <span className="notif-state strong">{t("restartFailed")}: {restart.error ?? t("serverNoResponse")}</span>
          )}
          {restart.state === "idle" && notification.actions.map((a, i) => (
            <button key={i} className={`notif-action${a.primary ? " primary" : ""}`} data-action={a.action} onClick={() => void onAction(a)}>
              {a.action in texts.labels ? t(texts.labels[a.action]) : a.label}
            </button>
          ))}
          <button className="notif-dismiss" onClick={() => void dismiss(false)}>{t("dismissAction")}</button>
        </div>
      )}
      <div className="notif-countdown"><div style={{ width: `${remaining}%` }} /></div>
    </div>
  );
}
