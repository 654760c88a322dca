import { describe, expect, it } from "vitest";
import { formatShortcut } from "./shortcut-hint";

describe("chat shortcut hint", () => {
  it.each([
    ["Alt+L", false, "Alt+L"],
    ["Control+Super+L", true, "⌘⌃L"],
    ["shift + super + k", false, "Super+Shift+K"],
    ["", false, ""],
  ])("%j (mac %s) reads %j", (s, mac, out) => expect(formatShortcut(s, mac)).toBe(out));
});
