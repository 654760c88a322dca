import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import en from "../i18n/en.json";
import zh from "../i18n/zh.json";

// The shortcut step asks the user to search a word of the welcome page they just read; the
// packed page once lacked it, and the search answered "no results".
describe("the welcome page and the shortcut step", () => {
  const page = readFileSync(join(__dirname, "../../public/welcome.html"), "utf8").replace(/<[^>]+>/g, " ");
  it.each([["en", en], ["zh", zh]] as const)("the word the %s step asks for is on the page", (_, table) => {
    const hint = table.onboarding.shortcuts.thenPressShortcutSearch;
    const word = /"([^"]+)"/.exec(hint)?.[1];
    expect(word).toBeTruthy();
    expect(page.toLowerCase()).toContain(word!.toLowerCase());
  });
});
