// The arithmetic of the timeline's top controls, apart from React: shortcut labels in the
// platform's form, stepping the day, which day buttons and calendar days are allowed, and the
// calendar's month grid.
import { addDays, isSameDay, startOfDay } from "./dates";

const MAC_SYMBOLS: Record<string, string> = { SUPER: "⌘", CMD: "⌘", COMMAND: "⌘", CONTROL: "⌃", CTRL: "⌃", ALT: "⌥", OPTION: "⌥", SHIFT: "⇧" };
const MAC_ORDER = ["⌘", "⌃", "⌥", "⇧"];
const OTHER_NAMES: Record<string, string> = { SUPER: "Super", CMD: "Super", COMMAND: "Super", CONTROL: "Ctrl", CTRL: "Ctrl", ALT: "Alt",
  OPTION: "Alt", SHIFT: "Shift" };
const OTHER_ORDER = ["Super", "Ctrl", "Alt", "Shift"];

// "Control+Super+K" as the platform shows it: "⌘⌃K" on macOS, "Super+Ctrl+K" elsewhere.
export function shortcutLabel(shortcut: string, isMac: boolean): string {
  const parts = shortcut.split("+").map((p) => p.trim()).filter((p) => p !== "");
  const names = isMac ? MAC_SYMBOLS : OTHER_NAMES;
  const order = isMac ? MAC_ORDER : OTHER_ORDER;
  const mods = new Set<string>();
  const keys: string[] = [];
  for (const p of parts) {
    const m = names[p.toUpperCase()];
    if (m) mods.add(m);
    else keys.push(p);
  }
  const sorted = order.filter((m) => mods.has(m));
  return isMac ? [...sorted, ...keys.map((k) => k.toUpperCase())].join("") : [...sorted, ...keys].join("+");
}

// The day one step before or after `current`'s day; never after today.
export function steppedDay(current: Date, direction: 1 | -1, now: Date): Date {
  const target = addDays(startOfDay(current), direction);
  return target > startOfDay(now) ? startOfDay(now) : target;
}

export function previousDayDisabled(current: Date, rangeStart: Date, navigating: boolean): boolean {
  return navigating || startOfDay(rangeStart) > addDays(startOfDay(current), -1);
}

export function nextDayDisabled(current: Date, navigating: boolean, now: Date): boolean {
  return navigating || isSameDay(current, now);
}

// A day the calendar may choose: not after today, not before the recorded range.
export function dayChoosable(day: Date, rangeStart: Date, now: Date): boolean {
  return startOfDay(day) <= startOfDay(now) && startOfDay(day) >= startOfDay(rangeStart);
}

// The weeks of `month`'s grid, Sunday first, padded with the neighbouring months' days.
export function monthGrid(month: Date): Date[][] {
  const first = new Date(month.getFullYear(), month.getMonth(), 1);
  const start = addDays(first, -first.getDay());
  const weeks: Date[][] = [];
  for (let w = 0, day = start; w < 6; w++) {
    const week: Date[] = [];
    for (let i = 0; i < 7; i++, day = addDays(day, 1)) week.push(day);
    weeks.push(week);
    if (day.getMonth() !== month.getMonth() && w >= 3) break;
  }
  return weeks;
}
