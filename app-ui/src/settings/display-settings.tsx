// The "display" section: theme, timeline mode, chat on top, the overlay in screen recordings
// and the beta download.
import { useTranslations } from "use-intl";
import { useTheme } from "../components/root-layout";
import { useSettings } from "../components/settings-provider";
import { invoke } from "../lib/bridge";
import { commands } from "../lib/commands";
import { toast } from "../lib/toast";
import { Card, Description, SettingRow, Switch, SwitchRow } from "./controls";
import "./settings.css";

export function DisplaySettings() {
  const t = useTranslations("settings.display");
  const { settings, updateSettings } = useSettings();
  const { theme, setTheme } = useTheme();
  const mode = settings.overlayMode === "window" ? "window" : "fullscreen";
  const resetMain = () => commands.resetMainWindow().catch(() => undefined);

  const chooseMode = async (value: "fullscreen" | "window", label: string) => {
    await updateSettings({ overlayMode: value });
    await resetMain();
    toast({ title: t("overlayModeUpdated"), description: t("pressShortcutOpenTimelineMode", { mode: label.toLowerCase() }) });
  };

  return (
    <div className="settings-section" data-settings-body="display">
      <Description>{t("themeWindowsOverlayAppearance")}</Description>
      <Card name="theme">
        <div className="setting-title">{t("theme")}</div>
        <div className="mode-buttons" role="radiogroup">
          {([["system", "🖥"], ["light", "☀"], ["dark", "☾"]] as const).map(([value, icon]) => (
            <button key={value} role="radio" aria-checked={theme === value} className={`mode-button ${theme === value ? "selected" : ""}`}
              data-theme-choice={value} onClick={() => setTheme()}>{icon} {t(value)}</button>
          ))}
        </div>
      </Card>
      <Card name="timeline-mode">
        <div className="setting-title">{t("timelineMode")}
          <span className="setting-tip" title="Overlay uses a floating system panel; Window uses the app's own resizable window.">ⓘ</span></div>
        <div className="setting-note">{t("reopenTimelineApply")}</div>
        <div className="mode-buttons">
          {([["fullscreen", "overlay", "floatingPanel"], ["window", "window", "resizableWindow"]] as const).map(([value, label, desc]) => (
            <button key={value} data-overlay-mode={value} className={`mode-button ${mode === value ? "selected" : ""}`}
              onClick={() => void chooseMode(value, t(label))}>
              <span className="mode-label">{t(label)}</span><span className="mode-description">{t(desc)}</span>
            </button>
          ))}
        </div>
      </Card>
      <SwitchRow name="chat-on-top" title={t("chatAlwaysTop")} description={t("keepChatWindowAboveOther")}
        checked={settings.chatAlwaysOnTop !== false} onChange={(on) => void updateSettings({ chatAlwaysOnTop: on })} />
      <SettingRow name="overlay-capture" title={t("showOverlayScreenRecording")} description={t("letObsScreenStudioCapture")}
        tooltip="When enabled, the glimmerbox overlay will be visible in screen recordings and screenshots made by other apps like OBS or Screen Studio.">
        <Switch name="overlay-capture" checked={settings.showOverlayInScreenRecording === true} onChange={async (on) => {
          await updateSettings({ showOverlayInScreenRecording: on });
          await resetMain();
          toast({ title: on ? t("overlayVisibleScreenRecorders") : t("overlayHiddenFromScreenRecorders"), description: t("pressShortcutOpenOverlayNew") });
        }} />
      </SettingRow>
      <SettingRow name="beta" title={t("betaVersion")} description={t("runsAlongsideStable")}>
        <button className="small-button" data-action="beta" onClick={async () => {
          const site = typeof settings.productSiteUrl === "string" ? settings.productSiteUrl.replace(/\/+$/, "") : "";
          // The product's web site is a setting; none is built in.
          if (!/^https?:\/\//.test(site)) return toast({ title: "no download page", description: "no product web site is configured", variant: "destructive" });
          const opened = await invoke("plugin:opener|open_url", { url: `${site}/beta` }).then(() => true, (e: unknown) => {
            toast({ title: "failed to open the download page", description: String(e), variant: "destructive" });
            return false;
          });
          if (opened) toast({ title: t("openingBetaDownload"), description: t("downloadBetaAppRunAlongside"), duration: 5000 });
        }}>{t("download")} ↗</button>
      </SettingRow>
    </div>
  );
}
