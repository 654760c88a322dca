// The sync set-up's road to the shell and the engine, and the start-up resumption that the "/"
// page runs once per start for a signed-in user.
import { useEffect } from "react";
import { commands, type CommandResult } from "../lib/commands";
import { engineSyncEnabled } from "../lib/engine";
import { LOCAL_COPY_KEY, randomPassword, resumeSync, type SyncDeps, type SyncDevice, type SyncStatus } from "./cloud-sync-logic";

export function shellSyncDeps(): SyncDeps {
  return {
    getSyncStatus: () => commands.getSyncStatus() as Promise<CommandResult<SyncStatus>>,
    getSyncConfig: () => commands.getSyncConfig() as Promise<CommandResult>,
    getSyncDevices: () => commands.getSyncDevices() as Promise<CommandResult<SyncDevice[]>>,
    getSyncPassword: () => commands.getSyncPassword() as Promise<CommandResult<string | null>>,
    initSync: (password) => commands.initSync(password) as Promise<CommandResult>,
    setSyncEnabled: (enabled) => commands.setSyncEnabled(enabled) as Promise<CommandResult>,
    engineSyncEnabled,
    localCopy: {
      get: () => localStorage.getItem(LOCAL_COPY_KEY),
      remove: () => localStorage.removeItem(LOCAL_COPY_KEY),
    },
    randomPassword,
  };
}

const RESUME_DELAY_MS = 5000;
let resumedThisStart = false;

// Waits 5 s after the settings loaded with a token, then resumes sync; a token change or the
// page going away before then drops the timer.
export function useSyncResume(loaded: boolean, token: string | null | undefined): void {
  useEffect(() => {
    if (!loaded || !token || resumedThisStart) return;
    const id = setTimeout(() => {
      if (resumedThisStart) return;
      resumedThisStart = true;
      void resumeSync(shellSyncDeps(), (line) => console.log(line)).catch(() => undefined);
    }, RESUME_DELAY_MS);
    return () => clearTimeout(id);
  }, [loaded, token]);
}
