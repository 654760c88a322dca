// The "recording" section: the power-mode card, the data folder, the audio group, the screen
// group and the system group, with Apply & Restart for what the engine reads at its start.
import { useEffect, useRef, useState } from "react";
import { useTranslations } from "use-intl";
import { useSettings } from "../components/settings-provider";
import { listen } from "../lib/bridge";
import { commands, type CommandResult } from "../lib/commands";
import { toast } from "../lib/toast";
import { AudioGroup } from "./audio-settings";
import { ApplyRestart, Card, Description, GroupHeading, SettingRow, SwitchRow } from "./controls";
import { PowerModeCard } from "./power-mode-card";
import { portTyping, reconcileDevices, toggleMonitor, type AudioDeviceRecord, type MonitorRecord } from "./recording-change";
import { restartTexts, useSectionChange } from "./use-section-change";
import { RecordingWriteNote, useRecordingHealth } from "./recording-health";
import { WaylandRecordingNote } from "./wayland-session";
import "./settings.css";

export function RecordingSettings() {
  const t = useTranslations("settings.recording");
  const section = useSectionChange({
    validate: true,
    texts: restartTexts(t, "updatingRecordingSettings"),
  });
  const { settings, change, errors } = section;
  const [monitors, setMonitors] = useState<MonitorRecord[]>([]);
  const [devices, setDevices] = useState<AudioDeviceRecord[]>([]);
  const [portError, setPortError] = useState<string | null>(null);

  useEffect(() => {
    let gone = false;
    (async () => {
      try {
        const m = await commands.getMonitors();
        if (m.status === "error") throw new Error(`Failed to fetch monitors: ${m.error}`);
        const d = await commands.getAudioDevices();
        if (d.status === "error") throw new Error(`Failed to fetch audio devices: ${d.error}`);
        if (gone) return;
        setMonitors(m.data ?? []);
        setDevices(d.data ?? []);
        const stored = (k: string) => (Array.isArray(settings[k]) ? (settings[k] as string[]) : ["default"]);
        const next = reconcileDevices(stored("monitorIds"), stored("audioDevices"), m.data ?? [], d.data ?? []);
        await change(next, false);
      } catch (e) {
        console.error("Failed to load devices:", e);
      }
    })();
    return () => {
      gone = true;
    };
    // Once per opening of the section.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    const off = listen("data-dir-fallback", () => toast({ title: "custom data directory unavailable",
      description: "the configured data directory could not be accessed. recordings are using the default directory (~/.brindlewood).",
      variant: "destructive", duration: 10_000 }));
    return () => void off.then((u) => u());
  }, []);

  const visionOn = settings.disableVision !== true;
  // In a Wayland session the screens are chosen in the desktop's sharing dialog, not here.
  // Followed while the section is open: the portal's state, and why recordings cannot be saved.
  const health = useRecordingHealth(true);
  const display = health?.display ?? null;
  const chooseMonitors = visionOn && display?.layer !== "wayland";
  const monitorIds = Array.isArray(settings.monitorIds) ? (settings.monitorIds as string[]) : ["default"];
  const blocked = Object.keys(errors).length > 0 || portError !== null;

  return (
    <div className="settings-section" data-settings-body="recording">
      <Description>{t("screenAudioRecordingPreferences")}</Description>
      <ApplyRestart pending={section.restartPending} applying={section.applying} blocked={blocked} label={t("applyRestart")}
        onApply={section.apply} />
      <PowerModeCard />
      <RecordingWriteNote problems={health?.writeProblems ?? []} />
      <DataDirRow change={change} />
      <GroupHeading>{t("audio")}</GroupHeading>
      <AudioGroup change={change} devices={devices} errors={errors} />
      <GroupHeading>{t("screen")}</GroupHeading>
      <WaylandRecordingNote session={display} />
      <SwitchRow name="screen-recording" title={t("screenRecording")} description={t("captureScreenshotsFromMonitors")}
        checked={visionOn} onChange={(on) => change({ disableVision: !on })} />
      {chooseMonitors && (
        <SwitchRow name="all-monitors" title={t("useAllMonitors")} description={t("takeScreenshotFromAllAvailable")}
          checked={settings.useAllMonitors === true} onChange={(on) => change({ useAllMonitors: on })} />
      )}
      {chooseMonitors && settings.useAllMonitors !== true && (
        <Card name="monitors">
          <div className="setting-title">{t("monitors")}</div>
          <div className="monitor-tiles">
            <MonitorTile label={t("default")} selected={monitorIds.includes("default")} value="default"
              onPress={() => change({ monitorIds: toggleMonitor(monitorIds, "default") })} />
            {monitors.map((m) => (
              <MonitorTile key={m.stableId} value={m.stableId} label={m.name || `Monitor ${m.id}`} size={`${m.width}x${m.height}`}
                selected={monitorIds.includes(m.stableId)} onPress={() => change({ monitorIds: toggleMonitor(monitorIds, m.stableId) })} />
            ))}
          </div>
        </Card>
      )}
      <GroupHeading>{t("system")}</GroupHeading>
      <SettingRow name="port" title={t("serverPort")} description={t("requiresRestart")}>
        <PortField saved={typeof settings.port === "number" ? settings.port : 3030} onSave={(port) => void change({ port })}
          onError={setPortError} />
      </SettingRow>
      {(portError ?? errors.port) && <div className="field-error" data-error="port">{portError ?? errors.port}</div>}
      <SwitchRow name="chinese-mirror" title={t("chineseMirror")} description={t("usersChina")}
        checked={settings.useChineseMirror === true} onChange={(on) => change({ useChineseMirror: on })} />
    </div>
  );
}

