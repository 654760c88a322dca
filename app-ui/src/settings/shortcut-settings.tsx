// The "shortcuts" section: one row per global shortcut with its recorder and switch, and the
// shortcut reminder overlay's switch.
import { useEffect, useRef, useState } from "react";
import { useTranslations } from "use-intl";
import { useSettings } from "../components/settings-provider";
import { usePlatform } from "../hooks/use-platform";
import { invoke } from "../lib/bridge";
import { commands, type CommandResult } from "../lib/commands";
import { toast } from "../lib/toast";
import { Card, Description, Switch, SwitchRow } from "./controls";
import { combinationOf, disableShortcut, displayParts, rowStatus, saveShortcut, SHORTCUT_ROWS, type ShortcutDeps } from "./shortcut-logic";
import { WaylandShortcutsNote } from "./wayland-session";
import "./settings.css";

function useShortcutDeps(): ShortcutDeps {
  const { settings, updateSettings } = useSettings();
  // The record as this section last wrote it: the provider's copy arrives a moment later.
  const mirror = useRef<Record<string, unknown>>(settings);
  const seen = useRef(settings);
  if (seen.current !== settings) {
    seen.current = settings;
    mirror.current = settings;
  }
  return {
    settings: () => mirror.current,
    update: async (partial) => {
      mirror.current = { ...mirror.current, ...partial };
      await updateSettings(partial);
    },
    register: async (args) => (await commands.updateGlobalShortcuts(...args)) as CommandResult,
    toast: (title, description, destructive) => toast({ title, description, variant: destructive ? "destructive" : "default" }),
    showReminder: (s) => commands.showShortcutReminder(s),
  };
}

export function ShortcutSettings() {
  const t = useTranslations("settings.shortcuts");
  const { settings, updateSettings } = useSettings();
  const deps = useShortcutDeps();
  const [recording, setRecording] = useState<string | null>(null);
  const reminderOn = settings.showShortcutOverlay !== false;
  return (
    <div className="settings-section" data-settings-body="shortcuts">
      <Description>{t("keyboardShortcutsHotkeys")}</Description>
      <WaylandShortcutsNote />
      {SHORTCUT_ROWS.map(([key, title, description]) => (
        <ShortcutRow key={key} settingKey={key} title={t(title)} description={t(description)} deps={deps}
          recording={recording === key} onRecording={(on) => setRecording(on ? key : null)} />
      ))}
      <SwitchRow name="shortcut-reminder" title={t("showShortcutReminder")} description={t("overlayShowingBrindlewoodShortcut")}
        checked={reminderOn} onChange={async (on) => {
          await updateSettings({ showShortcutOverlay: on });
          const shown = on ? commands.showShortcutReminder(String(settings.showGlimmerboxShortcut ?? "")) : commands.hideShortcutReminder();
          await shown.catch(() => undefined);
        }} />
    </div>
  );
}

function ShortcutRow(p: { settingKey: string; title: string; description: string; deps: ShortcutDeps; recording: boolean;
  onRecording(on: boolean): void }) {
  const { settings } = useSettings();
  const { isMac } = usePlatform();
  const status = rowStatus(settings, p.settingKey);
  const value = typeof settings[p.settingKey] === "string" ? (settings[p.settingKey] as string) : "";

  useEffect(() => {
    if (!p.recording) return;
    invoke("suspend_global_shortcuts").catch(() => undefined);
    // A recorded combination is handed to the shell to register (which ends the suspension,
    // keeping the previous set when it refuses); a recording left without one resumes it.
    let handed = false;
    const down = (e: KeyboardEvent) => {
      e.preventDefault();
      e.stopPropagation();
      const got = combinationOf(e);
      if (!got) return;
      if ("refused" in got) {
        p.deps.toast("shortcut not recorded", got.refused, true);
        return;
      }
      handed = true;
      p.onRecording(false);
      // A combination refused before the shell saw it leaves the shortcuts suspended: resumed.
      void saveShortcut(p.settingKey, got.combination, p.deps)
        .then((r) => (r === "conflict" ? invoke("resume_global_shortcuts") : undefined)).catch(() => undefined);
    };
    window.addEventListener("keydown", down, true);
    return () => {
      window.removeEventListener("keydown", down, true);
      if (!handed) invoke("resume_global_shortcuts").catch(() => undefined);
    };
    // The recorder's life is one recording.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [p.recording]);

  return (
    <Card name={`shortcut-${p.settingKey}`}>
      <div className="setting-row" data-shortcut={p.settingKey} data-status={status}>
        <div className="setting-text">
          <div className="setting-title">{p.title}</div>
          <div className="setting-description">{p.description}</div>
        </div>
        <div className="setting-control">
          <button className={`key-button ${status !== "enabled" ? "dim" : ""} ${p.recording ? "recording" : ""}`} data-action="record"
            onClick={() => status !== "disabled" && p.onRecording(true)}>
            {p.recording ? "recording..." : status === "disabled" ? "Disabled" : status === "unassigned" ? <kbd>Unassigned</kbd>
              : <>{displayParts(value, isMac).map((part, i) => <kbd key={i}>{part}</kbd>)} ✎</>}
          </button>
          <Switch name={`enable-${p.settingKey}`} checked={status === "enabled"} disabled={status === "unassigned"} onChange={(on) => {
            p.onRecording(false);
            if (on) void saveShortcut(p.settingKey, value, p.deps);
            else void disableShortcut(p.settingKey, p.deps);
          }} />
        </div>
      </div>
    </Card>
  );
}
