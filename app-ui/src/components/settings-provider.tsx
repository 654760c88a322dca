import { createContext, useCallback, useContext, useEffect, useLayoutEffect, useMemo, useState, type ReactNode } from "react";
import { invoke } from "../lib/bridge";
import { configureAnalytics, identify } from "../lib/analytics";
import {
  platformDefaults,
  SettingsAccess,
  shellStore,
  type HardwareCapability,
  type Platform,
  type SettingsRecord,
} from "../lib/settings-store";
import { loadUser as loadUserImpl } from "../lib/user";

export interface SettingsContextValue {
  settings: SettingsRecord;
  updateSettings(partial: Partial<SettingsRecord>): Promise<void>;
  resetSettings(): Promise<void>;
  resetSetting(key: string): Promise<void>;
  reloadStore(): Promise<void>;
  loadUser(token: string, force?: boolean, apiKey?: string): Promise<void>;
  getDataDir(): Promise<string>;
  isSettingsLoaded: boolean;
  loadingError: string | null;
}

const SettingsContext = createContext<SettingsContextValue | null>(null);

async function osPlatform(): Promise<Platform> {
  const name = await invoke<string>("os_platform");
  return name === "windows" || name === "macos" || name === "linux" ? name : "unknown";
}

// One access object per window: its write queue serialises this window's updates.
let windowAccess: SettingsAccess | null = null;
export function settingsAccess(): SettingsAccess {
  windowAccess ??= new SettingsAccess({
    store: shellStore(),
    platform: osPlatform,
    hardware: () => invoke<HardwareCapability>("get_hardware_capability"),
  });
  return windowAccess;
}

export function SettingsProvider({ children }: { children: ReactNode }) {
  const access = settingsAccess();
  const [settings, setSettings] = useState<SettingsRecord>(() => platformDefaults("unknown"));
  const [isSettingsLoaded, setLoaded] = useState(false);
  const [loadingError, setLoadingError] = useState<string | null>(null);

  useEffect(() => {
    let unlisten: (() => void) | undefined;
    let gone = false;
    access.read().then(
      (s) => {
        performance.mark("settings:loaded");
        if (gone) return;
        setSettings(s);
        setLoadingError(null);
        setLoaded(true);
      },
      (e: unknown) => {
        console.error("Failed to load settings:", e);
        if (gone) return;
        setLoadingError(e instanceof Error && e.message ? e.message : typeof e === "string" ? e : "Unknown error");
        setLoaded(true);
      },
    );
    access.listen((s) => setSettings(s)).then((u) => (gone ? u() : (unlisten = u)));
    return () => {
      gone = true;
      unlisten?.();
    };
  }, [access]);

  const loadUser = useCallback((token: string, force = false, apiKey?: string) => loadUserImpl(access, token, force, apiKey), [access]);

  useEffect(() => {
    if (!isSettingsLoaded) return;
    const token = settings.user?.token;
    if (token) loadUser(token, true).catch((e) => console.error("auto-refresh user data failed:", e));
    // Only once, when loading finishes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [isSettingsLoaded]);

  // Before any effect of the page: the sections render in the same commit as the loaded
  // settings, and their mount effects send events ("timeline_opened") that would otherwise find
  // the analytics not configured yet and be dropped.
  useLayoutEffect(() => configureAnalytics(isSettingsLoaded ? settings : null), [isSettingsLoaded, settings]);

  // The analytics person follows the analytics id and the signed-in user.
  const analyticsId = settings.analyticsId;
  const userId = settings.user?.id ?? null;
  useEffect(() => {
    if (!analyticsId) return;
    const u = settings.user ?? ({} as Partial<SettingsRecord["user"]>);
    const props = { email: u.email, name: u.name, user_id: u.id, github_username: u.github_username, website: u.website, contact: u.contact };
    invoke<string>("plugin:app|version")
      .then((app_version) => identify(analyticsId, { ...props, app_version }), () => identify(analyticsId, props));
    // Only a change of either id sends it again.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [analyticsId, userId]);

  const value = useMemo<SettingsContextValue>(
    () => ({
      settings,
      isSettingsLoaded,
      loadingError,
      updateSettings: async (partial) => {
        await access.write(partial);
      },
      resetSettings: () => access.reset(),
      resetSetting: async (key) => {
        await access.resetKey(key);
      },
      reloadStore: async () => setSettings(await access.read()),
      loadUser,
      getDataDir: async () => {
        const dir = settings.dataDir;
        if (typeof dir === "string" && dir !== "" && dir !== "default") return dir;
        return invoke<string>("get_data_dir");
      },
    }),
    [settings, isSettingsLoaded, loadingError, access, loadUser],
  );
  return <SettingsContext.Provider value={value}>{children}</SettingsContext.Provider>;
}

export function useSettings(): SettingsContextValue {
  const ctx = useContext(SettingsContext);
  if (!ctx) throw new Error("useSettings must be used within a SettingsProvider");
  return ctx;
}
