import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { dropHandOff, leaveHandOff, takeHandOff } from "./search-handoff";

describe("search hand-off left for the timeline window", () => {
  let store: Map<string, string>;
  beforeEach(() => {
    store = new Map();
    vi.stubGlobal("localStorage", { getItem: (k: string) => store.get(k) ?? null, setItem: (k: string, v: string) => store.set(k, v),
      removeItem: (k: string) => store.delete(k) });
  });
  afterEach(() => vi.unstubAllGlobals());

  const choice = { timestamp: "2026-03-04T10:00:00Z", frame_id: 7, search_terms: ["rust"], search_results_json: "[]", search_query: "rust" };

  it.each([
    ["taken within 10 s", 9_000, choice],
    ["stale after 10 s", 10_001, null],
    ["from the future (a clock change)", -1, null],
  ])("%s", (_name, later, expected) => {
    leaveHandOff(choice, 1_000_000);
    expect(takeHandOff(1_000_000 + later)).toEqual(expected);
    expect(takeHandOff(1_000_000 + later)).toBeNull(); // taken once, or dropped
  });

  it("an entry the shell's event already delivered is dropped; junk is ignored", () => {
    leaveHandOff(choice, 5);
    dropHandOff();
    expect(takeHandOff(6)).toBeNull();
    store.set("pendingSearchNavigation", "{not json");
    expect(takeHandOff(6)).toBeNull();
    store.set("pendingSearchNavigation", JSON.stringify({ at: 5 }));
    expect(takeHandOff(6)).toBeNull();
  });
});
