// The storage section's "Archive" tab: switches the engine's cloud archive, sets its retention,
// shows its progress and starts a pass on request.
import { useCallback, useEffect, useMemo, useState, type ReactNode } from "react";
import { useTranslations } from "use-intl";
import { useSettings } from "../components/settings-provider";
import { AlertIcon } from "../components/icons";
import { commands } from "../lib/commands";
import { engine, engineData, engineSyncEnabled } from "../lib/engine";
import { DOCS_SITE, openLink } from "../lib/open-external";
import { shellStore } from "../lib/settings-store";
import { toast } from "../lib/toast";
import { relativeStart } from "../pipes/pipe-model";
import { Card, SettingRow, Switch } from "./controls";
import {
  archiveEngine,
  changeRetention,
  offersArchiveNow,
  pollInterval,
  RETENTION_DAYS,
  sizeText,
  statusLine,
  switchArchive,
  type ArchiveDeps,
  type ArchiveStatus,
} from "./cloud-archive-logic";

// The password the shell keeps for sync: the archive seals with the same keys.
async function keptSyncPassword(): Promise<string | null> {
  const kept = await commands.getSyncPassword();
  return kept.status === "ok" && typeof kept.data === "string" && kept.data ? kept.data : null;
}

export function CloudArchiveTab() {
  const t = useTranslations("settings.cloudArchive");
  const { settings, updateSettings } = useSettings();
  const [status, setStatus] = useState<ArchiveStatus | null>(null);
  const [switching, setSwitching] = useState(false);
  const [needsPassword, setNeedsPassword] = useState(false);
  const enabled = settings.cloudArchiveEnabled === true;
  const days = typeof settings.cloudArchiveRetentionDays === "number" ? settings.cloudArchiveRetentionDays : 7;
  const token = settings.user?.token ?? null;

  const refresh = useCallback(async () => {
    try {
      setStatus(await engineData(engine.GET("/archive/status")));
    } catch {
      // An unreachable engine leaves the card as it was.
    }
  }, []);

  useEffect(() => void refresh(), [refresh]);
  const interval = pollInterval(enabled, status);
  useEffect(() => {
    if (interval === null) return;
    const id = setInterval(() => void refresh(), interval);
    return () => clearInterval(id);
  }, [interval, refresh]);

  const deps = useMemo<ArchiveDeps>(() => ({
    engine: archiveEngine,
    syncPassword: keptSyncPassword,
    engineSyncEnabled,
    updateSettings,
    store: shellStore(),
    notify: (kind, detail) => {
      setNeedsPassword(kind === "noPassword");
      if (kind === "noPassword") toast({ title: t("archiveError"), description: t("needsSyncPassword"), variant: "destructive" });
      else if (kind === "error") toast({ title: t("archiveError"), description: detail, variant: "destructive" });
      else toast({ title: t(kind === "enabled" ? "cloudArchiveEnabled" : "cloudArchiveDisabled") });
    },
  }), [updateSettings, t]);

  const onSwitch = async (on: boolean) => {
    if (!token || switching) return;
    setSwitching(true);
    try {
      await switchArchive(on, token, days, deps);
      await refresh();
    } finally {
      setSwitching(false);
    }
  };

  const archiveNow = async () => {
    try {
      const answer = await engineData(engine.POST("/archive/run"));
      if (answer.error) throw new Error(answer.error);
      toast({ title: t("archiveRunStarted") });
      setTimeout(() => void refresh(), 2000);
    } catch (e) {
      toast({ title: t("failedTriggerArchive"), description: e instanceof Error ? e.message : String(e), variant: "destructive" });
    }
  };

  return (
    <div data-tab-body="archive" data-archive-enabled={enabled}>
      <p className="section-description">
        {t("encryptArchiveDataOlderThan")}{" "}
        <select className="select" data-field="retention" value={days}
          onChange={(e) => void changeRetention(Number(e.target.value), enabled, deps).catch((err: unknown) =>
            toast({ title: t("archiveError"), description: String(err instanceof Error ? err.message : err), variant: "destructive" }))}>
          {RETENTION_DAYS.map((d) => <option key={d} value={d}>{t("days", { days: d })}</option>)}
        </select>{" "}
        {t("toFreeDiskSpace")}{" "}
        <button className="link-button" onClick={() => void openLink(`${DOCS_SITE}/cloud-archive`)}>
          {t("learnMore")}
        </button>
      </p>
      <SettingRow title={t("enableCloudArchive")} name="cloud-archive">
        <Switch checked={enabled} disabled={switching} name="cloud-archive" onChange={(v) => void onSwitch(v)} />
      </SettingRow>
      {needsPassword && !enabled && (
        <div className="field-error" data-field="archive-needs-password"><AlertIcon size={12} /> {t("needsSyncPassword")}</div>
      )}
      {enabled && <ArchiveStatusCard status={status} onArchiveNow={() => void archiveNow()} />}
      {enabled && (
        <div className="warning-note" data-field="retention-note"><AlertIcon size={12} /> {t("localDataDeletedAfterUpload", { days })}</div>
      )}
    </div>
  );
}

function ArchiveStatusCard({ status, onArchiveNow }: { status: ArchiveStatus | null; onArchiveNow(): void }) {
  const t = useTranslations("settings.cloudArchive");
  if (!status) {
    return <Card name="archive-status"><div className="placeholder-bar pulse" /><div className="placeholder-bar pulse" /></Card>;
  }
  const line = statusLine(status);
  const row = (name: string, label: string, value: ReactNode) => (
    <div className="usage-line" data-row={name}><span>{label}</span><span>{value}</span></div>
  );
  return (
    <Card name="archive-status">
      {row("status", t("status"), <span data-status={line.kind} className={line.kind === "paused" ? "muted" : ""}>
        {line.kind === "uploading" && <><span className="spinner" /> {t("uploading", { chunks: line.chunks, media: line.media })}</>}
        {line.kind === "waiting" && `${t("waiting")} (${t("nextRunInAbout5m")})`}
        {line.kind === "upToDate" && t("upToDate")}
        {line.kind === "paused" && t("paused")}
      </span>)}
      {status.pending_count > 0 && row("pending", t("pendingRecords"), status.pending_count.toLocaleString())}
      {(status.media_files_uploaded > 0 || status.media_files_pending > 0) && row("media", t("mediaFiles"),
        <>{status.media_files_uploaded} {t("uploaded")}{status.media_files_pending > 0 && ` / ${status.media_files_pending} ${t("pending")}`}</>)}
      {status.last_cleanup && row("last-archived", t("lastArchived"), relativeStart(status.last_cleanup, Date.now()))}
      {status.storage_used > 0 && row("storage", t("cloudStorage"), sizeText(status.storage_used))}
      {status.last_error && (
        <div className="field-error truncate" data-field="archive-error" title={status.last_error}><AlertIcon size={12} /> {status.last_error}</div>
      )}
      {offersArchiveNow(status) && (
        <button className="small-button full-width" data-action="archive-now" onClick={onArchiveNow}>{t("archiveNow")}</button>
      )}
    </Card>
  );
}
