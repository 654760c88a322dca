// What a Wayland session changes, as the engine's /health tells it ("display", read in
// recording-health.tsx): the screens are chosen in the desktop's sharing dialog (so the
// Recording section offers no monitor choice), keyboard, mouse and clipboard are not recorded
// there (the screen, its text and window names are), and global shortcuts are the desktop's to
// bind. The Recording section shows the first
// two and follows the portal's state (a failure, then the recovery the engine makes by itself),
// the Shortcuts section the commands a desktop shortcut runs to show each window.
import { useTranslations } from "use-intl";
import { Card } from "./controls";
import { useRecordingHealth, type DisplaySession } from "./recording-health";

// The program a desktop shortcut runs, one line per window.
export const SHOW_WINDOW_COMMANDS: [window: string, label: string][] = [
  ["timeline", "showTimeline"],
  ["search", "showSearch"],
  ["chat", "showChat"],
  ["settings", "showSettings"],
];
export const showWindowCommand = (window: string) => `glimmerbox-app --show ${window}`;

export function WaylandRecordingNote({ session }: { session: DisplaySession | null }) {
  const t = useTranslations("settings.wayland");
  if (!session || session.layer !== "wayland") return null;
  return (
    <Card name="wayland-recording">
      <div className="setting-title">{t("recordingTitle")}</div>
      <div className="setting-description">{t("screenThroughPortal")}</div>
      {session.inputOffReason !== null && (
        <div className="setting-description" data-note="input-off">{t("inputOff", { reason: session.inputOffReason })}</div>
      )}
      {session.screenMessage && (session.screenAccess === "refused" || session.screenAccess === "failed") && (
        <div className="field-error" data-note="screen-access">{session.screenMessage}</div>
      )}
    </Card>
  );
}

export function WaylandShortcutsNote() {
  const t = useTranslations("settings.wayland");
  const session = useRecordingHealth()?.display ?? null;
  if (!session || session.layer !== "wayland") return null;
  return (
    <Card name="wayland-shortcuts">
      <div className="setting-title">{t("shortcutsTitle")}</div>
      <div className="setting-description">{t("shortcutsExplained")}</div>
      <ul className="setting-description">
        {SHOW_WINDOW_COMMANDS.map(([window, label]) => (
          <li key={window} data-command={window}>
            {t(label)}: <code>{showWindowCommand(window)}</code>
          </li>
        ))}
      </ul>
    </Card>
  );
}
