// The way from every main window (the timeline, the search window, the chat window) to the
// home window and its settings: on desktops that draw no tray, nothing else leads there.
import { useTranslations } from "use-intl";
import { commands } from "../lib/commands";
import { SettingsIcon } from "./icons";

export function HomeButton(p: { className?: string; labelled?: boolean; onOpened?(): void }) {
  const t = useTranslations("common");
  const open = async () => {
    const r = await commands.showWindow({ Home: { page: "general" } }).catch((e: unknown) => ({ status: "error" as const, error: String(e) }));
    if (r.status === "error") console.error("failed to open the home window:", r.error);
    else p.onOpened?.();
  };
  return (
    <button className={p.className ?? "control-button"} data-action="open-home" title={t("openSettings")} aria-label={t("openSettings")}
      data-no-drag="" onClick={() => void open()}>
      <SettingsIcon />{p.labelled && <span>{t("settings")}</span>}
    </button>
  );
}
