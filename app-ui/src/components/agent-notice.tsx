// The one notice for a coding agent that cannot run, wherever the agent is needed (the chat,
// the pipes section, the AI settings): the plain sentence, the installer's own words behind a
// "details" control, and a way to the settings where the package is named and installed again.
import { useState } from "react";
import { useTranslations } from "use-intl";
import { commands } from "../lib/commands";

export function AgentNotice(p: { reason: string; detail: string | null; state?: string; settingsLink?: boolean; className?: string }) {
  const t = useTranslations("codingAgent");
  const [open, setOpen] = useState(false);
  return (
    <div className={`agent-notice ${p.className ?? ""}`} role="status" data-agent-notice="" data-agent-state={p.state}>
      <span className="agent-reason">{p.reason}</span>
      {p.detail && (
        <button className="link-button" data-action="agent-details" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
          {open ? t("hideDetails") : t("details")}
        </button>
      )}
      {p.settingsLink && (
        <button className="link-button" data-action="agent-settings"
          onClick={() => void commands.showWindow({ Home: { page: "ai" } }).catch(() => undefined)}>{t("openSettings")}</button>
      )}
      {open && p.detail && <pre className="agent-detail" data-agent-detail="">{p.detail}</pre>}
    </div>
  );
}
