// The help section of the main window: logs, the recent chat history (personal details taken
// out) and optional attachments sent with a feedback text to the product's log service (answered
// with a share link), the idea board and change log on the product's web site, and the live
// support chat for a signed-in user with an e-mail.
import { useRef, useState } from "react";
import { useTranslations } from "use-intl";
import { invoke } from "../lib/bridge";
import { openLink } from "../lib/open-external";
import { toast } from "../lib/toast";
import { Icon } from "../components/icons";
import { useSettings } from "../components/settings-provider";
import { useEngineHealth } from "../hooks/use-engine-health";
import { secureServiceUrl, sendLogs } from "../onboarding/log-upload";
import { captureLastMinutes, chatHistoryBlock, dataUrlBlob, screenshotFromFile } from "./feedback";
import { helpLogCut } from "./records";
import { SupportChatCard } from "./support-chat-card";
import "./sections.css";
import { copyFailure, copyText } from "../lib/clipboard";

const CopyIcon = () => <Icon size={12}><rect x="9" y="9" width="12" height="12" rx="2" /><path d="M5 15H4a1 1 0 0 1-1-1V4a1 1 0 0 1 1-1h10a1 1 0 0 1 1 1v1" /></Icon>;
const CheckIcon = () => <Icon size={12}><path d="M20 6 9 17l-5-5" /></Icon>;

// The history block, or nothing when the history cannot be read.
async function historyTail(): Promise<string> {
  try {
    return chatHistoryBlock(await invoke<unknown[]>("chat_history_list"));
  } catch (e) {
    console.error("failed to load chat history:", e);
    return "";
  }
}

