// The five onboarding steps. Each is given `advance` and calls it once when it is done; the
// frame ignores a second call while its fade runs.
import { useEffect, useRef, useState } from "react";
import { useTranslations } from "use-intl";
import { invoke, listen } from "../lib/bridge";
import { capture } from "../lib/analytics";
import { commands } from "../lib/commands";
import { toast } from "../lib/toast";
import { companionPort, engine } from "../lib/engine";
import { DEFAULT_AI_PRESET } from "../lib/settings-store";
import { useSettings } from "../components/settings-provider";
import { usePlatform } from "../hooks/use-platform";
import { useOnboardingStore } from "./onboarding-store";
import { progressTarget, progressTick, readinessFromHealth, showShortcutCaps, titledNote, type EngineReadiness } from "./flow";
import { scheduleFirstRunNotification } from "./first-run";
import { sendLogs } from "./log-upload";
import { copyAndSay, copyText } from "../lib/clipboard";
import { APP_LOGO } from "../lib/pictures";
import { findableWord } from "./search-word";

type StepProps = { advance: () => void };

function useSeconds(): number {
  const [seconds, setSeconds] = useState(0);
  useEffect(() => {
    const timer = setInterval(() => setSeconds((s) => s + 1), 1000);
    return () => clearInterval(timer);
  }, []);
  return seconds;
}

// True once `ms` have passed since the step was shown.
function useAfter(ms: number): boolean {
  const [passed, setPassed] = useState(false);
  useEffect(() => {
    const timer = setTimeout(() => setPassed(true), ms);
    return () => clearTimeout(timer);
  }, [ms]);
  return passed;
}

async function health(timeoutMs: number): Promise<Record<string, unknown> | null> {
  try {
    const { data, response } = await engine.GET("/health", { signal: AbortSignal.timeout(timeoutMs) });
    return response.ok && data ? data : null;
  } catch {
    return null;
  }
}

function AppLogo() {
  return <img className="onb-logo" src={APP_LOGO} alt="青梧阁" width={48} height={48} />;
}

export function LoginStep({ advance }: StepProps) {
  const t = useTranslations("onboarding.login");
  const tc = useTranslations("common");
  const { settings } = useSettings();
  const user = (settings.user ?? {}) as { token?: string | null; email?: string | null };
  const signedIn = !!user.token;
  const handled = useRef(false);
  const showSkip = useAfter(8000);
  // The shell's reason when the sign-in page cannot be opened (no sign-in address is set).
  const [loginError, setLoginError] = useState<string | null>(null);

  useEffect(() => {
    if (!signedIn || handled.current) return;
    handled.current = true;
    capture("onboarding_login_completed");
    const timer = setTimeout(advance, 500);
    return () => clearTimeout(timer);
  }, [signedIn, advance]);

  return (
    <div className="onb-col onb-login">
      <div className="onb-brand"><span className="onb-bracket">[</span>青梧阁<span className="onb-bracket">]</span></div>
      <div className="onb-tagline">{t("tagline")}</div>
      {signedIn ? (
        <div className="onb-signed-in">✓ {t("signedInAs", { email: user.email || t("user") })}</div>
      ) : (
        <button className="onb-signin" onClick={() => {
          capture("onboarding_login_clicked");
          commands.openLoginWindow().then((r) => setLoginError(r.status === "error" ? r.error : null)).catch(() => undefined);
        }}>{t("loginButton")}</button>
      )}
      {loginError && !signedIn && <div className="onb-small onb-error" role="alert" data-login-error="">{loginError}</div>}
      {showSkip && !signedIn && (
        <button className="onb-skip-faint" data-onboarding-skip="" onClick={() => {
          capture("onboarding_login_skipped");
          advance();
        }}>{tc("skip")}</button>
      )}
    </div>
  );
}

