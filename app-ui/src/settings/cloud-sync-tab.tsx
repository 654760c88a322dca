// The storage section's "Sync" tab: sets up end-to-end encrypted sync (asking for the password
// only when another machine set it up with one this machine does not know), then shows the
// state, the linked devices, the key for another machine and the destructive actions.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { useTranslations } from "use-intl";
import { useSettings } from "../components/settings-provider";
import { AlertIcon, CheckIcon, CopyIcon, MonitorIcon, RefreshIcon } from "../components/icons";
import { commands, deletedRowCount, type CommandResult } from "../lib/commands";
import { engine, engineData } from "../lib/engine";
import { DOCS_SITE, openLink } from "../lib/open-external";
import { toast } from "../lib/toast";
import { relativeStart } from "../pipes/pipe-model";
import { Card, Switch, SwitchRow } from "./controls";
import { backendSetup, nextCheckDelay, passwordTooShort, type Phase, type SyncDevice, type SyncStatus } from "./cloud-sync-logic";
import { shellSyncDeps } from "./sync-resume";
import { copyAndSay, copyText } from "../lib/clipboard";

type StorageCounts = Map<string, { frames: number; audioChunks: number }>;

const failText = (r: CommandResult) => (r.status === "error" ? r.error : "");

async function loadStorageCounts(): Promise<StorageCounts> {
  const rows = await engineData(engine.GET("/data/device-storage")).catch(() => []);
  return new Map((Array.isArray(rows) ? rows : []).map((r) => [r.machine_id, { frames: r.frames, audioChunks: r.audio_chunks }]));
}

export function CloudSyncTab() {
  const t = useTranslations("settings.cloudSync");
  const { settings, isSettingsLoaded } = useSettings();
  const [phase, setPhase] = useState<Phase>("loading");
  const [status, setStatus] = useState<SyncStatus | null>(null);
  const [devices, setDevices] = useState<SyncDevice[]>([]);
  const [counts, setCounts] = useState<StorageCounts>(new Map());
  const [checking, setChecking] = useState(false);
  const settingsRef = useRef(settings);
  settingsRef.current = settings;

  // Runs may overlap (settings load, polling, the re-check button); each sets the phase as it
  // ends and the last to end wins.
  const check = useCallback(async (): Promise<boolean> => {
    const user = settingsRef.current.user;
    if (!user?.token || !user?.id) {
      setPhase("onboarding");
      return false;
    }
    try {
      const { phase: next, loaded } = await backendSetup(shellSyncDeps());
      if (loaded) {
        setStatus(loaded.status);
        setDevices(loaded.devices);
      }
      setCounts(await loadStorageCounts());
      setPhase(next);
    } catch (e) {
      // The bridge itself failed: the password view at least lets the user try again.
      console.error("cloud sync set-up failed:", e);
      setPhase("password");
    }
    return true;
  }, []);

  useEffect(() => {
    if (isSettingsLoaded) void check();
  }, [isSettingsLoaded, check]);

  // While signed out, look again with growing waits: the sign-in happens in the browser.
  useEffect(() => {
    if (phase !== "onboarding") return;
    let delay: number | null = null;
    let timer: ReturnType<typeof setTimeout>;
    let stopped = false;
    const again = () => {
      delay = nextCheckDelay(delay);
      timer = setTimeout(() => void check().then((done) => { if (!done && !stopped) again(); }), delay);
    };
    again();
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
  }, [phase, check]);

  const recheck = async () => {
    setChecking(true);
    try {
      await check();
    } finally {
      setChecking(false);
    }
  };

  if (phase === "loading") return <div data-tab-body="sync" data-phase="loading" className="centered"><span className="spinner" /></div>;
  if (phase === "onboarding") {
    return (
      <div data-tab-body="sync" data-phase="onboarding" className="sync-intro">
        <SyncAnimation />
        <h3>{t("cloudSync")}</h3>
        <p className="setting-description">{t("syncAcrossDevicesIntro")}</p>
        {([["zeroKnowledge", "zeroKnowledgeText"], ["accessAnywhere", "accessAnywhereText"], ["automaticBackup", "automaticBackupText"]] as const)
          .map(([title, text], i) => (
            <div key={title} className="sync-feature" style={{ animationDelay: `${i * 0.1}s` }}>
              <CheckIcon /><div><div className="setting-title">{t(title)}</div><div className="setting-description">{t(text)}</div></div>
            </div>
          ))}
        <button className="small-button full-width" data-action="log-in" onClick={() => void commands.openLoginWindow().catch(() => undefined)}>
          {t("logInToContinue")}
        </button>
        <EncryptionLink label={t("learnHowEncryptionWorks")} />
        <button className="link-button" data-action="recheck" disabled={checking} onClick={() => void recheck()}>
          {checking ? t("checking") : t("alreadyLoggedInCheckAgain")}
        </button>
      </div>
    );
  }
  if (phase === "password") return <PasswordView onUnlocked={check} />;
  return (
    <ActiveView status={status} devices={devices} counts={counts} onStatus={setStatus}
      onDevices={setDevices} onDeletedCloud={check} />
  );
}

