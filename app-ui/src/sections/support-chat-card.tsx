// The live support chat of the help section, for a signed-in user with an e-mail: the
// conversation kept in local storage, polled every 5 s while the card is open.
import { useEffect, useRef, useState } from "react";
import { useTranslations } from "use-intl";
import { Icon } from "../components/icons";
import { secureServiceUrl } from "../onboarding/log-upload";
import {
  fetchMessages, htmlText, loadConversation, sendSupportMessage, type SupportConversation, type SupportDeps, type SupportMessage,
} from "./support-chat";

const POLL_MS = 5000;

const PersonIcon = () => <Icon size={12}><circle cx="12" cy="8" r="4" /><path d="M4 21a8 8 0 0 1 16 0" /></Icon>;
const BotIcon = () => <Icon size={12}><rect x="4" y="8" width="16" height="12" rx="2" /><path d="M12 4v4M9 13h.01M15 13h.01" /></Icon>;

export function SupportChatCard({ serviceUrl, user }: { serviceUrl: unknown; user: { token?: string | null; email: string; name?: string | null } }) {
  const t = useTranslations("helpSection");
  const [open, setOpen] = useState(false);
  const [messages, setMessages] = useState<SupportMessage[]>([]);
  const [input, setInput] = useState("");
  const [sending, setSending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [conversation, setConversation] = useState<SupportConversation>(() => loadConversation(localStorage));
  const list = useRef<HTMLDivElement>(null);
  const endpoint = secureServiceUrl(serviceUrl);
  const token = user.token ?? "";
  const deps = (url: string): SupportDeps => ({ endpoint: url, fetch: (u, i) => fetch(u, i), storage: localStorage, now: Date.now });

  useEffect(() => {
    if (!open || !endpoint || !token || !conversation.conversationId) return;
    const id = conversation.conversationId;
    let live = true;
    const poll = () => void fetchMessages(deps(endpoint), token, id).then((got) => live && got && setMessages(got));
    poll();
    const timer = setInterval(poll, POLL_MS);
    return () => {
      live = false;
      clearInterval(timer);
    };
  }, [open, endpoint, token, conversation.conversationId]);

  useEffect(() => {
    list.current?.scrollTo({ top: list.current.scrollHeight });
  }, [messages]);

  const send = async () => {
    const body = input.trim();
    if (!body || !token || !user.email || sending || !endpoint) return;
    setInput("");
    setSending(true);
    setError(null);
    try {
      const sent = await sendSupportMessage(deps(endpoint), { ...user, token }, conversation, messages, body);
      setConversation(sent.conversation);
      setMessages(sent.messages);
    } catch (e) {
      setError(e instanceof Error && e.message ? e.message : "failed to send message");
      setInput(body);
    } finally {
      setSending(false);
    }
  };

  return (
    <div className="rec-row" data-support-chat>
      <div className="rec-content">
        <button className="help-collapse" aria-expanded={open} onClick={() => setOpen(!open)}>
          <span><b>{t("liveChat")}</b><div className="rec-sub">{t("liveChatHint")}</div></span>
          <span className="help-chevron">{open ? "▾" : "▸"}</span>
        </button>
        {open && !endpoint && <div className="rec-note" data-not-configured>{t("chatNotConfigured")}</div>}
        {open && endpoint && (
          <>
            <div ref={list} className={`help-chat-list ${messages.length ? "framed" : ""}`}>
              {messages.length === 0 && <div className="rec-note">{t("chatEmpty")}</div>}
              {messages.map((m, i) => (
                <div key={i} className="help-chat-message" data-from={m.from === "user" ? "user" : "support"}>
                  <span className="help-avatar">{m.from === "user" ? <PersonIcon /> : <BotIcon />}</span>
                  <div><div className="rec-sub">{m.from === "user" ? t("you") : t("support")}</div>
                    <div className="help-chat-body">{htmlText(m.body)}</div></div>
                </div>
              ))}
            </div>
            {error && <div className="help-error" data-chat-error>{error}</div>}
            <div className="help-chat-input">
              <input className="rec-input" value={input} placeholder={messages.length ? t("replyPlaceholder") : t("chatPlaceholder")}
                onChange={(e) => setInput(e.target.value)}
                onKeyDown={(e) => {
                  if (e.key === "Enter" && !e.shiftKey) {
                    e.preventDefault();
                    void send();
                  }
                }} />
              <button className="rec-order" data-action="send-chat" disabled={sending} onClick={() => void send()}>
                {sending ? <span className="help-spinner" /> : t("send")}</button>
            </div>
          </>
        )}
      </div>
    </div>
  );
}
