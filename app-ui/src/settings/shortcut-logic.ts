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

// A key press as the recorder sees it (the fields of a KeyboardEvent it reads).
export interface KeyPress {
  code: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
}

const MODIFIER_KEY_CODES = new Set(["ControlLeft", "ControlRight", "ShiftLeft", "ShiftRight", "AltLeft", "AltRight", "MetaLeft",
  "MetaRight", "OSLeft", "OSRight", "AltGraph"]);
const NAMED_KEYS: Record<string, string> = { Space: "Space", Enter: "Enter", NumpadEnter: "Enter", Tab: "Tab", Escape: "Esc",
  ArrowLeft: "Left", ArrowRight: "Right", ArrowUp: "Up", ArrowDown: "Down" };

// The key's name as the shell reads it: the physical key (its code), so the layout and the
// held modifiers do not change it ("KeyK" -> "K", "Digit7" -> "7", "F1", "ArrowLeft" ->
// "Left"); null for a key the shell cannot register.
function keyName(code: string): string | null {
  if (/^Key[A-Z]$/.test(code)) return code.slice(3);
  if (/^Digit[0-9]$/.test(code)) return code.slice(5);
  if (/^F([1-9]|1[0-2])$/.test(code)) return code;
  return NAMED_KEYS[code] ?? null;
}

export const UNSUPPORTED_KEY = "this key cannot be a global shortcut: use a letter, a digit, F1 to F12, an arrow, Space, Enter, Tab or Esc";
export const NEEDS_MODIFIER = "a global shortcut needs Ctrl, Alt or Super with its key (F1 to F12 may stand alone)";

// The combination of a key press, in the form the shell parses ("Ctrl+Alt+Shift+Super+K");
// null while only modifiers are held (keep recording); a refusal for a combination the shell
// cannot register, or that would take a key away from typing everywhere.
export function combinationOf(e: KeyPress): { combination: string } | { refused: string } | null {
  if (MODIFIER_KEY_CODES.has(e.code)) return null;
  const key = keyName(e.code);
  if (!key) return { refused: UNSUPPORTED_KEY };
  if (!e.ctrlKey && !e.altKey && !e.metaKey && !/^F\d+$/.test(key)) return { refused: NEEDS_MODIFIER };
  const mods = [e.ctrlKey && "Ctrl", e.altKey && "Alt", e.shiftKey && "Shift", e.metaKey && "Super"].filter(Boolean);
  return { combination: [...mods, key].join("+") };
}

export type RowStatus = "unassigned" | "disabled" | "enabled";

export function rowStatus(settings: Record<string, unknown>, key: string): RowStatus {
  const value = settings[key];
  if (typeof value !== "string" || value.trim() === "") return "unassigned";
  const off = Array.isArray(settings.disabledShortcuts) ? (settings.disabledShortcuts as string[]) : [];
  return off.includes(key) ? "disabled" : "enabled";
}

const MODIFIER_SPELLINGS: Record<string, string> = { ctrl: "ctrl", control: "ctrl", alt: "alt", option: "alt", shift: "shift",
  super: "super", cmd: "super", command: "super", meta: "super" };

// One text per combination, whatever the spelling and order it was written in, as the shell
// reads it: "Super+Alt+S" and "alt+super+s" are one combination.
export function sameCombination(a: string, b: string): boolean {
  const form = (text: string) => {
    const parts = text.split("+").map((p) => p.trim().toLowerCase());
    const key = parts.pop() ?? "";
    const mods = [...new Set(parts.map((p) => MODIFIER_SPELLINGS[p] ?? p))].sort();
    return [...mods, key === "escape" ? "esc" : key].join("+");
  };
  return form(a) === form(b);
}

