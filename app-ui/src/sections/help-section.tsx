// The help section of the main window: logs and feedback sent to the product's log service
// (answered with a share link), the idea board and change log on the product's web site.
import { useState } from "react";
import { useTranslations } from "use-intl";
import { invoke } from "../lib/bridge";
import { toast } from "../lib/toast";
import { useSettings } from "../components/settings-provider";
import { sendLogs } from "../onboarding/log-upload";
import { helpLogCut } from "./records";
import "./sections.css";

export function HelpSection() {
  const t = useTranslations("helpSection");
  const { settings } = useSettings();
  const [feedback, setFeedback] = useState("");
  const [sending, setSending] = useState(false);
  const [shareLink, setShareLink] = useState("");
  const [copied, setCopied] = useState(false);
  const site = typeof settings.websiteUrl === "string" && /^https?:\/\//.test(settings.websiteUrl) ? settings.websiteUrl.replace(/\/$/, "") : null;
  const logService = typeof settings.logServiceUrl === "string" ? settings.logServiceUrl.replace(/\/$/, "") : "";

  const send = async () => {
    setSending(true);
    try {
      const answer = (await sendLogs(settings, "", feedback, undefined, {
        files: 5, cut: helpLogCut, unreadable: (e) => `[Error reading file: ${e instanceof Error ? e.message : String(e)}]`,
        extraConfirm: { glimmerbox_id: settings.analyticsId ?? null }, requireFiles: true,
      })) as { data?: { id?: string } } | null;
      if (answer?.data?.id) setShareLink(`${logService}/logs/${answer.data.id}`);
    } catch (e) {
      console.error("log sharing failed:", e);
      toast({ title: t("sharingFailed"), description: e instanceof Error ? e.message : String(e), variant: "destructive" });
    } finally {
      setSending(false);
    }
  };
  const open = (path: string) => site && void invoke("plugin:opener|open_url", { url: site + path }).catch(() => undefined);

  return (
    <div className="rec-section help-section" data-records="help">
      <div className="rec-note">{t("intro")}</div>
      <div className="rec-row"><div className="rec-content">
        <b>{t("sendLogs")}</b><div className="rec-sub">{t("logsIncluded")}</div>
        {shareLink ? (
          <div className="help-share" data-share-link={shareLink}>
            <span className="help-dot" />{shareLink}
            <button title={t("copyShareLink")} onClick={() => {
              void navigator.clipboard?.writeText(shareLink).then(() => {
                setCopied(true);
                setTimeout(() => setCopied(false), 3000);
              }, () => undefined);
            }}>{copied ? "✓" : "⧉"}</button>
            <button title="Dismiss" onClick={() => {
              setShareLink("");
              setFeedback("");
            }}>✕</button>
          </div>
        ) : (
          <>
            <textarea className="help-text" placeholder={t("placeholder")} value={feedback} onChange={(e) => setFeedback(e.target.value)} />
            <button className="rec-wide" disabled={sending} data-action="send-feedback" onClick={() => void send()}>
              {sending ? t("sending") : t("sendButton")}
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
    </div>
  );
}
