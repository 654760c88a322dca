// The update notice as a banner: the download's progress, then the version that is ready.
// Installing it (restart to update) belongs to the general settings' update feature.
import { useTranslations } from "use-intl";
import { useUpdateNotice } from "../lib/update-notice";
import { CloseIcon } from "./icons";

export function UpdateBanner() {
  const t = useTranslations("update");
  const tHeader = useTranslations("header");
  const { isVisible, updateInfo, isDownloading, downloadProgress, hide } = useUpdateNotice();
  const percent = Math.round(downloadProgress?.percent ?? 0);
  const bar = (
    <span className="update-progress"><span style={{ width: `${Math.max(0, Math.min(100, percent))}%` }} /></span>
  );
  if (isDownloading && !updateInfo) {
    return (
      <div className="update-banner" data-state="downloading">
        <span className="pulse-dot static" />
        <span>{downloadProgress?.version ? t("downloadingVersionEllipsis", { version: downloadProgress.version }) : t("downloadingUpdate")}</span>
        {bar}<span>{percent}%</span>
      </div>
    );
  }
  if (!isVisible || !updateInfo) return null;
  const version = updateInfo.version ?? "";
  return (
    <div className="update-banner" data-state={isDownloading ? "downloading" : "ready"}>
      {isDownloading ? (
        <><span>{t("downloadingVersion", { version })}</span>{bar}<span>{percent}%</span></>
      ) : <span>{t("readyBanner", { version })}</span>}
      <button className="update-close" aria-label={tHeader("dismiss")} onClick={hide}><CloseIcon /></button>
    </div>
  );
}
