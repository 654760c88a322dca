// Sends the newest log files and the captured console to the product's log service: a signed
// upload address first, the text put there, then a confirmation with the system's facts. The
// service's address is the setting `logServiceUrl`; without one nothing leaves the machine.
import { invoke } from "../lib/bridge";
import { logUploadBody, truncateLog } from "./flow";

export interface LogUploadDeps {
  storage: Pick<Storage, "getItem" | "setItem">;
  invoke: (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;
  fetch: typeof fetch;
  uuid: () => string;
}

const defaultDeps = (): LogUploadDeps => ({
  storage: localStorage,
  invoke,
  fetch: (...a) => fetch(...a),
  uuid: () => crypto.randomUUID(),
});

export function installationId(storage: LogUploadDeps["storage"], uuid: () => string): string {
  const stored = storage.getItem("machineId");
  if (stored) return stored;
  const id = uuid();
  try {
    storage.setItem("machineId", id);
  } catch {
    // a full or refused storage only costs the reuse of the id
  }
  return id;
}

function decodeBase64Text(data: string): string {
  const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
  return new TextDecoder().decode(bytes);
}

async function readLog(deps: LogUploadDeps, path: string, cut: (text: string) => string, unreadable: (e: unknown) => string): Promise<string> {
  try {
    const file = (await deps.invoke("get_media_file", { filePath: path })) as { data?: string } | string;
    const data = typeof file === "string" ? file : file?.data ?? "";
    return cut(decodeBase64Text(data));
  } catch (e) {
    return unreadable(e);
  }
}

// How many of the newest files go, how each is cut, and what the confirmation adds: onboarding
// sends three files under its own note, the help section five with the user's attachments.
export interface LogUploadShape {
  files: number;
  cut: (text: string) => string;
  unreadable: (e: unknown) => string;
  extraConfirm?: Record<string, unknown>;
  // Without any log file nothing is sent (the answer is null); a failed listing counts as none.
  requireFiles?: boolean;
  // A picked picture and a merged recording of the data folder, each sent only when the
  // service gave an address for it.
  screenshot?: Blob;
  videoPath?: string;
}

// A service address the pages may send the user's data or token to: https, or this machine.
export function secureServiceUrl(value: unknown): string | null {
  if (typeof value !== "string") return null;
  const url = value.trim().replace(/\/+$/, "");
  return /^(https:\/\/[^/\s]+|http:\/\/(127\.0\.0\.1|localhost|\[::1\])(:\d+)?)(\/\S*)?$/.test(url) ? url : null;
}

const ONBOARDING_SHAPE: LogUploadShape = { files: 3, cut: truncateLog, unreadable: () => "[Error reading file]" };

// Resolves to the confirmation's answer (`data.id` names the shared logs); rejects with a plain
// sentence when any step of the upload was refused, so that no caller shows "sent" for it.
export async function sendLogs(settings: Record<string, unknown>, tail: string, feedback: string,
  deps: LogUploadDeps = defaultDeps(), shape: LogUploadShape = ONBOARDING_SHAPE): Promise<unknown> {
  const host = secureServiceUrl(settings.logServiceUrl);
  if (!host) throw new Error("no log service is configured");
  const user = (settings.user ?? {}) as { id?: string | null };
  const machine = installationId(deps.storage, deps.uuid);
  const identifier = user.id || machine;
  const type = user.id ? "user" : "machine";
  let entries: { name: string; path: string }[];
  try {
    entries = (await deps.invoke("get_log_files")) as { name: string; path: string }[];
  } catch (e) {
    if (!shape.requireFiles) throw new Error("Failed to get log files");
    console.error("failed to get log files:", e);
    return null;
  }
  if (entries.length === 0 && shape.requireFiles) return null;
  const files = await Promise.all(entries.slice(0, shape.files).map(async (e) =>
    ({ name: e.name, content: await readLog(deps, e.path, shape.cut, shape.unreadable) })));
  const json = { "Content-Type": "application/json" };
  const asked = await deps.fetch(`${host}/api/logs`, { method: "POST", headers: json, body: JSON.stringify({ identifier, type }) });
  if (!asked.ok) throw new Error(`the log service refused the upload (HTTP ${asked.status})`);
  const signed = (await asked.json().catch(() => null)) as
    { data?: { signedUrl?: string; path?: string; signedUrlScreenshot?: string; signedUrlVideo?: string; screenshotPath?: string; videoPath?: string } } | null;
  if (!signed?.data?.signedUrl) throw new Error("the log service gave no upload address");
  const body = logUploadBody(files, deps.storage.getItem("console_logs") ?? "", tail);
  const put = await deps.fetch(signed.data.signedUrl, { method: "PUT", headers: { "Content-Type": "text/plain" }, body });
  if (!put.ok) throw new Error(`the logs were not uploaded (HTTP ${put.status})`);
  const attached: Record<string, unknown> = {};
  if (shape.screenshot && signed.data.signedUrlScreenshot) {
    const put = await deps.fetch(signed.data.signedUrlScreenshot, { method: "PUT", headers: { "Content-Type": shape.screenshot.type }, body: shape.screenshot });
    if (!put.ok) throw new Error("Failed to upload screenshot");
    attached.screenshot_url = signed.data.screenshotPath;
  }
  if (shape.videoPath && signed.data.signedUrlVideo) {
    try {
      await deps.invoke("upload_file_to_s3", { filePath: shape.videoPath, signedUrl: signed.data.signedUrlVideo });
    } catch {
      throw new Error("Failed to upload video");
    }
    attached.video_url = signed.data.videoPath;
  }
  const os = String(await deps.invoke("os_platform").catch(() => ""));
  const appVersion = String(await deps.invoke("plugin:app|version").catch(() => ""));
  const osVersion = String(await deps.invoke("os_version").catch(() => ""));
  const confirm = await deps.fetch(`${host}/api/logs/confirm`, {
    method: "POST",
    headers: json,
    body: JSON.stringify({ path: signed.data.path, identifier, type, os, os_version: osVersion, app_version: appVersion, feedback_text: feedback,
      ...attached, ...shape.extraConfirm }),
  });
  // The logs count as sent only once the service has confirmed them.
  if (!confirm.ok) throw new Error(`the log service did not confirm the upload (HTTP ${confirm.status})`);
  return confirm.json().catch(() => null);
}
