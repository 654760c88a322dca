// The shortcut section's rules: the rows, how a held key set becomes a combination, the
// conflict check, the display form and the set the shell registers.

export const SHORTCUT_ROWS = [
  ["showGlimmerboxShortcut", "toggleBrindlewoodOverlay", "showHideMainInterface"],
  ["showChatShortcut", "toggleAiChat", "showHideAiChatWindow"],
  ["searchShortcut", "openSearch", "openSearchWhenOverlayVisible"],
  ["startRecordingShortcut", "startRecording", "startScreenRecording"],
  ["stopRecordingShortcut", "stopRecording", "stopScreenRecording"],
  ["startAudioShortcut", "startAudioRecording", "startAudioRecording"],
  ["stopAudioShortcut", "stopAudioRecording", "stopAudioRecording"],
] as const;

const CONFLICT_KEYS = ["showGlimmerboxShortcut", "startRecordingShortcut", "stopRecordingShortcut", "startAudioShortcut",
  "stopAudioShortcut", "showChatShortcut", "searchShortcut", "lockVaultShortcut"];

const MODIFIER_CODES: Record<number, string> = { 91: "SUPER", 93: "SUPER", 16: "SHIFT", 17: "CTRL", 18: "ALT" };

// The keys held down, in the order they were pressed, as the recorder names them; the
// combination once a key that is not a modifier is held, else null (keep recording).
export function combinationOf(heldCodes: number[]): string | null {
  const mods: string[] = [];
  const keys: string[] = [];
  for (const code of heldCodes) {
    const name = MODIFIER_CODES[code] ?? String.fromCharCode(code);
    const into = code in MODIFIER_CODES ? mods : keys;
    if (!mods.includes(name) && !keys.includes(name)) into.push(name);
  }
  return keys.length > 0 ? [...mods, ...keys].join("+") : null;
}

export type RowStatus = "unassigned" | "disabled" | "enabled";

export function rowStatus(settings: Record<string, unknown>, key: string): RowStatus {
  const value = settings[key];
  if (typeof value !== "string" || value.trim() === "") return "unassigned";
  const off = Array.isArray(settings.disabledShortcuts) ? (settings.disabledShortcuts as string[]) : [];
  return off.includes(key) ? "disabled" : "enabled";
}

// The name of the key that already uses `combo`, or null. The row's own key, empty values and
// switched-off keys do not count.
export function conflictOf(settings: Record<string, unknown>, ownKey: string, combo: string): string | null {
  const off = Array.isArray(settings.disabledShortcuts) ? (settings.disabledShortcuts as string[]) : [];
  for (const key of CONFLICT_KEYS) {
    if (key === ownKey || off.includes(key)) continue;
    const v = settings[key];
    if (typeof v === "string" && v !== "" && v.toLowerCase() === combo.toLowerCase()) return key;
  }
  return null;
}

// `showChatShortcut` reads "show chat shortcut".
export function keyDisplayName(key: string): string {
  return key.replace(/([A-Z])/g, " $1").trim().toLowerCase();
}

export function conflictMessage(key: string): string {
  return `this shortcut is already used by "${keyDisplayName(key)}". choose a different combination.`;
}

export function displayParts(shortcut: string, mac: boolean): string[] {
  const parts = [...new Set(shortcut.toLowerCase().split("+").map((p) => p.trim()).filter(Boolean))];
  return parts.map((p) => {
    if (["super", "meta", "command", "cmd"].includes(p)) return mac ? "⌘" : "⊞";
    if (p === "ctrl" || p === "control") return "⌃";
    if (p === "alt") return mac ? "⌥" : "Alt";
    if (p === "shift") return "⇧";
    return p[0].toUpperCase() + p.slice(1);
  });
}

// The arguments of update_global_shortcuts for a record.
export function registrationArgs(s: Record<string, unknown>): [string, string, string, string, string, Record<string, string>] {
  const v = (k: string) => (typeof s[k] === "string" ? (s[k] as string) : "");
  return [v("showGlimmerboxShortcut"), v("startRecordingShortcut"), v("stopRecordingShortcut"), v("startAudioShortcut"),
    v("stopAudioShortcut"), {}];
}

export interface ShortcutDeps {
  settings(): Record<string, unknown>;
  update(partial: Record<string, unknown>): Promise<void>;
  register(args: ReturnType<typeof registrationArgs>): Promise<{ status: "ok" } | { status: "error"; error: string }>;
  sleep(ms: number): Promise<void>;
  toast(title: string, description: string, destructive?: boolean): void;
  showReminder(shortcut: string): Promise<unknown>;
}

const REGISTRATION_FAILED = "failed to register shortcut. please try a different combination.";

// Saves `combo` for the row `key`: refused when another key uses it; registered with the shell
// a second later. A combination the shell refuses is put back to the row's previous value and
// state, so that the stored set stays one the shell can register at the next start.
export async function saveShortcut(key: string, combo: string, deps: ShortcutDeps): Promise<"saved" | "conflict" | "refused"> {
  const before = deps.settings();
  const other = conflictOf(before, key, combo);
  if (other) {
    deps.toast("shortcut conflict", conflictMessage(other), true);
    return "conflict";
  }
  const off = Array.isArray(before.disabledShortcuts) ? (before.disabledShortcuts as string[]) : [];
  try {
    deps.toast("shortcut enabled", `${key.replace(/_/g, " ")} enabled`);
    await deps.update({ disabledShortcuts: off.filter((k) => k !== key), [key]: combo });
    await deps.sleep(1000);
    const done = await deps.register(registrationArgs(deps.settings()));
    if (done.status === "error") {
      await deps.update({ disabledShortcuts: off, [key]: before[key] });
      deps.toast("error updating shortcut", `${REGISTRATION_FAILED} (${done.error})`, true);
      return "refused";
    }
    if (key === "showGlimmerboxShortcut" || key === "showChatShortcut") {
      await deps.showReminder(String(deps.settings().showGlimmerboxShortcut ?? "")).catch(() => undefined);
    }
    return "saved";
  } catch {
    deps.toast("error updating shortcut", REGISTRATION_FAILED, true);
    return "refused";
  }
}

export async function disableShortcut(key: string, deps: ShortcutDeps): Promise<void> {
  const off = Array.isArray(deps.settings().disabledShortcuts) ? (deps.settings().disabledShortcuts as string[]) : [];
  deps.toast("shortcut disabled", `${key.replace(/_/g, " ")} disabled`);
  await deps.update({ disabledShortcuts: off.includes(key) ? off : [...off, key] });
  await deps.sleep(1000);
  await deps.register(registrationArgs(deps.settings()));
}
