// The "storage" section: the local disk usage, cloud archive and cloud sync tabs.
import { useCallback, useEffect, useState } from "react";
import { useTranslations } from "use-intl";
import { useSettings } from "../components/settings-provider";
import { RefreshIcon } from "../components/icons";
import { commands, type CommandResult } from "../lib/commands";
import { CloudArchiveTab } from "./cloud-archive-tab";
import { CloudSyncTab } from "./cloud-sync-tab";
import { Card, Description } from "./controls";
import { diskUsageError, logsAreLarge, monthlyRate, usageSummary, type DiskUsage } from "./disk-usage-logic";
import "./settings.css";

export function StorageSettings() {
  const t = useTranslations("settings.storage");
  const [tab, setTab] = useState<"local" | "archive" | "sync">("local");
  // The sync tab is gated by a remote feature flag elsewhere; this build has no flag client, and
  // sync is built, so the tab is always offered.
  const tabs = (["local", "archive", "sync"] as const);
  return (
    <div className="settings-section" data-settings-body="storage">
      <Description>{t("localDiskCloudArchiveSync")}</Description>
      <div className="tab-row">
        {tabs.map((k) => (
          <button key={k} className={`tab ${tab === k ? "active" : ""}`} data-tab={k} onClick={() => setTab(k)}>{t(k)}</button>
        ))}
      </div>
      {tab === "local" && <DiskUsageTab />}
      {tab === "archive" && <CloudArchiveTab />}
      {tab === "sync" && <CloudSyncTab />}
    </div>
  );
}

function DiskUsageTab() {
  const t = useTranslations("settings.diskUsage");
  const { getDataDir } = useSettings();
  const [usage, setUsage] = useState<DiskUsage | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);

  const load = useCallback(async (force: boolean) => {
    setLoading(true);
    setError(null);
    try {
      const dir = await getDataDir();
      const [res] = await Promise.all([commands.getDiskUsage(force, dir) as Promise<CommandResult<DiskUsage>>,
        new Promise((r) => setTimeout(r, force ? 300 : 500))]);
      if (res.status === "error") throw res.error;
      setUsage(res.data);
    } catch (e) {
      setError(diskUsageError(e));
    } finally {
      setLoading(false);
    }
  }, [getDataDir]);
  useEffect(() => void load(false), [load]);

  if (error) {
    return (
      <div data-disk-usage="error">
        <Description>{t("monitorStorageUsageBrindlewoodData")}</Description>
        <Card><div className="field-error">{t("failedLoadDiskUsage", { error })}</div>
          <button className="small-button" onClick={() => void load(true)}>{t("retry")}</button></Card>
      </div>
    );
  }
  const summary = usage && !loading ? usageSummary(usage, Date.now()) : null;
  const logs = usage?.other?.logs_size ?? "0 KB";
  return (
    <div data-disk-usage={loading ? "loading" : "ready"}>
      <div className="setting-row">
        <span className="setting-title">{t("storageUsageBrindlewood")}</span>
        <button className="small-button" data-action="refresh" disabled={loading} onClick={() => void load(true)}>
          <span className={loading ? "spin" : ""}><RefreshIcon /></span> {loading ? "..." : t("refresh")}
        </button>
      </div>
      {loading && <div className="setting-note pulse">{t("calculating")}</div>}
      {summary && (
        <Card name="usage-summary">
          <div data-field="months">{t("monthGb", { months: summary.months, dataGb: summary.dataGb })}</div>
          <div className="progress"><span style={{ width: `${summary.usagePercent}%` }} data-usage={summary.usagePercent} /></div>
          <div className="setting-note">{t("monthSpaceRemaining", { months: summary.monthsLeft })}</div>
        </Card>
      )}
      <div className={`tiles ${loading ? "dim" : ""}`}>
        {[[t("data"), usage?.total_data_size ?? "0 KB"], [t("cache"), usage?.total_cache_size ?? "0 KB"],
          [t("free"), usage?.available_space ?? t("unknown")]].map(([label, value]) => (
          <Card key={label}><div className="setting-note">{label}</div><div className="tile-value">{loading ? "—" : value}</div></Card>
        ))}
      </div>
      <Card name="media">
        <div className="setting-title">{t("mediaFiles")}</div>
        {(usage?.media?.monitors ?? []).map((m) => (
          <div key={m.name} className="usage-line"><span>{m.name}</span>
            <span>{m.size}{summary && ` (~${monthlyRate(m.size_bytes, summary.elapsedMonths)} GB/mo)`}</span></div>
        ))}
        <div className="usage-line"><span>{t("audio")}</span><span>{usage?.media?.audios_size ?? "0 KB"}</span></div>
        <div className="usage-line total"><span>{t("total")}</span><span>{usage?.media?.total_media_size ?? "0 KB"}</span></div>
      </Card>
      <Card name="other">
        <div className="setting-title">{t("otherFiles")}</div>
        <div className="usage-line"><span>{t("database")}</span><span>{usage?.other?.database_size ?? "0 KB"}</span></div>
        <div className="usage-line"><span>{t("logs")}</span><span className={logsAreLarge(logs) ? "field-error" : ""}>{logs}</span></div>
        {logsAreLarge(logs) && <div className="field-error" data-field="logs-large">{t("logsLargeDeleteOldOnes")}</div>}
      </Card>
    </div>
  );
}
