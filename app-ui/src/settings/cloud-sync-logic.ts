// The cloud sync tab's set-up: which phase the tab shows, and the automatic initialisation that
// finds or makes the encryption password without asking whenever it can. The password itself
// never stays in the page: the shell keeps it in the credential store when `init_sync`
// succeeds, and hands it out only through `get_sync_password`. An older Base64 copy in the web
// view's local storage is moved there (through `init_sync`) and removed.
import type { CommandResult } from "../lib/commands";

export type Phase = "loading" | "onboarding" | "password" | "active";

export interface SyncStatus {
  enabled: boolean;
  isSyncing: boolean;
  lastSync: string | null;
  lastError: string | null;
}

export interface SyncDevice {
  deviceId: string;
  deviceName: string | null;
  deviceOs: string;
  lastSyncAt: string | null;
  isCurrent: boolean;
}

export const LOCAL_COPY_KEY = "sync_password";
export const MIN_PASSWORD_LENGTH = 8;

type Call<T = unknown> = () => Promise<CommandResult<T>>;

// The shell's commands and the engine as the set-up uses them (the tab passes the real ones).
export interface SyncDeps {
  getSyncStatus: Call<SyncStatus>;
  getSyncConfig: Call;
  getSyncDevices: Call<SyncDevice[]>;
  getSyncPassword: Call<string | null>;
  initSync(password: string): Promise<CommandResult>;
  setSyncEnabled(enabled: boolean): Promise<CommandResult>;
  // GET /sync/status of the engine; rejects when it cannot be reached.
  engineSyncEnabled(): Promise<boolean>;
  localCopy: { get(): string | null; remove(): void };
  randomPassword(): string;
}

// 32 random bytes as 64 lowercase hexadecimal characters.
export function randomPassword(): string {
  const bytes = crypto.getRandomValues(new Uint8Array(32));
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

function decodeBase64(text: string): string | null {
  try {
    const bytes = Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
    return new TextDecoder("utf-8", { fatal: true }).decode(bytes);
  } catch {
    return null;
  }
}

const ok = (r: CommandResult) => r.status === "ok";

// Tries each way of unlocking sync in turn and stops at the first that works. A new random
// password only works for an account without keys; one whose keys another machine made
// refuses it, and the tab then asks.
export async function autoInitialize(deps: SyncDeps): Promise<boolean> {
  const engineOn = await deps.engineSyncEnabled().catch(() => false);
  if (engineOn && ok(await deps.setSyncEnabled(true))) return true;

  const stored = await deps.getSyncPassword();
  if (stored.status === "ok" && stored.data && ok(await deps.initSync(stored.data))) {
    deps.localCopy.remove();
    return true;
  }

  const copy = deps.localCopy.get();
  if (copy) {
    const decoded = decodeBase64(copy);
    // init_sync keeps the password in the credential store; the copy goes either way.
    const moved = decoded !== null && ok(await deps.initSync(decoded));
    deps.localCopy.remove();
    if (moved) return true;
  }

  return ok(await deps.initSync(deps.randomPassword()));
}

export interface Loaded {
  status: SyncStatus | null;
  config: unknown;
  devices: SyncDevice[];
}

async function loadAll(deps: SyncDeps): Promise<Loaded | null> {
  const [status, config, devices] = await Promise.all([deps.getSyncStatus(), deps.getSyncConfig(), deps.getSyncDevices()]);
  if (status.status !== "ok" || config.status !== "ok" || devices.status !== "ok") return null;
  return { status: status.data, config: config.data, devices: devices.data ?? [] };
}

// The back-end set-up of a signed-in user: the phase to show and what was loaded (the last
// load that worked, or nothing).
export async function backendSetup(deps: SyncDeps): Promise<{ phase: Phase; loaded: Loaded | null }> {
  const first = await loadAll(deps);
  if (first?.status?.enabled) return { phase: "active", loaded: first };
  if (!(await autoInitialize(deps))) return { phase: "password", loaded: first };
  return { phase: "active", loaded: (await loadAll(deps)) ?? first };
}

// Onboarding re-checks: 2 s, then each wait half as long again, at most 30 s.
export function nextCheckDelay(previous: number | null): number {
  return previous === null ? 2_000 : Math.min(30_000, Math.round(previous * 1.5));
}

export const passwordTooShort = (password: string) => password.length < MIN_PASSWORD_LENGTH;

// The start-up resumption of the "/" page, for a signed-in user: nothing when the engine syncs
// already or cannot be reached; else the kept password (or an older local copy) unlocks sync.
export async function resumeSync(deps: Pick<SyncDeps, "engineSyncEnabled" | "getSyncPassword" | "initSync" | "localCopy">,
  log: (line: string) => void): Promise<void> {
  let engineOn: boolean;
  try {
    engineOn = await deps.engineSyncEnabled();
  } catch {
    return;
  }
  if (engineOn) return;
  const stored = await deps.getSyncPassword();
  let password = stored.status === "ok" ? stored.data : null;
  let fromCopy = false;
  if (!password) {
    const copy = deps.localCopy.get();
    password = copy ? decodeBase64(copy) : null;
    fromCopy = password !== null;
  }
  if (!password) return;
  const result = await deps.initSync(password);
  if (result.status === "ok") {
    // Kept by the shell now: the page's copy is no longer needed.
    if (fromCopy) deps.localCopy.remove();
    log("cloud sync auto-initialized from saved password");
  } else {
    log(`cloud sync auto-init failed: ${result.error}`);
  }
}
