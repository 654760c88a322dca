import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { findableWord, WELCOME_WORD } from "./search-word";

// The shortcut step asks the user to search a word that search finds: the welcome page's own
// when the page was read (the packed page once lacked it), else one of the screen's recent
// words that the keyword search finds, else it says that nothing can be found yet.
describe("the word the shortcut step names", () => {
  it("the welcome page holds its word", () => {
    const page = readFileSync(join(__dirname, "../../public/welcome.html"), "utf8").replace(/<[^>]+>/g, " ");
    expect(page.toLowerCase()).toContain(WELCOME_WORD);
  });

  const recent = [
    { app_name: "Terminal", text: "Quarterly ledger reconciliation done ledger" },
    { app_name: "Terminal", text: "ledger Reconciliation" },
  ];
  it.each([
    ["the welcome page's word when search finds it", [WELCOME_WORD, "Reconciliation"], WELCOME_WORD],
    ["else a recent word that search finds, the longest first", ["Reconciliation", "ledger"], "Reconciliation"],
    ["skipping the recent words search does not find", ["ledger"], "ledger"],
    ["none when search finds none of them", [], null],
  ] as const)("%s", async (_name, found, word) => {
    const asked: string[] = [];
    const answer = await findableWord({
      recentText: async () => recent,
      finds: async (w) => {
        asked.push(w);
        return (found as readonly string[]).includes(w);
      },
    });
    expect(answer).toBe(word);
    expect(asked[0]).toBe(WELCOME_WORD);
    expect(asked.length).toBeLessThanOrEqual(6);
  });
});
