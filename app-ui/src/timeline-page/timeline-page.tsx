// The timeline window's page ("/"): a splash until the settings are read, then the timeline in a
// crash guard, or, while the engine is down and nothing is cached, a panel that starts it. It
// also holds the changelog and login-required dialogs and the update banner, and follows the
// shell's update events.
import { Component, Fragment, useEffect, useState, type ErrorInfo, type ReactNode } from "react";
import { useTranslations } from "use-intl";
import { invoke } from "../lib/bridge";
import { commands, type CommandResult } from "../lib/commands";
import { toast } from "../lib/toast";
import { installUpdateListeners } from "../lib/update-notice";
import { useSettings } from "../components/settings-provider";
import { useSyncResume } from "../settings/sync-resume";
import { useEngineHealth } from "../hooks/use-engine-health";
import { LoginRequiredDialog } from "../components/login-dialog";
import { UpdateBanner } from "../components/update-notice";
import { AlertIcon, RefreshIcon, WifiOffIcon } from "../components/icons";
import { TimelineView } from "../timeline/timeline-view";
import { timelineStore, useTimelineStore } from "../timeline/store-instance";
import { titledNote } from "../onboarding/flow";
import { sendLogs } from "../onboarding/log-upload";
import { ChangelogDialog } from "./changelog-dialog";
import { APP_LOGO } from "../lib/pictures";

const STOP_TO_START_MS = 2000;

export function TimelinePage() {
  const t = useTranslations("home");
  const { isSettingsLoaded, settings } = useSettings();
  useSyncResume(isSettingsLoaded, settings.user?.token);
  const { isServerDown, isLoading: healthLoading } = useEngineHealth();
  const isConnected = useTimelineStore((s) => s.isConnected);
  // Set once the frame cache or the stream has given the timeline frames; it stays set.
  const [hasFrames, setHasFrames] = useState(() => timelineStore.getState().frames.length > 0);

  const tn = useTranslations("notification");
  // Once per installation of the page storage: a desktop notification welcomes the user.
  useEffect(() => {
    if (!isSettingsLoaded) return;
    void sendWelcomeNotification(tn("welcomeTitle"), tn("welcomeBody"));
  }, [isSettingsLoaded, tn]);

  useEffect(() => {
    document.title = "青梧阁";
    const offUpdates = installUpdateListeners();
    // Escape anywhere hides the window, unless the timeline took the key for one of its own
    // layers (review mode, filters).
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && !e.defaultPrevented) commands.closeWindow("Main").catch(() => undefined);
    };
    window.addEventListener("keydown", onKey);
    timelineStore.getState().loadFromCache().catch(() => undefined);
    const unsubscribe = timelineStore.subscribe((s) => {
      if (s.frames.length > 0) setHasFrames(true);
    });
    if (timelineStore.getState().frames.length > 0) setHasFrames(true);
    return () => {
      offUpdates();
      window.removeEventListener("keydown", onKey);
      unsubscribe();
    };
  }, []);

  return (
    <div className="timeline-page">
      <div className="top-shadow" />
      {!isSettingsLoaded ? <Splash /> : (
        <>
          <ChangelogDialog />
          <LoginRequiredDialog />
          <UpdateBanner />
          {hasFrames || !isServerDown ? (
            <>
              <TimelineCrashGuard><TimelineView /></TimelineCrashGuard>
              {hasFrames && !isConnected && isServerDown && (
                <div className="reconnecting-pill"><WifiOffIcon />{t("status.reconnecting")}</div>
              )}
              {!hasFrames && healthLoading && (
                <div className="overlay connecting"><span className="spinner large" /><span>{t("status.connecting")}</span></div>
              )}
            </>
          ) : <EngineNotRunning />}
        </>
      )}
    </div>
  );
}

const WELCOME_SHOWN_KEY = "welcomeNotificationShown";

export async function sendWelcomeNotification(title: string, body: string): Promise<void> {
  try {
    if (localStorage.getItem(WELCOME_SHOWN_KEY) === "true") return;
    let granted = await invoke<boolean>("plugin:notification|is_permission_granted");
    if (!granted) granted = (await invoke<string>("plugin:notification|request_permission")) === "granted";
    if (!granted) return;
    await invoke("plugin:notification|notify", { options: { title, body } });
    localStorage.setItem(WELCOME_SHOWN_KEY, "true");
  } catch {
    // No desktop notifications here: nothing to tell the user.
  }
}

