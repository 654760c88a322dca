// How the shortcut reminder writes a shortcut: symbols joined on macOS, names with "+" elsewhere.

export type ReminderShortcut = "timeline" | "chat" | "search";

export const REMINDER_KEYS: Record<ReminderShortcut, string> = {
  timeline: "showGlimmerboxShortcut",
  chat: "showChatShortcut",
  search: "searchShortcut",
};

const DEFAULTS: Record<ReminderShortcut, [mac: string, other: string]> = {
  timeline: ["⌘⌃S", "Alt+S"],
  chat: ["⌘⌃L", "Alt+L"],
  search: ["⌘⌃K", "Alt+K"],
};

export function formatShortcut(shortcut: string, isMac: boolean): string {
  const parts = shortcut.split("+").map((raw) => {
    const part = raw.trim().toLowerCase();
    switch (part) {
      case "super": case "command": case "cmd": return isMac ? "⌘" : "Super";
      case "meta": return isMac ? "META" : "Super";
      case "ctrl": case "control": return isMac ? "⌃" : "Ctrl";
      case "alt": case "option": return isMac ? "⌥" : "Alt";
      case "shift": return isMac ? "⇧" : "Shift";
      default: return part.toUpperCase();
    }
  });
  return parts.join(isMac ? "" : "+");
}

export type ReminderLabels = Record<ReminderShortcut, string | null>;

// New labels from a settings record: set values are formatted, missing or empty ones keep
// what `prev` had.
export function labelsFromSettings(prev: ReminderLabels, settings: unknown, isMac: boolean): ReminderLabels {
  const record = (settings && typeof settings === "object" ? settings : {}) as Record<string, unknown>;
  const next = { ...prev };
  for (const name of Object.keys(REMINDER_KEYS) as ReminderShortcut[]) {
    const value = record[REMINDER_KEYS[name]];
    if (typeof value === "string" && value.trim()) next[name] = formatShortcut(value, isMac);
  }
  return next;
}

export function withDefaults(labels: ReminderLabels, isMac: boolean): ReminderLabels {
  const out = { ...labels };
  for (const name of Object.keys(DEFAULTS) as ReminderShortcut[]) out[name] ??= DEFAULTS[name][isMac ? 0 : 1];
  return out;
}
