// The frame every page runs in: settings, language and changelog providers, the shell listeners
// (deep links, usage analytics of shortcuts and tray items, tray translations,
// focus keeping) and the toast area.
import { createContext, useContext, useEffect, useState, type ReactNode } from "react";
import { capture } from "../lib/analytics";
import { emit, invoke, listen } from "../lib/bridge";
import { commands } from "../lib/commands";
import { installConsoleCapture } from "../lib/console-capture";
import { handleDeepLink, redactDeepLink } from "../lib/deep-link";
import { toast } from "../lib/toast";
import { timelineStore } from "../timeline/store-instance";
import { askToInstallPipe, InstallPipeDialog } from "../pipes/install-pipe-dialog";
import { LocaleProvider, TABLES, useLocale } from "./locale-provider";
import { SettingsProvider, useSettings } from "./settings-provider";
import { Toaster } from "./toaster";

const ChangelogContext = createContext<{ showChangelogDialog: boolean; setShowChangelogDialog(v: boolean): void } | null>(null);

export function useChangelogDialog() {
  const ctx = useContext(ChangelogContext);
  if (!ctx) throw new Error("useChangelogDialog must be used within a ChangelogDialogProvider");
  return ctx;
}

export function useTheme() {
  return { theme: "light" as const, setTheme: () => {}, toggleTheme: () => {} };
}

function ShellListeners() {
  const { loadUser, reloadStore } = useSettings();
  const { setShowChangelogDialog } = useChangelogDialog();
  useEffect(() => {
    const deps = {
      toast,
      showWindow: (w: Parameters<typeof commands.showWindow>[0]) => invoke("show_window", { window: w }),
      emit: (e: string, p: unknown) => emit(e, p),
      loadUser: (token: string, force: boolean, key: string) => loadUser(token, force, key),
      setPendingNavigation: (p: { timestamp: string; frameId?: string }) => timelineStore.getState().setPendingNavigation(p),
      setChangelog: setShowChangelogDialog,
      askToInstallPipe,
      log: (...a: unknown[]) => console.log(...a),
    };
    const run = async (urls: string[]) => {
      for (const u of urls) await handleDeepLink(u, deps).catch((e) => console.error("deep link failed:", e));
    };
    // The recording shortcuts and tray items are run once by the shell, which also tells their
    // outcome; every open page hears their events, so a page acting on them would start or
    // stop the engine once per page and could not know whether it worked.
    const offs = [
      listen<string[]>("deep-link://new-url", (e) => {
        const urls = Array.isArray(e.payload) ? e.payload.map(String) : [];
        console.log("received deep link urls:", urls.map(redactDeepLink));
        run(urls);
      }),
      listen<string>("deep-link-received", (e) => run([String(e.payload)])),
      listen("cli-login", () => {
        console.log("received cli-login event:");
        reloadStore().catch(() => undefined);
      }),
    ];
    return () => offs.forEach((p) => p.then((off) => off()));
  }, [loadUser, reloadStore, setShowChangelogDialog]);
  return null;
}

// Which shortcuts and tray items are used: one analytics event per shell event.
export const USAGE_EVENTS: [string, string, Record<string, string>][] = [
  ["shortcut-show", "shortcut_used", { shortcut_name: "show_glimmerbox" }],
  ["shortcut-show-chat", "shortcut_used", { shortcut_name: "show_chat" }],
  ["shortcut-start-recording", "shortcut_used", { shortcut_name: "start_recording" }],
  ["shortcut-stop-recording", "shortcut_used", { shortcut_name: "stop_recording" }],
  ["shortcut-start-audio", "shortcut_used", { shortcut_name: "start_audio" }],
  ["shortcut-stop-audio", "shortcut_used", { shortcut_name: "stop_audio" }],
  ["tray-show-timeline", "view_opened", { view: "timeline", source: "tray_menu" }],
  ["tray-show-search", "view_opened", { view: "search", source: "tray_menu" }],
  ["tray-show-chat", "view_opened", { view: "chat", source: "tray_menu" }],
];

function UsageAnalytics() {
  useEffect(() => {
    const offs = USAGE_EVENTS.map(([event, name, properties]) => listen(event, () => capture(name, properties)));
    return () => offs.forEach((p) => p.then((off) => off()));
  }, []);
  return null;
}

function TrayTranslations() {
  const { locale } = useLocale();
  useEffect(() => {
    const tray = (TABLES[locale] as { tray?: unknown }).tray ?? {};
    invoke("update_tray_translations", { translations: tray }).catch((e) => console.error("[TrayUpdater] Failed to sync translations:", e));
  }, [locale]);
  return null;
}

// Keeps keyboard focus inside the web view, so that shortcuts reach the page.
function FocusKeeper() {
  useEffect(() => {
    let lastKey = 0;
    const ensure = () => invoke("ensure_webview_focus").catch(() => undefined);
    const onFocus = () => setTimeout(() => {
      if (!document.activeElement || document.activeElement === document.body) document.body.focus();
      ensure();
    }, 50);
    const onKey = () => (lastKey = Date.now());
    window.addEventListener("focus", onFocus);
    window.addEventListener("keydown", onKey, true);
    const timer = setInterval(() => {
      if (document.visibilityState === "visible" && document.hasFocus() && Date.now() - lastKey > 2000 &&
        (!document.activeElement || document.activeElement === document.body)) ensure();
    }, 2000);
    return () => {
      window.removeEventListener("focus", onFocus);
      window.removeEventListener("keydown", onKey, true);
      clearInterval(timer);
    };
  }, []);
  return null;
}

export function RootLayout({ children, bare = false }: { children: ReactNode; bare?: boolean }) {
  const [showChangelogDialog, setShowChangelogDialog] = useState(false);
  useEffect(() => {
    document.documentElement.classList.add("light");
  }, []);
  useEffect(() => (bare ? undefined : installConsoleCapture((entries) => invoke("write_browser_logs", { entries }))), [bare]);
  return (
    <SettingsProvider>
      <LocaleProvider>
        <ChangelogContext.Provider value={{ showChangelogDialog, setShowChangelogDialog }}>
          {bare ? children : (
            <>
              <ShellListeners />
              <UsageAnalytics />
              <InstallPipeDialog />
              <TrayTranslations />
              <FocusKeeper />
              {children}
              <Toaster />
            </>
          )}
        </ChangelogContext.Provider>
      </LocaleProvider>
    </SettingsProvider>
  );
}
