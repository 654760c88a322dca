// The chat shortcut as the header shows it: modifiers sorted (super, ctrl, alt, shift), then the
// key; symbols on macOS, names joined by "+" elsewhere, in this desktop's names (Super, not Win).
const RANK: Record<string, number> = { super: 0, command: 0, cmd: 0, ctrl: 1, control: 1, alt: 2, option: 2, shift: 3 };
const MAC: Record<string, string> = { super: "⌘", command: "⌘", cmd: "⌘", ctrl: "⌃", control: "⌃", alt: "⌥", option: "⌥", shift: "⇧" };
const OTHER: Record<string, string> = { super: "Super", command: "Ctrl", cmd: "Ctrl", ctrl: "Ctrl", control: "Ctrl", alt: "Alt", option: "Alt", shift: "Shift" };

export function formatShortcut(shortcut: string, mac: boolean): string {
  if (!shortcut.trim()) return "";
  const parts = shortcut.split("+").map((p) => p.trim().toLowerCase()).filter(Boolean);
  const mods = parts.filter((p) => p in RANK).sort((a, b) => RANK[a] - RANK[b]);
  const key = [...parts].reverse().find((p) => !(p in RANK)) ?? "";
  if (mac) return mods.map((m) => MAC[m]).join("") + key.toUpperCase();
  return [...mods.map((m) => OTHER[m]), ...(key ? [key.toUpperCase()] : [])].join("+");
}