const PERMISSION_ROWS = [
  { id: "screen", check: "check_screen_recording_permission", request: "screenRecording", title: "screenPermission", subtitle: "screenPermissionSubtitle" },
  { id: "mic", check: "check_microphone_permission", request: "microphone", title: "microphone", subtitle: "microphoneSubtitle" },
  { id: "accessibility", check: "check_accessibility_permission_cmd", request: "accessibility", title: "accessibility", subtitle: "accessibilitySubtitle" },
] as const;

type Granted = Record<string, boolean>;

export function PermissionsStep({ advance }: StepProps) {
  const t = useTranslations("onboarding.permissions");
  const { isMac, isLoading } = usePlatform();
  const [granted, setGranted] = useState<Granted>({ screen: false, mic: false, accessibility: false });
  const ended = useRef(false);
  const requesting = useRef(false);
  const startedAt = useRef(Date.now());
  const showSkip = useAfter(8000);

  // Only macOS asks the user for these; elsewhere the step passes at once.
  useEffect(() => {
    if (isLoading || isMac || ended.current) return;
    ended.current = true;
    advance();
  }, [isLoading, isMac, advance]);

  const refresh = async () => {
    const results = await Promise.all(PERMISSION_ROWS.map((r) => invoke<string>(r.check).then(
      (s) => s === "granted" || s === "notNeeded", () => undefined)));
    setGranted((prev) => {
      const next = { ...prev };
      PERMISSION_ROWS.forEach((r, i) => {
        if (results[i] !== undefined) next[r.id] = results[i]!;
      });
      return PERMISSION_ROWS.some((r) => next[r.id] !== prev[r.id]) ? next : prev;
    });
  };

  useEffect(() => {
    if (isLoading || !isMac) return;
    void refresh();
    const timer = setInterval(() => void refresh(), 1000);
    return () => clearInterval(timer);
  }, [isLoading, isMac]);

  const all = PERMISSION_ROWS.every((r) => granted[r.id]);
  useEffect(() => {
    if (!isMac || !all || ended.current) return;
    ended.current = true;
    capture("onboarding_permissions_granted", { time_spent_ms: Date.now() - startedAt.current, statuses: granted });
    const timer = setTimeout(advance, 600);
    return () => clearTimeout(timer);
  }, [isMac, all, granted, advance]);

  if (isLoading || !isMac) return null;
  return (
    <div className="onb-col onb-rise">
      <AppLogo />
      <div className="onb-title">{t("title")}</div>
      <div className="onb-desc">{t("description")}</div>
      <div className="onb-rows">
        {PERMISSION_ROWS.map((r) => (
          <button key={r.id} className="onb-row" disabled={granted[r.id]} onClick={async () => {
            if (requesting.current) return;
            requesting.current = true;
            try {
              await invoke("request_permission", { permission: r.request });
              await refresh();
            } catch (e) {
              console.error("failed to request permission:", e);
            } finally {
              requesting.current = false;
            }
          }}>
            <span className="onb-badge">{granted[r.id] ? "✓" : "•"}</span>
            <span className="onb-row-text"><span className="onb-row-title">{t(r.title)}</span><span className="onb-row-sub">{t(r.subtitle)}</span></span>
            <span className="onb-row-state">{granted[r.id] ? t("granted") : t("grant")}</span>
          </button>
        ))}
      </div>
      {showSkip && !all && (
        <button className="onb-link" data-onboarding-skip="" onClick={() => {
          if (ended.current) return;
          ended.current = true;
          capture("onboarding_permission_skipped", { time_spent_ms: Date.now() - startedAt.current, statuses: granted });
          advance();
        }}>{t("continueWithoutAllPermissions")}</button>
      )}
    </div>
  );
}

