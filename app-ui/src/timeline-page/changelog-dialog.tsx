// The release notes of this version ("/CHANGELOG.md" of the pages), shown while the changelog
// flag is set (a deep link or the tray sets it).
import { useEffect, useState } from "react";
import { useTranslations } from "use-intl";
import { useChangelogDialog } from "../components/root-layout";
import { MarkdownView } from "../components/markdown-view";
import { CloseIcon } from "../components/icons";

export function ChangelogDialog() {
  const t = useTranslations("changelog");
  const tHeader = useTranslations("header");
  const { showChangelogDialog, setShowChangelogDialog } = useChangelogDialog();
  const [notes, setNotes] = useState("");
  useEffect(() => {
    fetch("/CHANGELOG.md").then((r) => (r.ok ? r.text() : "")).then(setNotes).catch(() => undefined);
  }, []);
  if (!showChangelogDialog) return null;
  return (
    <div className="dialog-backdrop" onClick={() => setShowChangelogDialog(false)}>
      <div className="dialog changelog" role="dialog" aria-labelledby="changelog-title" onClick={(e) => e.stopPropagation()}>
        <button className="dialog-close" aria-label={tHeader("close")} onClick={() => setShowChangelogDialog(false)}><CloseIcon /></button>
        <h3 id="changelog-title">{t("title")}</h3>
        <div className="dialog-body"><MarkdownView source={notes} /></div>
      </div>
    </div>
  );
}