function EncryptionLink({ label }: { label: string }) {
  return (
    <button className="link-button" onClick={() => void openLink(`${DOCS_SITE}/cloud-sync`)}>
      {label} →
    </button>
  );
}

// Two devices passing sealed packets through a cloud, looped.
function SyncAnimation() {
  return (
    <svg className="sync-animation" width="280" height="160" viewBox="0 0 280 160" aria-hidden="true">
      <rect x="16" y="92" width="56" height="40" rx="4" fill="none" stroke="currentColor" strokeWidth="2" />
      <rect x="208" y="92" width="56" height="40" rx="4" fill="none" stroke="currentColor" strokeWidth="2" />
      <path d="M110 56a22 22 0 0 1 42-8 18 18 0 1 1 8 34h-48a14 14 0 1 1-2-26z" fill="none" stroke="currentColor" strokeWidth="2" />
      {[0, 1, 2].map((i) => (
        <rect key={i} className="sync-packet" width="8" height="8" rx="2" style={{ animationDelay: `${i}s` }} />
      ))}
    </svg>
  );
}

function PasswordView({ onUnlocked }: { onUnlocked(): Promise<boolean> }) {
  const t = useTranslations("settings.cloudSync");
  const [password, setPassword] = useState("");
  const [busy, setBusy] = useState(false);

  const submit = async () => {
    if (busy || !password) return;
    if (passwordTooShort(password)) {
      toast({ title: t("passwordTooShort"), description: t("passwordMinLength"), variant: "destructive" });
      return;
    }
    setBusy(true);
    try {
      const result = await shellSyncDeps().initSync(password);
      if (result.status === "ok") {
        // The shell keeps it now; the page lets go of its copy.
        shellSyncDeps().localCopy.remove();
        setPassword("");
        toast({ title: t("cloudSyncEnabled"), description: t("dataSyncingSecurely") });
        await onUnlocked();
      } else {
        toast({ title: t("failedInitializeSync"), description: failText(result), variant: "destructive" });
      }
    } finally {
      setBusy(false);
    }
  };

  return (
    <div data-tab-body="sync" data-phase="password" className="sync-intro">
      <SyncAnimation />
      <h3>{t("enterEncryptionPassword")}</h3>
      <p className="setting-description">{t("otherDeviceHasSync")}</p>
      <label className="setting-title" htmlFor="sync-password">{t("encryptionPassword")}</label>
      <input id="sync-password" className="text-input" type="password" autoComplete="off" data-field="sync-password"
        placeholder={t("enterEncryptionPasswordPlaceholder")} value={password} onChange={(e) => setPassword(e.target.value)}
        onKeyDown={(e) => { if (e.key === "Enter") void submit(); }} />
      <Card><AlertIcon size={12} /> <b>{t("important")}</b> {t("forgetPasswordWarning")}</Card>
      <button className="small-button full-width" data-action="enable-sync" disabled={busy || !password} onClick={() => void submit()}>
        {busy ? <><span className="spinner" /> {t("settingUp")}</> : t("enableCloudSync")}
      </button>
    </div>
  );
}

interface ActiveProps {
  status: SyncStatus | null;
  devices: SyncDevice[];
  counts: StorageCounts;
  onStatus(s: SyncStatus): void;
  onDevices(d: SyncDevice[]): void;
  onDeletedCloud(): Promise<boolean>;
}