export function EngineStep({ advance }: StepProps) {
  const t = useTranslations("onboarding.engineStartup");
  const tc = useTranslations("common");
  const { settings, updateSettings } = useSettings();
  const [status, setStatus] = useState<"starting" | "running" | "stuck">("starting");
  const [ready, setReady] = useState<EngineReadiness>({ serverStarted: false, audioReady: false, visionReady: false });
  const [shown, setShown] = useState(0.15);
  const [sending, setSending] = useState(false);
  const [sent, setSent] = useState(false);
  const [sendFailure, setSendFailure] = useState<string | null>(null);
  const showStartingText = useAfter(8000);
  const startedAt = useRef(Date.now());
  const ended = useRef(false);
  const statusRef = useRef(status);
  statusRef.current = status;
  const readyRef = useRef(ready);
  readyRef.current = ready;

  // One probe, then a start when nothing answers; the polling below decides either way.
  useEffect(() => {
    let gone = false;
    void (async () => {
      const h = await health(3000);
      if (gone) return;
      if (h) {
        setReady({ serverStarted: true, audioReady: true, visionReady: true });
        setStatus("running");
        return;
      }
      await invoke("spawn_glimmerbox").catch((e) => console.error("failed to start engine:", e));
    })();
    return () => {
      gone = true;
    };
  }, []);

  useEffect(() => {
    if (status === "running") return;
    let gone = false;
    const poll = async () => {
      const h = await health(2000);
      if (gone || !h) return;
      setReady((prev) => readinessFromHealth(prev, h));
      setStatus("running");
    };
    void poll();
    const timer = setInterval(() => void poll(), 500);
    return () => {
      gone = true;
      clearInterval(timer);
    };
  }, [status]);

  useEffect(() => {
    const timer = setTimeout(() => {
      if (statusRef.current === "running") return;
      setStatus("stuck");
      capture("onboarding_engine_stuck", { time_spent_ms: Date.now() - startedAt.current, ...readyRef.current });
    }, 15000);
    return () => clearTimeout(timer);
  }, []);

  useEffect(() => {
    if (status !== "running" || ended.current) return;
    ended.current = true;
    const spent = Date.now() - startedAt.current;
    capture("onboarding_engine_started", { time_spent_ms: spent });
    const timer = setTimeout(advance, Math.max(0, 1500 - spent));
    return () => clearTimeout(timer);
  }, [status, advance]);

  const target = progressTarget(ready);
  useEffect(() => {
    const timer = setInterval(() => setShown((s) => progressTick(s, target)), 16);
    return () => clearInterval(timer);
  }, [target]);

  const stages: [string, boolean, boolean][] = [
    ["progress.engine", ready.serverStarted, !ready.serverStarted],
    ["progress.audio", ready.audioReady, ready.serverStarted && !ready.audioReady],
    ["progress.vision", ready.visionReady, ready.serverStarted && ready.audioReady && !ready.visionReady],
  ];
  return (
    <div className="onb-col" data-engine-status={status}>
      <div className="onb-header onb-rise"><AppLogo /><b>青梧阁</b></div>
      <div className="onb-startup">
        <div className="onb-startup-glow" style={{ opacity: 0.2 + shown * 0.6, transform: `scale(${0.6 + shown * 0.6})` }} />
        <div className="onb-startup-text">upgrading your<br /><b>memory</b></div>
        <div className="onb-startup-bar"><div style={{ width: `${shown * 100}%` }} /></div>
      </div>
      <div className="onb-stages">
        {stages.map(([key, done, active]) => (
          <span key={key} className={`onb-stage${done ? " done" : active ? " active" : ""}`}><i />{t(key)}</span>
        ))}
      </div>
      {showStartingText && status === "starting" && <div className="onb-desc">{t("startingEngine")}</div>}
      {status === "stuck" && (
        <div className="onb-stuck">
          <button className="onb-link" data-onboarding-skip="" onClick={async () => {
            if (ended.current) return;
            ended.current = true;
            capture("onboarding_startup_skipped", { ...ready, time_spent_ms: Date.now() - startedAt.current });
            const presets = Array.isArray(settings.aiPresets) ? settings.aiPresets : [];
            if (presets.length === 0) {
              await updateSettings({ aiPresets: [{ ...DEFAULT_AI_PRESET, id: "pi-agent", provider: "pi", model: "MiniMax-M2.1",
                maxContextChars: 200000, defaultPreset: true, url: "", prompt: "" }] }).catch(() => undefined);
            }
            advance();
          }}>{t("continueWithoutRecording")}</button>
          <div className="onb-stuck-buttons">
            <button onClick={() => invoke<string>("get_data_dir").then((dir) => invoke("plugin:opener|reveal_item_in_dir", { path: dir }))
              .catch((e) => {
                console.error("Failed to open logs folder:", e);
                toast({ title: tc("folderNotShown"), description: e instanceof Error ? e.message : String(e), variant: "destructive" });
              })}>{t("logs")}</button>
            <button disabled={sending || sent} data-action="send-logs" data-state={sent ? "sent" : sendFailure ? "failed" : undefined}
              title={sendFailure ?? undefined} onClick={async () => {
              setSending(true);
              setSendFailure(null);
              try {
                await sendLogs(settings, titledNote("Onboarding Stuck", "User experienced startup issues during onboarding."),
                  "Onboarding stuck - automatic log submission");
                setSent(true);
              } catch (e) {
                console.error("Failed to send logs:", e);
                setSendFailure(e instanceof Error ? e.message : String(e));
              } finally {
                setSending(false);
              }
            }}>{sending ? "…" : sent ? `✓ ${t("sent")}` : sendFailure ? t("sendFailed") : t("sendLogs")}</button>
            <button onClick={() => console.log("客服功能暂未开放")}>{t("help")}</button>
          </div>
        </div>
      )}
    </div>
  );
}

