// What a Wayland session changes, as the engine's /health tells it ("display"): the screens are
// chosen in the desktop's sharing dialog (so the Recording section offers no monitor choice),
// keyboard, mouse and clipboard are not recorded there (the screen, its text and window names
// are), and global shortcuts are the desktop's to bind. The Recording section shows the first
// two and follows the portal's state (a failure, then the recovery the engine makes by itself),
// the Shortcuts section the commands a desktop shortcut runs to show each window.
import { useEffect, useState } from "react";
import { useTranslations } from "use-intl";
import { engine, engineData, type EngineSchemas } from "../lib/engine";
import { Card } from "./controls";

export interface DisplaySession {
  layer: string;
  screenAccess: string;
  screenMessage: string | null;
  inputOffReason: string | null;
}

// The "display" block of a /health answer; null when the answer has none.
export function displaySession(health: Pick<EngineSchemas["HealthCheckResponse"], "display"> | null): DisplaySession | null {
  const d = health?.display;
  if (!d) return null;
  const text = (v: string | null | undefined) => (v ? v : null);
  return {
    layer: d.layer,
    screenAccess: d.screen_access,
    screenMessage: text(d.screen_access_message),
    inputOffReason: d.input_capture === "off" ? text(d.input_capture_reason) ?? "" : null,
  };
}

// The program a desktop shortcut runs, one line per window.
export const SHOW_WINDOW_COMMANDS: [window: string, label: string][] = [
  ["timeline", "showTimeline"],
  ["search", "showSearch"],
  ["chat", "showChat"],
  ["settings", "showSettings"],
];
export const showWindowCommand = (window: string) => `glimmerbox-app --show ${window}`;

// How often a section that follows the session asks /health again: the engine asks a failed
// portal again every 30 s, and says a failure within seconds.
const FOLLOW_MS = 5000;

// The session as /health last told it; with `follow`, asked again every FOLLOW_MS while mounted
// (a failed answer keeps the last one).
export function useDisplaySession(follow = false): DisplaySession | null {
  const [session, setSession] = useState<DisplaySession | null>(null);
  useEffect(() => {
    let gone = false;
    const ask = () =>
      engineData(engine.GET("/health")).then((h) => !gone && setSession(displaySession(h)), () => undefined);
    void ask();
    const timer = follow ? setInterval(ask, FOLLOW_MS) : undefined;
    return () => {
      gone = true;
      clearInterval(timer);
    };
  }, [follow]);
  return session;
}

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
  const session = useDisplaySession();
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