function ActiveView(p: ActiveProps) {
  const t = useTranslations("settings.cloudSync");
  // The engine's download loop reads this key of the settings record after every pass.
  const { settings, updateSettings } = useSettings();
  const pipeSync = settings.pipeSyncEnabled === true;
  const [syncing, setSyncing] = useState(false);
  const [key, setKey] = useState<string | null | undefined>(undefined);
  const [confirming, setConfirming] = useState<{ kind: "clean"; device: SyncDevice } | { kind: "cloud" } | null>(null);
  const enabled = p.status?.enabled === true;
  const gone = useRef(false);
  useEffect(() => () => void (gone.current = true), []);

  const destructive = (title: string, r: CommandResult) => toast({ title, description: failText(r), variant: "destructive" });

  const onSwitch = async (on: boolean) => {
    const r = await commands.setSyncEnabled(on) as CommandResult;
    if (r.status === "error") return destructive(t("failedUpdateSync"), r);
    if (p.status) p.onStatus({ ...p.status, enabled: on });
    else p.onStatus({ enabled: on, isSyncing: false, lastSync: null, lastError: null });
    toast(on ? { title: t("syncEnabled"), description: t("dataWillSyncToCloud") } : { title: t("syncDisabled"), description: t("syncPaused") });
  };

  const syncNow = async () => {
    setSyncing(true);
    const r = await commands.triggerSync() as CommandResult;
    if (r.status === "error") {
      setSyncing(false);
      return destructive(t("syncFailed"), r);
    }
    toast({ title: t("syncStarted"), description: t("syncingDataToCloud") });
    // Follows the shell's state until it reports no sync, whoever started it.
    for (;;) {
      await new Promise((res) => setTimeout(res, 1000));
      if (gone.current) return;
      const s = await commands.getSyncStatus();
      if (s.status === "ok") {
        p.onStatus(s.data);
        if (!s.data.isSyncing) break;
      }
    }
    setSyncing(false);
    toast({ title: t("syncComplete"), description: t("dataSynced") });
  };

  const unlink = async (device: SyncDevice) => {
    const r = await commands.removeSyncDevice(device.deviceId) as CommandResult;
    if (r.status === "error") return destructive(t("failedRemoveDevice"), r);
    p.onDevices(p.devices.filter((d) => d.deviceId !== device.deviceId));
    toast({ title: t("deviceRemoved"), description: t("deviceUnlinked") });
  };

  const clean = async (device: SyncDevice) => {
    const r = await commands.deleteDeviceLocalData(device.deviceId) as CommandResult;
    if (r.status === "error") return destructive(t("failedDeleteDeviceData"), r);
    toast({ title: t("localDataCleaned"), description: t("removedRecordsFromDevice", { count: deletedRowCount(r.data) }) });
  };

  const deleteCloud = async () => {
    const r = await commands.deleteCloudData() as CommandResult;
    if (r.status === "error") return destructive(t("failedDeleteData"), r);
    shellSyncDeps().localCopy.remove();
    toast({ title: t("cloudDataDeleted"), description: t("cloudDataPermanentlyDeleted") });
    await p.onDeletedCloud();
  };

  const toggleKey = async () => {
    if (key !== undefined) return setKey(undefined);
    const r = await commands.getSyncPassword();
    setKey(r.status === "ok" ? r.data ?? null : null);
  };

  const running = syncing || p.status?.isSyncing === true;
  return (
    <div data-tab-body="sync" data-phase="active" data-sync-enabled={enabled}>
      <div className="setting-row">
        <div className="setting-text">
          <div className="setting-title">{t("cloudSync")}{!enabled && <span className="muted"> ⊘</span>}</div>
          <div className="setting-description">{t("syncAcrossDevicesShort")}</div>
        </div>
        <Switch checked={enabled} name="cloud-sync" onChange={(v) => void onSwitch(v)} />
      </div>
      {enabled && (
        <>
          <hr />
          <Card name="sync-status">
            <div className="setting-row">
              <span data-field="sync-state">
                {running ? <><span className="spinner" /> {t("syncingYourData")}</>
                  : p.status?.lastError ? <span className="field-error"><AlertIcon size={12} /> {p.status.lastError}</span>
                  : p.status?.lastSync ? <><CheckIcon /> {t("lastSynced", { time: relativeStart(p.status.lastSync, Date.now()) })}</>
                  : t("readyToSync")}
              </span>
              <button className="small-button" data-action="sync-now" disabled={running} onClick={() => void syncNow()}>
                <span className={running ? "spin" : ""}><RefreshIcon /></span> {t("syncNow")}
              </button>
            </div>
          </Card>
          <p className="setting-description">{t("everythingSyncsAutomatically")} <EncryptionLink label={t("learnHowEncryptionWorks")} /></p>
          <SwitchRow title={t("syncPipes")} description={t("syncPipesDescription")} name="pipe-sync" checked={pipeSync}
            onChange={(v) => void updateSettings({ pipeSyncEnabled: v })
              .catch((e: unknown) => toast({ title: t("failedUpdateSync"), description: String(e), variant: "destructive" }))} />
          <hr />
          <h4>{t("yourDevices")}</h4>
          {p.devices.length === 0 ? (
            <Card name="no-devices" className="dashed"><MonitorIcon /> <b>{t("firstSyncedDevice")}</b>
              <div className="setting-description">{t("installOnAnotherDevice")}</div></Card>
          ) : p.devices.map((d) => (
            <DeviceCard key={d.deviceId} device={d} frames={p.counts.get(d.deviceId)?.frames}
              onClean={() => setConfirming({ kind: "clean", device: d })} onUnlink={() => void unlink(d)} />
          ))}
          <hr />
          <div className="setting-row">
            <h4>{t("encryptionKey")}</h4>
            <button className="small-button" data-action="show-key" onClick={() => void toggleKey()}>{key !== undefined ? t("hide") : t("show")}</button>
          </div>
          {key !== undefined && (key ? (
            <Card name="encryption-key">
              <div className="setting-row">
                <code className="selectable" data-field="encryption-key">{key}</code>
                <button className="small-button" data-action="copy-key" onClick={() => void copyAndSay(copyText(key),
                  { title: t("copiedToClipboard"), description: t("pasteOnOtherDevice") }, t("couldNotCopy"))}><CopyIcon /></button>
              </div>
              <div className="setting-description">{t("saveKeyNote")}</div>
            </Card>
          ) : <div className="setting-description" data-field="no-key">{t("noEncryptionKeyFound")}</div>)}
          <hr />
          <h4>{t("dangerZone")}</h4>
          <button className="small-button outlined destructive" data-action="delete-cloud" onClick={() => setConfirming({ kind: "cloud" })}>
            {t("deleteCloudData")}
          </button>
        </>
      )}
      {confirming && (
        <ConfirmDialog
          title={confirming.kind === "cloud" ? t("deleteAllCloudDataQuestion") : t("cleanLocalDataQuestion")}
          text={confirming.kind === "cloud" ? t("deleteAllCloudDataText")
            : t("cleanLocalDataText", { device: confirming.device.deviceName || confirming.device.deviceId })}
          confirm={confirming.kind === "cloud" ? t("deleteForever") : t("delete")} cancel={t("cancel")}
          onCancel={() => setConfirming(null)}
          onConfirm={() => {
            const c = confirming;
            setConfirming(null);
            void (c.kind === "cloud" ? deleteCloud() : clean(c.device));
          }} />
      )}
    </div>
  );
}