// The name of the key that already uses `combo`, or null. The row's own key, empty values and
// switched-off keys do not count.
export function conflictOf(settings: Record<string, unknown>, ownKey: string, combo: string): string | null {
  const off = Array.isArray(settings.disabledShortcuts) ? (settings.disabledShortcuts as string[]) : [];
  for (const key of CONFLICT_KEYS) {
    if (key === ownKey || off.includes(key)) continue;
    const v = settings[key];
    if (typeof v === "string" && v !== "" && combo !== "" && sameCombination(v, combo)) return key;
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
    if (["super", "meta", "command", "cmd"].includes(p)) return mac ? "⌘" : "Super";
    if (p === "ctrl" || p === "control") return mac ? "⌃" : "Ctrl";
    if (p === "alt" || p === "option") return mac ? "⌥" : "Alt";
    if (p === "shift") return mac ? "⇧" : "Shift";
    return p[0].toUpperCase() + p.slice(1);
  });
}

// The arguments of update_global_shortcuts for a record: the seven rows and the switched-off
// list, so that the shell registers exactly the record before it is stored.
export function registrationArgs(s: Record<string, unknown>): [string, string, string, string, string, Record<string, string>, string,
  string, string[]] {
  const v = (k: string) => (typeof s[k] === "string" ? (s[k] as string) : "");
  const off = Array.isArray(s.disabledShortcuts) ? s.disabledShortcuts.filter((k): k is string => typeof k === "string") : [];
  return [v("showGlimmerboxShortcut"), v("startRecordingShortcut"), v("stopRecordingShortcut"), v("startAudioShortcut"),
    v("stopAudioShortcut"), {}, v("showChatShortcut"), v("searchShortcut"), off];
}

export interface ShortcutDeps {
  settings(): Record<string, unknown>;
  update(partial: Record<string, unknown>): Promise<void>;
  register(args: ReturnType<typeof registrationArgs>): Promise<{ status: "ok" } | { status: "error"; error: string }>;
  toast(title: string, description: string, destructive?: boolean): void;
  showReminder(shortcut: string): Promise<unknown>;
}

const REGISTRATION_FAILED = "failed to register shortcut. please try a different combination.";

// Saves `combo` for the row `key`: refused when another key uses it; else the shell registers
// the record with it first (keeping its previous set when it cannot) and only a registered
// combination is stored, so the stored set stays one the shell can register at the next start.
export async function saveShortcut(key: string, combo: string, deps: ShortcutDeps): Promise<"saved" | "conflict" | "refused"> {
  const before = deps.settings();
  const other = conflictOf(before, key, combo);
  if (other) {
    deps.toast("shortcut conflict", conflictMessage(other), true);
    return "conflict";
  }
  const off = Array.isArray(before.disabledShortcuts) ? (before.disabledShortcuts as string[]) : [];
  const change = { disabledShortcuts: off.filter((k) => k !== key), [key]: combo };
  const done = await deps.register(registrationArgs({ ...before, ...change }))
    .catch((e: unknown) => ({ status: "error" as const, error: e instanceof Error ? e.message : String(e) }));
  if (done.status === "error") {
    deps.toast("error updating shortcut", `${REGISTRATION_FAILED} (${done.error})`, true);
    return "refused";
  }
  try {
    await deps.update(change);
  } catch {
    deps.toast("error updating shortcut", "the shortcut is registered but could not be saved", true);
    return "refused";
  }
  deps.toast("shortcut enabled", `${keyDisplayName(key)}: ${combo}`);
  if (key === "showGlimmerboxShortcut" || key === "showChatShortcut") {
    await deps.showReminder(String(deps.settings().showGlimmerboxShortcut ?? "")).catch(() => undefined);
  }
  return "saved";
}

export async function disableShortcut(key: string, deps: ShortcutDeps): Promise<void> {
  const before = deps.settings();
  const off = Array.isArray(before.disabledShortcuts) ? (before.disabledShortcuts as string[]) : [];
  const change = { disabledShortcuts: off.includes(key) ? off : [...off, key] };
  const done = await deps.register(registrationArgs({ ...before, ...change }))
    .catch((e: unknown) => ({ status: "error" as const, error: e instanceof Error ? e.message : String(e) }));
  if (done.status === "error") {
    deps.toast("error updating shortcut", `${REGISTRATION_FAILED} (${done.error})`, true);
    return;
  }
  await deps.update(change);
  deps.toast("shortcut disabled", `${keyDisplayName(key)} disabled`);
}
