// The "general" section: language, start at login, automatic updates, an earlier version,
// pipe suggestions and capture-stall notifications, with the compact update notice.
import { useEffect, useRef, useState } from "react";
import { useTranslations } from "use-intl";
import { LANGUAGE_NAMES, useLocale, type Locale } from "../components/locale-provider";
import { useSettings } from "../components/settings-provider";
import { invoke } from "../lib/bridge";
import { commands, type CommandResult } from "../lib/commands";
import { toast } from "../lib/toast";
import { Description, SettingRow, Switch, SwitchRow } from "./controls";
import { installableVersions, SUGGESTION_HOURS, versionsUrl } from "./general-logic";
import { UpdateNotice } from "./update-notice";
import "./settings.css";

const HOUR_KEYS: Record<number, string> = { 1: "every1h", 2: "every2h", 3: "every3h", 6: "every6h", 12: "every12h", 24: "daily",
  72: "every3Days", 168: "weekly" };

export function GeneralSettings() {
  const t = useTranslations("settings.general");
  const { settings, updateSettings } = useSettings();
  const { locale, setLocale } = useLocale();
  const [version, setVersion] = useState<string | null>(null);
  const [versions, setVersions] = useState<string[]>([]);
  const [shown, setShown] = useState(false);
  const [installing, setInstalling] = useState(false);
  const installingRef = useRef(false);

  useEffect(() => {
    invoke<string>("plugin:app|version").then(setVersion, () => setVersion(null));
  }, []);

  const save = (partial: Record<string, unknown>) => updateSettings(partial).catch((e) =>
    toast({ title: "failed to save setting", description: String(e instanceof Error ? e.message : e), variant: "destructive" }));

  const suggestionsOn = settings.pipeSuggestionsEnabled !== false;
  const hours = typeof settings.pipeSuggestionFrequencyHours === "number" ? settings.pipeSuggestionFrequencyHours : 24;
  const tellScheduler = (enabled: boolean, h: number) => commands.pipeSuggestionsUpdateSettings(enabled, h).catch(() => undefined);

  const toggleVersions = async () => {
    if (versions.length > 0) return setShown((s) => !s);
    try {
      const res = await fetch(versionsUrl(settings.updateServerUrl));
      if (!res.ok) throw new Error("failed to fetch versions");
      const body = (await res.json()) as { versions?: unknown };
      setVersions(installableVersions(body.versions, version));
      setShown(true);
    } catch (e) {
      toast({ title: t("failedLoadVersions"), description: e instanceof Error ? e.message : String(e), variant: "destructive" });
    }
  };

  const install = async (v: string) => {
    if (installingRef.current) return;
    installingRef.current = true;
    setInstalling(true);
    toast({ title: t("downloading"), description: t("installingVOwnRiskDb", { version: v }), duration: 10_000 });
    const res = (await commands.rollbackToVersion(v).catch((e: unknown) => ({ status: "error", error: String(e) }))) as CommandResult;
    if (res.status === "error") {
      installingRef.current = false;
      setInstalling(false);
      toast({ title: t("rollbackFailed"), description: res.error || "unknown error", variant: "destructive", duration: 5000 });
    }
  };

  return (
    <div className="settings-section" data-settings-body="general">
      <div className="setting-row">
        <Description>{t("startupUpdatesNotifications")}</Description>
        <UpdateNotice form="compact" />
      </div>
      <SettingRow name="language" title={t("language")} description={t("choosePreferredDisplayLanguage")}>
        <select className="select" data-field="language" value={locale} onChange={(e) => setLocale(e.target.value as Locale)}>
          {(Object.keys(LANGUAGE_NAMES) as Locale[]).map((l) => <option key={l} value={l}>{LANGUAGE_NAMES[l]}</option>)}
        </select>
      </SettingRow>
      <SwitchRow name="auto-start" title={t("autoStart")} description={t("launchWhenComputerStarts")}
        checked={settings.autoStartEnabled === true} onChange={(on) => void save({ autoStartEnabled: on })} />
      <SwitchRow name="auto-update" title={t("autoUpdate")} description={t("installUpdatesAutomatically")}
        checked={settings.autoUpdate !== false} onChange={(on) => void save({ autoUpdate: on })} />
      <SettingRow name="version" title={`${t("version")}${version ? ` ${version}` : ""}`} description={t("installPreviousVersionOwnRisk")}>
        <button className="small-button" data-action="versions" disabled={installing} onClick={() => void toggleVersions()}>
          {installing ? t("installing") : shown ? t("hide") : t("showVersions")}
        </button>
      </SettingRow>
      {shown && (
        <div className="version-list" data-field="versions">
          <div className="warning-note">⚠️ {t("databaseMigrationsNotReversedUse")}</div>
          {versions.map((v) => (
            <div key={v} className="usage-line"><span>v{v}</span>
              <button className="small-button" disabled={installing} data-install={v} onClick={() => void install(v)}>install</button></div>
          ))}
        </div>
      )}
      <SettingRow name="pipe-suggestions" title={t("pipeSuggestions")} description={t("getPeriodicNotificationsAutomationIdeas")}>
        <select className="select" data-field="suggestion-hours" disabled={!suggestionsOn} value={hours} onChange={(e) => {
          const h = Number(e.target.value);
          void save({ pipeSuggestionFrequencyHours: h });
          void tellScheduler(suggestionsOn, h);
        }}>
          {SUGGESTION_HOURS.map((h) => <option key={h} value={h}>{t(HOUR_KEYS[h])}</option>)}
        </select>
        <Switch name="pipe-suggestions" checked={suggestionsOn} onChange={(on) => {
          void save({ pipeSuggestionsEnabled: on });
          void tellScheduler(on, hours);
        }} />
      </SettingRow>
      <SwitchRow name="restart-notifications" title={t("restartNotifications")} description={t("showNotificationWhenAudioScreen")}
        checked={settings.showRestartNotifications !== false} onChange={(on) => void save({ showRestartNotifications: on })} />
    </div>
  );
}