function Splash() {
  const t = useTranslations("splashScreen");
  return (
    <div className="splash">
      <img className="splash-logo" src={APP_LOGO} alt="Brindlewood Logo" width={96} height={96} />
      <h1>{t("appName")}</h1>
      <p>{t("tagline")}</p>
      <span className="splash-dots"><span /><span /><span /></span>
    </div>
  );
}

// Starts the engine again from the page: stop, a pause, start.
const SEND_LOGS_NOTE = "Server not active - user submitted logs";

function EngineNotRunning() {
  const { settings } = useSettings();
  const [sending, setSending] = useState(false);
  const [sent, setSent] = useState(false);
  const [sendFailure, setSendFailure] = useState<string | null>(null);
  const t = useTranslations("home");
  const [restarting, setRestarting] = useState(false);
  const restart = async () => {
    setRestarting(true);
    try {
      toast({ title: t("server.restarting"), description: t("server.stopping"), duration: 3000 });
      await commands.stopGlimmerbox();
      await new Promise((r) => setTimeout(r, STOP_TO_START_MS));
      toast({ title: t("server.restarting"), description: t("server.starting"), duration: 3000 });
      const started = (await commands.spawnGlimmerbox(null)) as CommandResult;
      if (started.status === "error") throw new Error(started.error);
      toast({ title: t("server.restarted"), description: t("server.restartedSuccess"), duration: 3000 });
    } catch (e) {
      console.error("failed to restart server:", e);
      toast({ title: t("server.restartFailed"), description: t("server.restartFailedDesc"), variant: "destructive", duration: 5000 });
    } finally {
      setRestarting(false);
    }
  };
  return (
    <div className="engine-down" data-testid="engine-not-running">
      <span className="engine-down-icon"><AlertIcon size={28} /></span>
      <h2>{t("server.notActiveTitle")}</h2>
      <p>{t("server.notActiveDesc")}</p>
      <div className="engine-card">
        <div>
          <strong>{t("server.control")}</strong>
          <p>{t("server.controlDesc")}</p>
        </div>
        <button className="primary-button" disabled={restarting} onClick={restart} data-action="start-server">
          <span className={restarting ? "spin" : ""}><RefreshIcon /></span>{restarting ? t("server.startingBtn") : t("server.startBtn")}
        </button>
      </div>
      <div className="engine-actions">
        <button className="outline-button" data-action="send-logs" disabled={sending || sent}
          data-state={sent ? "sent" : sendFailure ? "failed" : undefined} title={sendFailure ?? undefined} onClick={async () => {
          setSending(true);
          setSendFailure(null);
          try {
            await sendLogs(settings, titledNote("Server Not Active", SEND_LOGS_NOTE), SEND_LOGS_NOTE);
            setSent(true);
          } catch (e) {
            console.error("failed to send logs:", e);
            setSendFailure(e instanceof Error ? e.message : String(e));
          } finally {
            setSending(false);
          }
        }}>{sending ? <><span className="spinner small" />{t("logs.sending")}</> : sent ? `✓ ${t("logs.sent")}`
          : sendFailure ? t("logs.failed") : t("logs.send")}</button>
        <button className="outline-button" onClick={() => console.log("客服功能暂未开放")}>{t("actions.scheduleCall")}</button>
        <button className="outline-button" onClick={() => commands.closeWindow("Main").catch(() => undefined)}>{t("actions.close")}</button>
      </div>
    </div>
  );
}

// An error inside the timeline is shown in its place, with a way to draw it again; the rest of
// the page keeps working.
export class TimelineCrashGuard extends Component<{ children: ReactNode }, { error: Error | null; attempt: number }> {
  state = { error: null as Error | null, attempt: 0 };
  static getDerivedStateFromError(error: Error) {
    return { error };
  }
  componentDidCatch(error: Error, info: ErrorInfo) {
    console.error("Timeline crashed:", error.message, error.stack, info.componentStack);
  }
  render() {
    // Each retry mounts the timeline anew.
    if (!this.state.error) return <Fragment key={this.state.attempt}>{this.props.children}</Fragment>;
    return (
      <div className="timeline-crashed" data-testid="timeline-crashed">
        <p className="crash-title">timeline crashed</p>
        <p className="crash-message">{this.state.error.message}</p>
        <button className="outline-button" onClick={() => this.setState((s) => ({ error: null, attempt: s.attempt + 1 }))}>
          <RefreshIcon /> retry
        </button>
      </div>
    );
  }
}