function DeviceCard(p: { device: SyncDevice; frames: number | undefined; onClean(): void; onUnlink(): void }) {
  const t = useTranslations("settings.cloudSync");
  const d = p.device;
  const parts: ReactNode[] = [d.deviceOs];
  if (d.lastSyncAt) parts.push(` · synced ${relativeStart(d.lastSyncAt, Date.now())}`);
  if (p.frames !== undefined) parts.push(` · ${p.frames.toLocaleString()} frames`);
  return (
    <Card name="device">
      <div className="setting-row" data-device={d.deviceId}>
        <div className="setting-text">
          <div className="setting-title"><MonitorIcon /> {d.deviceName || d.deviceId}
            {d.isCurrent && <span className="badge" data-field="this-device">{t("thisDevice")}</span>}</div>
          <div className="setting-description">{parts}</div>
        </div>
        {!d.isCurrent && (
          <div className="setting-control">
            <button className="small-button" data-action="clean-device" title={t("deleteSyncedDataFromDevice")} onClick={p.onClean}>
              {t("cleanLocalData")}
            </button>
            <button className="small-button" data-action="unlink-device" title={t("unlinkDeviceFromSync")} onClick={p.onUnlink}>🗑</button>
          </div>
        )}
      </div>
    </Card>
  );
}

function ConfirmDialog(p: { title: string; text: string; confirm: string; cancel: string; onConfirm(): void; onCancel(): void }) {
  return (
    <div className="modal-backdrop" onClick={p.onCancel}>
      <div className="modal" role="dialog" data-dialog="confirm" onClick={(e) => e.stopPropagation()}>
        <h3>{p.title}</h3>
        <p className="setting-description">{p.text}</p>
        <div className="setting-row">
          <button className="small-button" data-action="cancel" onClick={p.onCancel}>{p.cancel}</button>
          <button className="small-button destructive" data-action="confirm" onClick={p.onConfirm}>{p.confirm}</button>
        </div>
      </div>
    </div>
  );
}