const WELCOME_PATH = "/welcome";

// The welcome page of the product's web site when the setting `websiteUrl` names one; else our
// own, packed with the pages and served to the browser by the companion server on loopback, so
// the step works on a machine without a web site to reach. With `visit`, the key of this
// visit: only the page opened with it tells the step it is shown, and only its link back
// completes the step.
export function welcomeUrl(settings: Record<string, unknown>, visit?: string): string {
  const site = typeof settings.websiteUrl === "string" ? settings.websiteUrl.replace(/\/$/, "") : "";
  const page = /^https?:\/\//.test(site) ? site + WELCOME_PATH : `http://127.0.0.1:${companionPort()}${WELCOME_PATH}`;
  return visit ? `${page}?visit=${encodeURIComponent(visit)}` : page;
}

export function ReadStep({ advance }: StepProps) {
  const t = useTranslations("onboarding.readContent");
  const tc = useTranslations("common");
  const { settings } = useSettings();
  const seconds = useSeconds();
  const [opened, setOpened] = useState(false);
  const [openError, setOpenError] = useState<string | null>(null);
  const [checks, setChecks] = useState(0);
  const showSkip = useAfter(30000);
  const ended = useRef(false);
  const startedAt = useRef(Date.now());
  const checksRef = useRef(0);
  checksRef.current = checks;
  // The address with the visit's key, once the shell has given one.
  const [visit, setVisit] = useState<string | undefined>(undefined);
  const url = welcomeUrl(settings, visit);

  const finish = (event: string, withFrames: boolean) => {
    if (ended.current) return;
    ended.current = true;
    capture(event, withFrames ? { time_spent_ms: Date.now() - startedAt.current, frames_detected: checksRef.current }
      : { time_spent_ms: Date.now() - startedAt.current });
    advance();
  };
  const finishRef = useRef(finish);
  finishRef.current = finish;

  useEffect(() => {
    if (!opened) return;
    let gone = false;
    const check = async () => {
      const h = await health(2000);
      if (!gone && h?.frame_status === "ok") setChecks((c) => c + 1);
    };
    void check();
    const timer = setInterval(() => void check(), 2000);
    return () => {
      gone = true;
      clearInterval(timer);
    };
  }, [opened]);

  // The welcome page links back with a deep link carrying this opening's key; the shell checks
  // the key and only then tells the pages "onboarding-read-complete" (a page of any site can
  // link to the application, without it).
  useEffect(() => {
    let off: (() => void) | null = null;
    let gone = false;
    void listen("onboarding-read-complete", () => {
      void invoke("show_onboarding_window").catch(() => undefined);
      finishRef.current("onboarding_read_completed", true);
    }).then((f) => (gone ? f() : (off = f)));
    return () => {
      gone = true;
      off?.();
    };
  }, []);

  // Two minutes without a new working check move on by themselves.
  useEffect(() => {
    const timer = setTimeout(() => finishRef.current("onboarding_read_auto_advanced", true), 120000);
    return () => clearTimeout(timer);
  }, [checks]);

  // Our own welcome page tells us when a browser really shows it (the companion server serves
  // it): only then does this window get out of the way, the page's link back bringing it up
  // again. A browser that failed, or a page of the web site we cannot see, leaves the window
  // where it is, with the address to copy. A page the user opened by hand counts as well.
  const ownPage = url.startsWith(`http://127.0.0.1:${companionPort()}${WELCOME_PATH}`);
  const [pageShown, setPageShown] = useState(false);
  const [slow, setSlow] = useState(false);
  // Settled once the page listens: the browser is started only then, since a quick one fetches
  // the page (and the server tells it) within milliseconds.
  const listening = useRef<Promise<unknown>>(Promise.resolve());
  useEffect(() => {
    if (!ownPage) return;
    let gone = false;
    let off: (() => void) | null = null;
    const attached = listen("welcome-page-opened", () => {
      setPageShown(true);
      setOpened(true);
      setOpenError(null);
      void invoke("minimize_window").catch(() => undefined);
    }).then((f) => (gone ? f() : (off = f)));
    listening.current = attached.catch(() => undefined);
    return () => {
      gone = true;
      off?.();
    };
  }, [ownPage]);
  useEffect(() => {
    if (!opened || pageShown || !ownPage) return;
    const timer = setTimeout(() => setSlow(true), 15000);
    return () => clearTimeout(timer);
  }, [opened, pageShown, ownPage]);

  // The shell gives the visit its key (the same one again while the visit lasts).
  const visitUrl = async () => {
    const answer = await invoke<{ visit: string }>("start_welcome_visit");
    setVisit(answer.visit);
    return welcomeUrl(settings, answer.visit);
  };
  const open = async () => {
    try {
      setOpenError(null);
      setSlow(false);
      await listening.current;
      await invoke("plugin:opener|open_url", { url: await visitUrl() });
      setOpened(true);
      capture("onboarding_read_opened_browser");
    } catch (e) {
      console.error("failed to open browser:", e);
      setOpenError(e instanceof Error ? e.message : String(e));
    }
  };
  // The address with the visit's key (asked for when the page was not opened yet).
  const copyAddress = async () => {
    const address = visit ? url : await visitUrl().catch(() => url);
    await copyAndSay(copyText(address), { title: t("addressCopied") }, t("addressNotCopied"));
  };
  // A browser that failed leaves nothing to wait for: the user goes on at once.
  const nextEnabled = (opened && seconds >= 15) || openError !== null;
  return (
    <div className="onb-col onb-read">
      <div className="onb-status"><i className="onb-blink" />{t("recording")} · {seconds}s{checks > 0 && <> · {checks} {t("frames")}</>}</div>
      <div className="onb-title big">{t("title")}</div>
      <div className="onb-lines"><div>{t("descriptionLine1")}</div><div>{t("descriptionLine2")}</div><div>{t("descriptionLine3")}</div></div>
      <div className="onb-wide">
        <button className="onb-primary" onClick={() => void open()}>{opened ? t("openAgain") : t("openInBrowser")}</button>
        <div className="onb-small onb-address">
          <span data-welcome-address="">{url.replace(/^https?:\/\//, "").replace(/\?.*$/, "")}</span>
          <button className="onb-link" data-action="copy-address" onClick={() => void copyAddress()}>{t("copyAddress")}</button>
        </div>
        {openError && (
          <div className="onb-error" role="alert" data-open-error="">
            <div>{t("browserFailed")}</div>
            <div className="onb-small">{t("openItYourself")} <code>{url}</code></div>
            <details className="onb-small"><summary>{t("details")}</summary>{openError}</details>
          </div>
        )}
        {slow && !openError && <div className="onb-small onb-error" role="status" data-page-not-shown="">{t("pageNotShown")}</div>}
      </div>
      {opened && (
        <div className="onb-box">
          <div className="onb-box-row"><span>{t("capturingBrowser")}</span>{checks > 0 && <span>✓ {checks} {t("checks")}</span>}</div>
          <div className="onb-small">{seconds < 15 ? t("readForMore", { seconds: 15 - seconds }) : t("readyComeBack")}</div>
        </div>
      )}
      <button className="onb-primary onb-next" disabled={!nextEnabled} onClick={() => finish("onboarding_read_completed", true)}>{tc("next")}</button>
      <div className="onb-skip-area">
        {showSkip && <button className="onb-link" data-onboarding-skip="" onClick={() => finish("onboarding_read_skipped", false)}>{tc("skip")} →</button>}
      </div>
    </div>
  );
}

export function ShortcutStep() {
  const t = useTranslations("onboarding.shortcuts");
  const tc = useTranslations("common");
  const { settings } = useSettings();
  const { isMac } = usePlatform();
  const completeOnboarding = useOnboardingStore((s) => s.completeOnboarding);
  const seconds = useSeconds();
  const showSkip = useAfter(30000);
  const ended = useRef(false);
  const caps = showShortcutCaps(settings.showGlimmerboxShortcut as string | undefined, isMac);
  // undefined while it is looked for; null when search finds nothing recorded yet.
  const [word, setWord] = useState<string | null | undefined>(undefined);
  useEffect(() => {
    let gone = false;
    void findableWord().then((w) => !gone && setWord(w));
    return () => {
      gone = true;
    };
  }, []);

  const finish = async (how: "pressed" | "skipped") => {
    if (ended.current) return;
    ended.current = true;
    capture(how === "pressed" ? "onboarding_shortcut_pressed" : "onboarding_shortcut_skipped");
    capture("onboarding_completed");
    await completeOnboarding().catch((e) => console.error("failed to complete onboarding:", e));
    await scheduleFirstRunNotification().catch((e) => console.error("failed to schedule notification:", e));
    // After the shortcut the shell has already shown the main window.
    if (how === "skipped") await commands.showWindow("Main").catch(() => undefined);
    await commands.closeWindow("Onboarding").catch(() => undefined);
  };
  const finishRef = useRef(finish);
  finishRef.current = finish;

  useEffect(() => {
    let off: (() => void) | null = null;
    let gone = false;
    void listen("shortcut-show", () => void finishRef.current("pressed")).then((f) => (gone ? f() : (off = f)));
    return () => {
      gone = true;
      off?.();
    };
  }, []);

  return (
    <div className="onb-col onb-shortcut">
      <div className="onb-status"><i className="onb-blink red" />{t("recording")} · {seconds}s</div>
      <div className="onb-desc big">{t("pressToSeeTimeline")}</div>
      <div className="onb-hint" data-search-word={word ?? ""}>
        {t("thenPressShortcut")} {isMac ? "⌘⌃K" : "Alt+K"}{" "}
        {word === undefined ? "…" : word === null ? t("thenPressShortcutNothingYet") : t("thenPressShortcutSearch", { word })}
      </div>
      <div className="onb-caps">
        {caps.map((c, i) => <span key={i} className="onb-cap" style={{ animationDelay: `${0.2 + 0.12 * i}s` }}>{c}</span>)}
      </div>
      <div className="onb-skip-area">
        {showSkip && <button className="onb-link" data-onboarding-skip="" onClick={() => void finish("skipped")}>{tc("skip")} →</button>}
      </div>
    </div>
  );
}
