// The change operation of the recording and privacy sections, their validation, the
// Apply & Restart sequence and the reconciliation of stored device choices with the devices
// present. Plain functions over injected effects, so the tables test them without a shell.
import type { CommandResult } from "../lib/commands";

type Record_ = Record<string, unknown>;

const LIST_KEYS = new Set(["ignoredWindows", "includedWindows", "ignoredUrls", "audioDevices", "monitorIds", "languages"]);

function integerOf(v: unknown): number {
  const n = typeof v === "number" ? Math.trunc(v) : Number.parseInt(String(v ?? ""), 10);
  return Number.isFinite(n) ? n : Number.NaN;
}

// Each value normalised by its key: what the settings record may hold.
export function normaliseChange(partial: Record_): Record_ {
  const out: Record_ = {};
  for (const [key, value] of Object.entries(partial)) {
    if (key === "port") {
      const n = integerOf(value);
      out.port = Number.isNaN(n) ? 0 : Math.max(0, n);
    } else if (key === "fps") {
      const n = typeof value === "number" ? value : Number.parseFloat(String(value));
      out.fps = Number.isFinite(n) ? Math.min(60, Math.max(0.1, n)) : 1;
    } else if (key === "dataDir") {
      out.dataDir = typeof value === "string" ? value.trim() : "";
    } else if (LIST_KEYS.has(key)) {
      out[key] = Array.isArray(value) ? value.filter((e) => typeof e === "string" && e !== "") : [];
    } else {
      out[key] = value;
    }
  }
  return out;
}

// The validation errors of a whole record (key -> message); empty when it may be applied.
export function validateRecording(record: Record_): Record<string, string> {
  const errors: Record<string, string> = {};
  const port = record.port;
  if (typeof port !== "number" || !Number.isInteger(port) || port < 1024) errors.port = "Port must be at least 1024";
  else if (port > 65535) errors.port = "Port cannot exceed 65535";
  if (typeof record.dataDir !== "string" || record.dataDir.trim() === "") errors.dataDir = "Data directory is required";
  const key = record.deepgramApiKey;
  if (typeof key === "string" && key.trim() !== "" && key.trim().length < 10) errors.deepgramApiKey = "API key seems too short";
  return errors;
}

// The port field's text as a port the engine can listen on, or why it is not one.
export function readPort(text: string): { port: number } | { error: string } {
  const t = text.trim();
  if (!/^\d+$/.test(t)) return { error: t === "" ? "Enter a port from 1024 to 65535" : "Port must be a whole number" };
  const port = Number.parseInt(t, 10);
  if (port < 1024) return { error: "Port must be at least 1024" };
  if (port > 65535) return { error: "Port cannot exceed 65535" };
  return { port };
}

// How long after the last key the port typed counts as finished.
export const PORT_SETTLE_MS = 1000;

// The port field while the user types: what is typed is saved only once they have finished
// (PORT_SETTLE_MS without a key, or leaving the field) and only when it is a valid port, so the
// settings never hold the "30" on the way to "3040"; an invalid text is said, and nothing saved.
export function portTyping(deps: {
  save(port: number): void;
  showError(error: string | null): void;
  // Runs `run` after `ms`; answers the function that cancels it.
  schedule(run: () => void, ms: number): () => void;
}) {
  let text: string | null = null;
  let cancel: (() => void) | null = null;
  const settle = () => {
    cancel?.();
    cancel = null;
    if (text === null) return;
    const read = readPort(text);
    text = null;
    if ("error" in read) return deps.showError(read.error);
    deps.showError(null);
    deps.save(read.port);
  };
  return {
    type(next: string) {
      text = next;
      cancel?.();
      deps.showError(null);
      cancel = deps.schedule(settle, PORT_SETTLE_MS);
    },
    // The field lost the focus, or Enter.
    finish: settle,
    dispose() {
      cancel?.();
      cancel = null;
    },
  };
}

export interface RestartDeps {
  stop(): Promise<CommandResult>;
  spawn(): Promise<CommandResult>;
  sleep(ms: number): Promise<void>;
  // Analytics follow the stored switch before the engine starts again.
  analytics(enabled: boolean): void;
}

// Stops the engine, waits 1 s, starts it and waits 2 s. A start the shell refuses (an error
// result) is a failure with the shell's reason, never reported as success.
export async function restartEngine(analyticsEnabled: boolean, deps: RestartDeps): Promise<{ ok: true } | { ok: false; error: string }> {
  try {
    deps.analytics(analyticsEnabled);
    const stopped = await deps.stop();
    if (stopped.status === "error") return { ok: false, error: stopped.error };
    await deps.sleep(1000);
    const started = await deps.spawn();
    if (started.status === "error") return { ok: false, error: started.error };
    await deps.sleep(2000);
    return { ok: true };
  } catch (e) {
    return { ok: false, error: e instanceof Error ? e.message : String(e) };
  }
}

export interface MonitorRecord {
  id: number;
  stableId: string;
  name: string;
  width: number;
  height: number;
  isDefault: boolean;
}

export interface AudioDeviceRecord {
  name: string;
  isDefault: boolean;
}

// A stored monitor entry resolved against the monitors present: by stable id, by the older
// numeric id, else by the stable id without its last "_" part (a monitor that moved).
function resolveMonitor(entry: string, monitors: MonitorRecord[]): string | null {
  if (entry === "default") return "default";
  const exact = monitors.find((m) => m.stableId === entry) ?? monitors.find((m) => String(m.id) === entry);
  if (exact) return exact.stableId;
  const cut = entry.lastIndexOf("_");
  if (entry.indexOf("_", 1) > 0 && cut > 0) {
    const stem = entry.slice(0, cut);
    const moved = monitors.find((m) => m.stableId.lastIndexOf("_") > 0 && m.stableId.slice(0, m.stableId.lastIndexOf("_")) === stem);
    if (moved) return moved.stableId;
  }
  return null;
}

// The stored monitor and device lists brought in line with what is present. Throws when no
// monitor is left to choose (the caller keeps the stored lists then).
export function reconcileDevices(
  storedMonitors: string[],
  storedDevices: string[],
  monitors: MonitorRecord[],
  devices: AudioDeviceRecord[],
): { monitorIds: string[]; audioDevices: string[] } {
  let monitorIds = [...new Set(storedMonitors.map((e) => resolveMonitor(e, monitors)).filter((e): e is string => e !== null))];
  if (monitorIds.length === 0) {
    const pick = monitors.find((m) => m.isDefault) ?? monitors[0];
    if (!pick) throw new Error("no monitor to record");
    monitorIds = [pick.stableId];
  }
  const present = new Set(devices.map((d) => d.name));
  let audioDevices = storedDevices.filter((d) => present.has(d));
  const onlyDefault = storedDevices.length === 1 && storedDevices[0] === "default";
  if (audioDevices.length === 0 || (onlyDefault && devices.length > 0)) {
    audioDevices = devices.filter((d) => d.isDefault).map((d) => d.name);
  }
  return { monitorIds, audioDevices };
}

// The monitor picker's presses: "default" alone or none; a monitor in or out (which drops "default").
export function toggleMonitor(current: string[], value: string): string[] {
  if (value === "default") return current.includes("default") ? current.filter((v) => v !== "default") : ["default"];
  if (current.includes(value)) return current.filter((v) => v !== value);
  return [...current.filter((v) => v !== "default"), value];
}
