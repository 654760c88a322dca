// The update notice: one store per page fed by the shell's update events, shown compact in the
// general settings and as a banner elsewhere.
import { useEffect } from "react";
import { useTranslations } from "use-intl";
import { create } from "zustand";
import { invoke, listen } from "../lib/bridge";
import { toast } from "../lib/toast";

export interface DownloadProgress {
  version: string;
  downloaded: number;
  total: number | null;
  percent: number;
}

interface UpdateState {
  isVisible: boolean;
  updateInfo: { version: string } | null;
  isInstalling: boolean;
  isDownloading: boolean;
  downloadProgress: DownloadProgress | null;
}

export const INITIAL_UPDATE_STATE: UpdateState = { isVisible: false, updateInfo: null, isInstalling: false, isDownloading: false,
  downloadProgress: null };

export const useUpdateStore = create<UpdateState>(() => ({ ...INITIAL_UPDATE_STATE }));

// The store's next state for one shell event (unknown events change nothing).
export function reduceUpdateEvent(s: UpdateState, event: string, payload: unknown): UpdateState {
  const p = (payload ?? {}) as Record<string, unknown>;
  switch (event) {
    case "update-downloading":
      return { ...s, isDownloading: true, isVisible: true,
        downloadProgress: { version: String(p.version ?? ""), downloaded: 0, total: null, percent: 0 } };
    case "update-download-progress":
      return { ...s, downloadProgress: { version: String(p.version ?? ""), downloaded: Number(p.downloaded) || 0,
        total: typeof p.total === "number" ? p.total : null, percent: Number(p.percent) || 0 } };
    case "update-available":
      return { ...s, isDownloading: false, downloadProgress: null, updateInfo: { version: String(p.version ?? "") }, isVisible: true };
    case "update-now-clicked":
      return { ...s, isVisible: true };
    default:
      return s;
  }
}

export const UPDATE_EVENTS = ["update-downloading", "update-download-progress", "update-available", "update-now-clicked"];

// Installed once by the page that owns the notice; removed when it unmounts.
export function useUpdateListener() {
  useEffect(() => {
    const offs = UPDATE_EVENTS.map((name) =>
      listen(name, (e) => useUpdateStore.setState((s) => reduceUpdateEvent(s, name, e.payload))));
    return () => offs.forEach((o) => void o.then((u) => u()));
  }, []);
}

async function restartToUpdate(t: (k: string) => string) {
  useUpdateStore.setState({ isInstalling: true });
  try {
    toast({ title: t("installingUpdate"), description: t("brindlewoodWillRestartAutomatically"), duration: 10_000 });
    await invoke("plugin:process|restart");
  } catch (e) {
    console.error("restart to update failed:", e);
    useUpdateStore.setState({ isInstalling: false });
    toast({ title: t("updateFailed"), description: t("pleaseTryAgainDownloadManually"), variant: "destructive" });
  }
}

export function UpdateNotice(p: { form: "compact" | "banner" }) {
  const t = useTranslations("update");
  const s = useUpdateStore();
  const percent = Math.round(s.downloadProgress?.percent ?? 0);
  const tr = (k: string) => t(k);
  if (s.isDownloading && !s.updateInfo) {
    return (
      <div className={`update-notice ${p.form}`} data-update-notice="downloading">
        <span className="pulse">⬇</span>
        {p.form === "compact" ? t("downloadingUpdatePercent", { percent })
          : <>{s.downloadProgress?.version ? t("downloadingVersionEllipsis", { version: s.downloadProgress.version }) : t("downloadingUpdate")}
            <span className="progress"><span style={{ width: `${percent}%` }} /></span>{percent}%</>}
      </div>
    );
  }
  if (s.isVisible && s.updateInfo) {
    const version = s.updateInfo.version;
    return (
      <div className={`update-notice ${p.form}`} data-update-notice="ready">
        <span>⬆</span>
        {s.isDownloading ? <>{t(p.form === "compact" ? "downloadingVersionEllipsis" : "downloadingVersion", { version })} {percent}%</> : (
          <>
            {p.form === "compact" ? t("versionReady", { version }) : t("readyBanner", { version })}
            <button className="small-button" disabled={s.isInstalling} onClick={() => void restartToUpdate(tr)}>
              {s.isInstalling ? t("restarting") : t("restartToUpdate")}
            </button>
            {p.form === "banner" && <button className="settings-close" onClick={() => useUpdateStore.setState({ isVisible: false })}>×</button>}
          </>
        )}
      </div>
    );
  }
  return null;
}
