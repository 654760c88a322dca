import { describe, expect, it } from "vitest";
import type { CommandResult } from "../lib/commands";
import type { KeyValueStore } from "../lib/settings-store";
import { changeRetention, pollInterval, sizeText, statusLine, switchArchive, type ArchiveDeps, type ArchiveStatus } from "./cloud-archive-logic";
import { autoInitialize, backendSetup, nextCheckDelay, passwordTooShort, resumeSync, type SyncDeps, type SyncStatus } from "./cloud-sync-logic";

const okR = <T>(data: T): CommandResult<T> => ({ status: "ok", data });
const errR = (error: string): CommandResult<never> => ({ status: "error", error });

function archiveStatus(over: Partial<ArchiveStatus> = {}): ArchiveStatus {
  return { enabled: true, is_uploading: false, chunks_uploaded: 0, media_files_uploaded: 0, media_files_pending: 0, pending_count: 0,
    last_cleanup: null, storage_used: 0, last_error: null, ...over };
}

// `password`: what the shell keeps (a rejection: the shell cannot say); `engineSyncs`: whether
// the engine's own sync runs ("down": it cannot be reached).
function archiveDeps(answers: Record<string, () => Promise<unknown>> = {},
  o: { password?: string | null | "fails"; engineSyncs?: boolean | "down" } = {}) {
  const sent: { path: string; body: unknown }[] = [];
  const settings: Record<string, unknown>[] = [];
  const file: Record<string, unknown> = {};
  const notes: string[] = [];
  const store: KeyValueStore = {
    get: async (k) => file[k],
    set: async (k, v) => void (file[k] = v),
    save: async () => undefined,
    onKeyChange: async () => () => undefined,
  };
  const deps: ArchiveDeps = {
    engine: (path, body) => {
      sent.push({ path, body });
      return (answers[path] ?? (async () => archiveStatus()))();
    },
    syncPassword: async () => {
      if (o.password === "fails") throw new Error("shell unavailable");
      return o.password === undefined ? "sesame" : o.password;
    },
    engineSyncEnabled: async () => {
      if (o.engineSyncs === "down") throw new Error("connection refused");
      return o.engineSyncs === true;
    },
    updateSettings: async (p) => void settings.push(p),
    store,
    notify: (kind, detail) => void notes.push(detail ? `${kind}: ${detail}` : kind),
  };
  return { deps, sent, settings, file, notes };
}