// The port as typed; saved through `onSave` only as a valid port once the user has finished
// typing it (portTyping). A saved port that changes elsewhere shows unless the user is typing.
function PortField(p: { saved: number; onSave(port: number): void; onError(error: string | null): void }) {
  const [text, setText] = useState(String(p.saved));
  const typing = useRef(false);
  const latest = useRef(p);
  latest.current = p;
  const [field] = useState(() => portTyping({
    save: (port) => {
      typing.current = false;
      if (port !== latest.current.saved) latest.current.onSave(port);
    },
    showError: (error) => {
      if (error) typing.current = false;
      latest.current.onError(error);
    },
    schedule: (run, ms) => {
      const timer = setTimeout(run, ms);
      return () => clearTimeout(timer);
    },
  }));
  useEffect(() => () => field.dispose(), [field]);
  useEffect(() => {
    if (!typing.current) setText(String(p.saved));
  }, [p.saved]);
  return (
    <input className="text-input narrow" type="text" inputMode="numeric" data-field="port" value={text}
      onChange={(e) => {
        typing.current = true;
        setText(e.target.value);
        field.type(e.target.value);
      }}
      onBlur={() => field.finish()} onKeyDown={(e) => e.key === "Enter" && field.finish()} />
  );
}

function MonitorTile(p: { label: string; size?: string; selected: boolean; value: string; onPress(): void }) {
  return (
    <button className={`monitor-tile ${p.selected ? "selected" : ""}`} data-monitor={p.value} aria-pressed={p.selected} onClick={p.onPress}>
      <svg width="80" height="56" viewBox="0 0 80 56" aria-hidden="true">
        <rect x="6" y="4" width="68" height="40" rx="3" fill="none" stroke="currentColor" strokeWidth="2" />
        <path d="M32 52h16M40 44v8" stroke="currentColor" strokeWidth="2" />
        {p.selected && <path d="M30 24l7 7 13-14" fill="none" stroke="currentColor" strokeWidth="3" />}
      </svg>
      <span className="monitor-label">{p.label}</span>
      {p.size && <span className="monitor-size">{p.size}</span>}
    </button>
  );
}

// The data folder: shown, reset to the default, or changed to a folder the shell accepts. The
// shell has no folder picker, so the new folder is typed; validate_data_dir judges it first,
// and a refused folder never reaches the settings.
function DataDirRow(p: { change(partial: Record<string, unknown>, restart?: boolean): Promise<void> }) {
  const t = useTranslations("settings.recording");
  const { settings, getDataDir } = useSettings();
  const [editing, setEditing] = useState<string | null>(null);
  const dir = typeof settings.dataDir === "string" ? settings.dataDir : "default";
  const custom = dir !== "" && dir !== "default";

  const submit = async () => {
    const path = (editing ?? "").trim();
    if (!path) return setEditing(null);
    try {
      const valid = (await commands.validateDataDir(path)) as CommandResult;
      if (valid.status === "error") {
        toast({ title: "invalid directory", description: valid.error, variant: "destructive", duration: 5000 });
        return;
      }
      await p.change({ dataDir: path });
      setEditing(null);
    } catch {
      toast({ title: "error", description: "failed to change data directory", variant: "destructive", duration: 5000 });
    }
  };

  return (
    <Card name="data-dir">
      <div className="setting-row">
        <div className="setting-text">
          <div className="setting-title">{t("dataDirectory")}</div>
          <div className="setting-description truncate" data-field="data-dir-shown">{custom ? dir : t("brindlewoodDefault")}</div>
          <div className="setting-note">{t("changingDirectoryStartsFreshRecordings")}</div>
        </div>
        <div className="setting-control">
          {custom && <button className="small-button" onClick={() => p.change({ dataDir: "default" })}>{t("reset")}</button>}
          <button className="small-button" data-action="change-data-dir"
            onClick={async () => setEditing(await getDataDir().catch(() => ""))}>{t("change")}</button>
        </div>
      </div>
      {editing !== null && (
        <form className="inline-form" onSubmit={(e) => { e.preventDefault(); void submit(); }}>
          <input className="text-input" data-field="data-dir" value={editing} autoFocus onChange={(e) => setEditing(e.target.value)} />
          <button className="small-button" type="submit">OK</button>
          <button className="small-button" type="button" onClick={() => setEditing(null)}>×</button>
        </form>
      )}
    </Card>
  );
}