export function HelpSection() {
  const t = useTranslations("helpSection");
  const { settings } = useSettings();
  const { health } = useEngineHealth();
  const [feedback, setFeedback] = useState("");
  const [sending, setSending] = useState(false);
  const [shareLink, setShareLink] = useState("");
  const [copied, setCopied] = useState(false);
  const [screenshot, setScreenshot] = useState<string | null>(null);
  const [recording, setRecording] = useState<string | null>(null);
  const [capturing, setCapturing] = useState(false);
  const picker = useRef<HTMLInputElement>(null);
  const site = typeof settings.websiteUrl === "string" && /^https?:\/\//.test(settings.websiteUrl) ? settings.websiteUrl.replace(/\/$/, "") : null;
  const logService = secureServiceUrl(settings.logServiceUrl);
  const user = (settings.user ?? {}) as { token?: string | null; email?: string | null; name?: string | null };

  const send = async () => {
    setSending(true);
    try {
      const answer = (await sendLogs(settings, await historyTail(), feedback, undefined, {
        files: 5, cut: helpLogCut, unreadable: (e) => `[Error reading file: ${e instanceof Error ? e.message : String(e)}]`,
        extraConfirm: { glimmerbox_id: settings.analyticsId ?? null }, requireFiles: true,
        screenshot: screenshot ? dataUrlBlob(screenshot) : undefined, videoPath: recording ?? undefined,
      })) as { data?: { id?: string } } | null;
      if (answer?.data?.id) setShareLink(`${logService}/logs/${answer.data.id}`);
    } catch (e) {
      console.error("log sharing failed:", e);
      toast({ title: t("sharingFailed"), description: e instanceof Error ? e.message : String(e), variant: "destructive" });
    } finally {
      setSending(false);
    }
  };

  const pickScreenshot = async (file: File | undefined) => {
    if (!file) return;
    try {
      setScreenshot(await screenshotFromFile(file));
    } catch (e) {
      console.error("Failed to select screenshot:", e);
    } finally {
      if (picker.current) picker.current.value = "";
    }
  };

  const capture = async () => {
    setCapturing(true);
    try {
      setRecording(await captureLastMinutes());
    } catch (e) {
      console.error("failed to capture video:", e);
      toast({ title: t("videoFailed"), description: t("videoFailedHint"), variant: "destructive" });
    } finally {
      setCapturing(false);
    }
  };

  const dismiss = () => {
    setShareLink("");
    setFeedback("");
    setScreenshot(null);
    setRecording(null);
  };
  const open = (path: string) => site && void openLink(site + path);

  return (
    <div className="rec-section help-section" data-records="help">
      <div className="rec-note">{t("intro")}</div>
      <div className="rec-row"><div className="rec-content">
        <b>{t("sendLogs")}</b><div className="rec-sub">{t("logsIncluded")}</div>
        {!logService && <div className="rec-note" data-not-configured>{t("logsNotConfigured")}</div>}
        {shareLink ? (
          <div className="help-share" data-share-link={shareLink}>
            <span className="help-dot" />{shareLink}
            <button title={t("copyShareLink")} onClick={() => {
              void copyText(shareLink).then(() => {
                setCopied(true);
                setTimeout(() => setCopied(false), 3000);
              }, (e: unknown) => toast({ title: "could not copy the link", description: copyFailure(e), variant: "destructive" }));
            }}>{copied ? <CheckIcon /> : <CopyIcon />}</button>
            <button title="Dismiss" data-action="dismiss-share" onClick={dismiss}>✕</button>
          </div>
        ) : (
          <>
            <textarea className="help-text" placeholder={t("placeholder")} value={feedback} onChange={(e) => setFeedback(e.target.value)} />
            <div className="help-attach">
              <input ref={picker} type="file" accept="image/*" hidden data-screenshot-picker
                onChange={(e) => void pickScreenshot(e.target.files?.[0])} />
              <button className={`rec-order ${screenshot ? "selected" : ""}`} data-action="attach-screenshot" disabled={!!screenshot}
                onClick={() => picker.current?.click()}>{t("screenshot")}</button>
              <button className={`rec-order ${recording ? "selected" : ""}`} data-action="attach-recording" title={t("recordingHint")}
                disabled={capturing || health?.status === "error"} onClick={() => void capture()}>
                {t("recording")} <small>{capturing ? <span className="help-spinner" /> : "5m"}</small></button>
            </div>
            {screenshot && (
              <div className="help-preview">
                <img src={screenshot} alt="Screenshot preview" />
                <button title="remove" data-action="remove-screenshot" onClick={() => setScreenshot(null)}>✕</button>
              </div>
            )}
            <div className="rec-note">{t("historyNote")}</div>
            <button className="rec-wide" disabled={sending || !logService} data-action="send-feedback" onClick={() => void send()}>
              {sending ? <><span className="help-spinner" /> {t("sending")}</> : t("sendButton")}
            </button>
          </>
        )}
      </div></div>
      {site && (
        <div className="rec-row"><div className="rec-content"><b>{t("ideas")}</b><div className="rec-sub">{t("ideasHint")}</div>
          <button className="rec-order" onClick={() => open("/ideas")}>{site.replace(/^https?:\/\//, "")}/ideas →</button></div></div>
      )}
      <div className="rec-row"><div className="rec-content"><b>{t("issues")}</b><div className="rec-sub">{t("issuesHint")}</div>
        <button className="rec-order" onClick={() => console.log("反馈功能暂未开放")}>{t("open")}</button></div></div>
      {site && (
        <div className="rec-row"><div className="rec-content"><b>{t("changelog")}</b><div className="rec-sub">{t("changelogHint")}</div>
          <button className="rec-order" onClick={() => open("/changelog")}>{site.replace(/^https?:\/\//, "")}/changelog →</button></div></div>
      )}
      <div className="rec-row"><div className="rec-content"><b>{t("bookCall")}</b><div className="rec-sub">{t("bookCallHint")}</div>
        <button className="rec-order" onClick={() => console.log("预约功能暂未开放")}>{t("schedule")}</button></div></div>
      {user.email && <SupportChatCard serviceUrl={settings.supportChatUrl} user={{ ...user, email: user.email }} />}
    </div>
  );
}
