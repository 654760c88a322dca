// The platform the window runs on, asked of the shell once per window.
import { useEffect, useState } from "react";
import { invoke } from "../lib/bridge";

export interface PlatformInfo {
  platform: "windows" | "macos" | "linux" | "unknown";
  version: string;
  isMac: boolean;
  isWindows: boolean;
  isLinux: boolean;
  isLoading: boolean;
  error: string | null;
}

let shared: Promise<PlatformInfo> | null = null;

function load(): Promise<PlatformInfo> {
  shared ??= (async () => {
    const base = { version: "", isMac: false, isWindows: false, isLinux: false, isLoading: false };
    if (typeof window === "undefined" || !window.glimmerbox) return { ...base, platform: "unknown", error: "not running in the desktop shell" };
    try {
      const name = await invoke<string>("os_platform");
      const version = await invoke<string>("plugin:app|version").catch(() => "");
      const platform = name === "windows" || name === "macos" || name === "linux" ? name : "unknown";
      return { ...base, platform, version, isMac: platform === "macos", isWindows: platform === "windows", isLinux: platform === "linux",
        error: null };
    } catch (e) {
      return { ...base, platform: "unknown", error: e instanceof Error ? e.message : String(e) };
    }
  })();
  return shared;
}

export function usePlatform(): PlatformInfo {
  const [info, setInfo] = useState<PlatformInfo>({ platform: "unknown", version: "", isMac: false, isWindows: false, isLinux: false,
    isLoading: true, error: null });
  useEffect(() => {
    let gone = false;
    load().then((i) => !gone && setInfo(i));
    return () => {
      gone = true;
    };
  }, []);
  return info;
}