describe("cloud archive", () => {
  it.each([[0, "0 B"], [512, "512 B"], [1536, "1.5 KB"], [1048576, "1 MB"], [1024 ** 3 * 2.25, "2.3 GB"], [1024 ** 5 * 3, "3072 TB"]])(
    "shows %d bytes as %s", (bytes, text) => expect(sizeText(bytes)).toBe(text));

  it("polls only while enabled, faster while uploading", () => {
    expect(pollInterval(false, archiveStatus({ is_uploading: true }))).toBeNull();
    expect(pollInterval(true, null)).toBe(30_000);
    expect(pollInterval(true, archiveStatus({ is_uploading: true }))).toBe(5_000);
    expect(pollInterval(true, archiveStatus())).toBe(30_000);
  });

  it.each([
    [{ is_uploading: true, chunks_uploaded: 3, media_files_uploaded: 2 }, { kind: "uploading", chunks: 3, media: 2 }],
    [{ pending_count: 4 }, { kind: "waiting" }],
    [{}, { kind: "upToDate" }],
    [{ enabled: false, pending_count: 4 }, { kind: "paused" }],
  ])("status %o reads %o", (over, line) => expect(statusLine(archiveStatus(over))).toEqual(line));

  it("signed out, switching sends nothing and changes nothing", async () => {
    const a = archiveDeps();
    expect(await switchArchive(true, undefined, 7, a.deps)).toBe(false);
    expect([a.sent, a.settings, a.file, a.notes]).toEqual([[], [], {}, []]);
  });

  it("switching on sends the token, the kept sync password and the stored retention, then records both places", async () => {
    const a = archiveDeps();
    expect(await switchArchive(true, "tok", 30, a.deps)).toBe(true);
    expect(a.sent).toEqual([{ path: "/archive/init", body: { token: "tok", password: "sesame", retention_days: 30 } }]);
    expect(a.settings).toEqual([{ cloudArchiveEnabled: true }]);
    expect(a.file.cloud_archive).toEqual({ enabled: true, retention_days: 30 });
    expect(a.notes).toEqual(["enabled"]);
  });

  // The engine refuses an init without the password unless its own sync runs (then it takes
  // sync's keys); without either, nothing is sent and the tab says what is missing.
  it.each([
    ["no password kept, engine sync off", { password: null, engineSyncs: false }, null],
    ["the shell cannot say, engine down", { password: "fails" as const, engineSyncs: "down" as const }, null],
    ["no password kept, engine sync running", { password: null, engineSyncs: true }, { token: "tok", retention_days: 7 }],
    ["empty password kept, engine sync off", { password: "", engineSyncs: false }, null],
  ])("switching on with %s", async (_name, o, body) => {
    const a = archiveDeps({}, o);
    expect(await switchArchive(true, "tok", 7, a.deps)).toBe(body !== null);
    expect(a.sent).toEqual(body ? [{ path: "/archive/init", body }] : []);
    expect(a.notes).toEqual([body ? "enabled" : "noPassword"]);
    expect(a.settings).toEqual(body ? [{ cloudArchiveEnabled: true }] : []);
  });

  it("a refused initialisation keeps the archive off and shows the engine's text", async () => {
    const a = archiveDeps({ "/archive/init": async () => { throw new Error("failed to initialize encryption: bad token"); } });
    expect(await switchArchive(true, "tok", 7, a.deps)).toBe(false);
    expect([a.settings, a.file]).toEqual([[], {}]);
    expect(a.notes).toEqual(["error: failed to initialize encryption: bad token"]);
    const b = archiveDeps({ "/archive/configure": async () => { throw new Error(""); } });
    await switchArchive(false, "tok", 7, b.deps);
    expect(b.notes).toEqual(["error: failed to disable archive"]);
  });

  it("a retention change while off is only stored; while on the engine hears it and its refusal is ignored", async () => {
    const off = archiveDeps();
    await changeRetention(14, false, off.deps);
    expect(off.sent).toEqual([]);
    expect(off.file.cloud_archive).toEqual({ enabled: false, retention_days: 14 });
    const on = archiveDeps({ "/archive/configure": async () => { throw new Error("archive not initialized"); } });
    await expect(changeRetention(60, true, on.deps)).resolves.toBeUndefined();
    expect(on.sent).toEqual([{ path: "/archive/configure", body: { retention_days: 60 } }]);
    expect(on.settings).toEqual([{ cloudArchiveRetentionDays: 60 }]);
  });
});

// A shell whose init_sync accepts only `accepts` (any password for a new account: null).
function syncShell(o: { accepts?: string | null; stored?: string | null; copy?: string | null; engineOn?: boolean | "down";
  statusFails?: boolean; enabled?: boolean } = {}) {
  const calls: string[] = [];
  let copy = o.copy ?? null;
  let enabled = o.enabled ?? false;
  const status = (): SyncStatus => ({ enabled, isSyncing: false, lastSync: null, lastError: null });
  const deps: SyncDeps = {
    getSyncStatus: async () => (o.statusFails ? errR("sync service not ready") : okR(status())),
    getSyncConfig: async () => okR({}),
    getSyncDevices: async () => okR([]),
    getSyncPassword: async () => okR(o.stored ?? null),
    initSync: async (pw) => {
      calls.push(`init ${pw}`);
      if (o.accepts !== null && pw !== o.accepts) return errR("failed to initialize sync: wrong password");
      enabled = true;
      return okR(true);
    },
    setSyncEnabled: async (on) => {
      calls.push(`enable ${on}`);
      enabled = on;
      return okR(null);
    },
    engineSyncEnabled: async () => {
      if (o.engineOn === "down") throw new Error("connection refused");
      return o.engineOn === true;
    },
    localCopy: { get: () => copy, remove: () => { calls.push("remove copy"); copy = null; } },
    randomPassword: () => "r".repeat(64),
  };
  return { deps, calls, copy: () => copy };
}

