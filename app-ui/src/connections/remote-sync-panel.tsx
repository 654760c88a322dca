// The OpenClaw tile: copies the data folder to a server of the user's own over SSH through the
// shell's remote-sync commands, on request and, while the panel is open, at an interval.
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslations } from "use-intl";
import { capture } from "../lib/analytics";
import { invoke } from "../lib/bridge";
import { openLink } from "../lib/open-external";
import { useSettings } from "../components/settings-provider";
import {
  hostLabel, intervalValue, orderHosts, parseTarget, readSyncSettings, syncConfig, targetChip, type DiscoveredHost, type SyncSettings,
} from "./connections-model";
import { PICTURES } from "../lib/pictures";

const SETTINGS_KEY = "openclaw-sync-config";
const LAST_SYNC_KEY = "openclaw-last-sync";
const PROJECT_PAGE = "https://github.com/openclaw/openclaw";
const text = (e: unknown) => (typeof e === "string" ? e : e instanceof Error ? e.message : String(e));

function stored(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function RemoteSyncPanel() {
  const t = useTranslations("connections.openclaw");
  const { getDataDir } = useSettings();
  const [s, setS] = useState<SyncSettings>(() => readSyncSettings(stored(SETTINGS_KEY)));
  const [testing, setTesting] = useState(false);
  const [syncing, setSyncing] = useState(false);
  const [test, setTest] = useState<{ ok: boolean; error?: string } | null>(null);
  const [syncError, setSyncError] = useState<string | null>(null);
  const [lastSync, setLastSync] = useState<string | null>(() => stored(LAST_SYNC_KEY));
  const [showKey, setShowKey] = useState(false);
  const [advanced, setAdvanced] = useState(false);
  const [hosts, setHosts] = useState<DiscoveredHost[]>([]);
  const [manual, setManual] = useState("");
  // Each sync gets a number; a cancel moves the counter on, so a late answer is ignored.
  const run = useRef(0);
  const configured = s.host !== "" && s.user !== "";

  useEffect(() => {
    invoke<DiscoveredHost[]>("remote_sync_discover_hosts").then((h) => setHosts(Array.isArray(h) ? orderHosts(h) : [])).catch(() => setHosts([]));
  }, []);

  const change = (partial: Partial<SyncSettings>) => {
    setS((cur) => {
      const next = { ...cur, ...partial };
      try {
        localStorage.setItem(SETTINGS_KEY, JSON.stringify(next));
      } catch {
        // storage that cannot be written leaves the settings in memory
      }
      return next;
    });
    setTest(null);
    setSyncError(null);
  };

  const runTest = async () => {
    setTesting(true);
    setTest(null);
    try {
      await invoke("remote_sync_test", { config: syncConfig(s) });
      setTest({ ok: true });
      capture("openclaw_ssh_test", { success: true });
    } catch (e) {
      setTest({ ok: false, error: text(e) });
      capture("openclaw_ssh_test", { success: false });
    } finally {
      setTesting(false);
    }
  };

  const syncNow = useCallback(async (settings: SyncSettings) => {
    const mine = ++run.current;
    setSyncing(true);
    setSyncError(null);
    try {
      const dataDir = await getDataDir();
      const answer = await invoke<{ ok?: boolean; error?: string }>("remote_sync_now", { config: syncConfig(settings), dataDir });
      if (run.current !== mine) return;
      if (answer?.ok) {
        const now = new Date().toLocaleString();
        setLastSync(now);
        try {
          localStorage.setItem(LAST_SYNC_KEY, now);
        } catch {
          // kept in memory
        }
      } else {
        setSyncError(answer?.error || "sync failed");
      }
      capture("openclaw_sync_manual", { success: !!answer?.ok });
    } catch (e) {
      if (run.current !== mine) return;
      setSyncError(text(e));
      capture("openclaw_sync_manual", { success: false });
    } finally {
      if (run.current === mine) setSyncing(false);
    }
  }, [getDataDir]);

  const cancel = () => {
    run.current++;
    setSyncing(false);
    setSyncError(null);
  };

  // Automatic sync while the panel is open: once at once, then every interval.
  const latest = useRef(s);
  latest.current = s;
  useEffect(() => {
    if (!s.enabled || !configured) return;
    capture("openclaw_sync_enabled", { interval: s.intervalMinutes });
    syncNow(latest.current);
    const timer = setInterval(() => syncNow(latest.current), s.intervalMinutes * 60_000);
    return () => clearInterval(timer);
  }, [s.enabled, s.host, s.user, s.intervalMinutes, configured, syncNow]);

  return (
    <div className="panel-card" data-panel="openclaw" data-configured={configured}>
      <div className="panel-head">
        <img src={PICTURES.openclaw} alt="OpenClaw" width={28} height={28} />
        <span className="title">{t("title")}</span>
        {s.enabled && configured ? <span className="badge ok-text">{t("syncing")}</span>
          : test?.ok ? <span className="badge">{t("connected")}</span> : null}
      </div>
      <p className="muted">{t("description")}</p>
      {configured ? (
        <>
          <div className="row">
            <span className="badge" data-target>{targetChip(s)}</span>
            <button className="icon-button" title={t("disconnect")} onClick={() => change({ host: "", user: "" })}>×</button>
            <button className="icon-button" title={t("advanced")} onClick={() => setAdvanced((a) => !a)}>⚙</button>
          </div>
          {advanced && (
            <div className="form">
              <div className="row"><label>{t("host")} <input value={s.host} onChange={(e) => change({ host: e.target.value })} /></label>
                <label>{t("port")} <input size={5} value={s.port} onChange={(e) => change({ port: e.target.value })} /></label></div>
              <div className="row"><label>{t("user")} <input value={s.user} onChange={(e) => change({ user: e.target.value })} /></label>
                <label>{t("keyPath")} <input type={showKey ? "text" : "password"} value={s.keyPath} onChange={(e) => change({ keyPath: e.target.value })} />
                  <button className="icon-button" onClick={() => setShowKey((k) => !k)}>👁</button></label></div>
              <div className="row"><label>{t("remotePath")} <input value={s.remotePath} onChange={(e) => change({ remotePath: e.target.value })} /></label>
                <label title={t("intervalTip")}>{t("min")} <input size={4} value={String(s.intervalMinutes)}
                  onChange={(e) => change({ intervalMinutes: intervalValue(e.target.value) })} /></label></div>
            </div>
          )}
          {test && (test.ok ? <p className="ok-text">{t("connected")}</p> : <p className="destructive">{test.error}</p>)}
          {syncError && <p className="destructive" data-sync-error>{syncError}</p>}
          <div className="row">
            <button className="outline" disabled={testing} onClick={runTest}>{testing && <span className="spinner small" />} {t("test")}</button>
            {syncing ? <button className="destructive" onClick={cancel}>{t("cancel")}</button>
              : <button onClick={() => syncNow(s)}>⟳ {t("syncNow")}</button>}
            <span className="spacer" />
            <label>{t("auto")} <span className="switch"><input type="checkbox" checked={s.enabled} onChange={(e) => {
              if (!e.target.checked) capture("openclaw_sync_disabled");
              change({ enabled: e.target.checked });
            }} /><span /></span></label>
          </div>
          <div className="card-footer">
            <span>{lastSync ? t("lastSync", { time: lastSync }) : t("notSynced")}{s.enabled && ` · ${t("every", { min: s.intervalMinutes })}`}</span>
            <a href="#" onClick={(e) => {
              e.preventDefault();
              void openLink(PROJECT_PAGE);
            }}>openclaw.ai</a>
          </div>
        </>
      ) : (
        <>
          {hosts.length > 0 && (
            <div>
              <p>{t("pick")}</p>
              <div className="chips">{hosts.map((h, i) => (
                <button key={i} className="outline small" onClick={() => change({ host: h.host, port: String(h.port),
                  ...(h.user ? { user: h.user } : {}), ...(h.key_path ? { keyPath: h.key_path } : {}) })}>{hostLabel(h)}</button>
              ))}</div>
              <p className="muted">— {t("orManual")} —</p>
            </div>
          )}
          <input data-field="target" placeholder="user@host" value={manual} onChange={(e) => {
            setManual(e.target.value);
            change(parseTarget(e.target.value));
          }} />
        </>
      )}
    </div>
  );
}
