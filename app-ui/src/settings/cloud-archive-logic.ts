// The cloud archive tab's rules: the engine's archive status and how often it is asked again,
// switching the archive and its retention (the settings record and store.bin's `cloud_archive`
// section move together, and only after the engine agreed), and the size text.
import type { KeyValueStore } from "../lib/settings-store";
import { engine, engineData, type EngineSchemas } from "../lib/engine";

export const RETENTION_DAYS = [7, 14, 30, 60, 90] as const;

export type ArchiveStatus = EngineSchemas["ArchiveStatusResponse"];

// Milliseconds until the status is asked again; null: it is not polled (asked once on opening).
export function pollInterval(enabled: boolean, status: ArchiveStatus | null): number | null {
  if (!enabled) return null;
  return status?.is_uploading ? 5_000 : 30_000;
}

export type StatusLine =
  | { kind: "uploading"; chunks: number; media: number }
  | { kind: "waiting" }
  | { kind: "upToDate" }
  | { kind: "paused" };

export function statusLine(s: ArchiveStatus): StatusLine {
  if (s.is_uploading) return { kind: "uploading", chunks: s.chunks_uploaded, media: s.media_files_uploaded };
  if (!s.enabled) return { kind: "paused" };
  return s.pending_count > 0 ? { kind: "waiting" } : { kind: "upToDate" };
}

export const offersArchiveNow = (s: ArchiveStatus) => s.enabled && s.pending_count > 0 && !s.is_uploading;

const UNITS = ["B", "KB", "MB", "GB", "TB"];

// 1536 -> "1.5 KB", 1048576 -> "1 MB": the largest power of 1024 not above the value.
export function sizeText(bytes: number): string {
  if (!(bytes > 0)) return "0 B";
  const i = Math.min(UNITS.length - 1, Math.max(0, Math.floor(Math.log(bytes) / Math.log(1024))));
  const value = Math.round((bytes / 1024 ** i) * 10) / 10;
  return `${String(value)} ${UNITS[i]}`;
}

// What switching and the retention need of the page: the engine, the sync password, the
// settings record, the store file and the toasts. `engine` rejects with the answer's `error`
// (else "HTTP <status>").
export interface ArchiveDeps {
  engine(path: "/archive/init" | "/archive/configure", body: ArchiveInitBody | ArchiveConfigureBody): Promise<unknown>;
  // The sync password the shell keeps (`get_sync_password`); null when none is kept or the
  // shell cannot say.
  syncPassword(): Promise<string | null>;
  // Whether the engine's own sync runs (GET /sync/status); rejects when it cannot be reached.
  engineSyncEnabled(): Promise<boolean>;
  updateSettings(partial: Record<string, unknown>): Promise<void>;
  store: KeyValueStore;
  notify(kind: "enabled" | "disabled" | "error" | "noPassword", detail?: string): void;
}

// The two archive routes through the engine's client; an answer that carries an error is a
// refusal, whatever its status.
export const archiveEngine: ArchiveDeps["engine"] = (_path, body) =>
  engineData("token" in body ? engine.POST("/archive/init", { body }) : engine.POST("/archive/configure", { body }))
    .then((answer) => {
      if (answer.error) throw new Error(answer.error);
      return answer;
    });

export interface ArchiveInitBody {
  token: string;
  retention_days: number;
  password?: string;
}

export interface ArchiveConfigureBody {
  enabled?: boolean;
  retention_days?: number;
}

// The body of POST /archive/init. The archive seals with the account's sync keys, which only
// the sync password opens: the engine takes them from its running sync, else it needs the
// password. Null when neither is there: the request would only be refused.
export async function archiveInitBody(token: string, days: number, deps: Pick<ArchiveDeps, "syncPassword" | "engineSyncEnabled">): Promise<ArchiveInitBody | null> {
  const password = await deps.syncPassword().catch(() => null);
  if (password) return { token, password, retention_days: days };
  const engineSyncs = await deps.engineSyncEnabled().catch(() => false);
  return engineSyncs ? { token, retention_days: days } : null;
}

async function writeSection(store: KeyValueStore, enabled: boolean, days: number): Promise<void> {
  await store.set("cloud_archive", { enabled, retention_days: days });
  await store.save();
}

const message = (e: unknown, fallback: string) => (e instanceof Error && e.message ? e.message : typeof e === "string" && e ? e : fallback);

// Switches the archive; answers whether the settings changed. Signed out (no token) nothing is
// sent and nothing changes; so too when switching on without a sync password the archive could
// use ("noPassword" is shown). A refused request leaves the settings as they were.
export async function switchArchive(on: boolean, token: string | null | undefined, days: number, deps: ArchiveDeps): Promise<boolean> {
  if (!token) return false;
  try {
    if (on) {
      const body = await archiveInitBody(token, days, deps);
      if (!body) {
        deps.notify("noPassword");
        return false;
      }
      await deps.engine("/archive/init", body).catch((e: unknown) => {
        throw new Error(message(e, "failed to initialize archive"));
      });
    } else {
      await deps.engine("/archive/configure", { enabled: false }).catch((e: unknown) => {
        throw new Error(message(e, "failed to disable archive"));
      });
    }
    await deps.updateSettings({ cloudArchiveEnabled: on });
    await writeSection(deps.store, on, days);
    deps.notify(on ? "enabled" : "disabled");
    return true;
  } catch (e) {
    deps.notify("error", message(e, "failed to update archive"));
    return false;
  }
}

// A new retention is stored at once; a running archive is told too (its refusal changes nothing
// here: the next start sends the stored value).
export async function changeRetention(days: number, enabled: boolean, deps: ArchiveDeps): Promise<void> {
  await deps.updateSettings({ cloudArchiveRetentionDays: days });
  await writeSection(deps.store, enabled, days);
  if (enabled) await deps.engine("/archive/configure", { retention_days: days }).catch(() => undefined);
}