const b64 = (s: string) => btoa(String.fromCharCode(...new TextEncoder().encode(s)));

describe("cloud sync set-up", () => {
  it("a first machine of a new account gets a random password and is active without asking", async () => {
    const s = syncShell({ accepts: null, engineOn: "down" });
    expect(await backendSetup(s.deps)).toMatchObject({ phase: "active", loaded: { status: { enabled: true } } });
    expect(s.calls).toEqual([`init ${"r".repeat(64)}`]);
  });

  it("a second machine without the password is asked for it after every way failed, and the local copy goes", async () => {
    const s = syncShell({ accepts: "first machine", copy: b64("stale copy") });
    expect((await backendSetup(s.deps)).phase).toBe("password");
    expect(s.calls).toEqual(["init stale copy", "remove copy", `init ${"r".repeat(64)}`]);
  });

  it.each([
    ["the engine syncs already", { engineOn: true }, ["enable true"]],
    ["the kept password", { stored: "kept one", accepts: "kept one", copy: b64("x") }, ["init kept one", "remove copy"]],
    ["the local copy, decoded", { stored: null, accepts: "密码 copy", copy: b64("密码 copy") }, ["init 密码 copy", "remove copy"]],
  ])("unlocks with %s and stops there", async (_name, o, calls) => {
    const s = syncShell(o as Parameters<typeof syncShell>[0]);
    expect(await autoInitialize(s.deps)).toBe(true);
    expect(s.calls).toEqual(calls);
  });

  it("a shell whose sync service is not ready still tries, and shows active once set up", async () => {
    const s = syncShell({ accepts: null, statusFails: true });
    expect((await backendSetup(s.deps)).phase).toBe("active");
    expect((await backendSetup(syncShell({ accepts: "other", statusFails: true }).deps)).phase).toBe("password");
  });

  it("an enabled status is active at once, with nothing sent", async () => {
    const s = syncShell({ enabled: true });
    expect((await backendSetup(s.deps)).phase).toBe("active");
    expect(s.calls).toEqual([]);
  });

  it("refuses a password of 7 characters", () => {
    expect(passwordTooShort("1234567")).toBe(true);
    expect(passwordTooShort("12345678")).toBe(false);
  });

  it("re-checks after 2 s, then waits half as long again each time, at most 30 s", () => {
    const delays: number[] = [];
    let d: number | null = null;
    for (let i = 0; i < 9; i++) delays.push((d = nextCheckDelay(d)));
    expect(delays).toEqual([2000, 3000, 4500, 6750, 10125, 15188, 22782, 30000, 30000]);
  });
});

describe("start-up sync resumption", () => {
  it.each([
    ["engine syncs already", { engineOn: true, stored: "p" }, [], []],
    ["engine unreachable", { engineOn: "down", stored: "p" }, [], []],
    ["nothing kept", {}, [], []],
    ["kept password", { stored: "kept one", accepts: "kept one" }, ["init kept one"], ["cloud sync auto-initialized from saved password"]],
    ["local copy moved", { copy: b64("old copy"), accepts: "old copy" }, ["init old copy", "remove copy"],
      ["cloud sync auto-initialized from saved password"]],
    ["refused copy kept for the tab", { copy: b64("old copy"), accepts: "other" }, ["init old copy"],
      ["cloud sync auto-init failed: failed to initialize sync: wrong password"]],
  ])("%s", async (_name, o, calls, lines) => {
    const s = syncShell(o as Parameters<typeof syncShell>[0]);
    const log: string[] = [];
    await resumeSync(s.deps, (l) => log.push(l));
    expect(s.calls).toEqual(calls);
    expect(log).toEqual(lines);
  });
});
