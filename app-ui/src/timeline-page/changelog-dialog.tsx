// The release notes of this version ("/CHANGELOG.md" of the pages), shown while the changelog
// flag is set (a deep link or the tray sets it).
import { useEffect, useState } from "react";
import { useTranslations } from "use-intl";
import { useChangelogDialog } from "../components/root-layout";
import { Dialog } from "../components/dialog";
import { MarkdownView } from "../components/markdown-view";

export function ChangelogDialog() {
  const t = useTranslations("changelog");
  const { showChangelogDialog, setShowChangelogDialog } = useChangelogDialog();
  const [notes, setNotes] = useState("");
  useEffect(() => {
    fetch("/CHANGELOG.md").then((r) => (r.ok ? r.text() : "")).then(setNotes).catch(() => undefined);
  }, []);
  if (!showChangelogDialog) return null;
  return (
    <Dialog title={t("title")} className="changelog" onClose={() => setShowChangelogDialog(false)}>
      <div className="dialog-body"><MarkdownView source={notes} /></div>
    </Dialog>
  );
}
