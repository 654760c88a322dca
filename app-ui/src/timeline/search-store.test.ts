import { beforeEach, describe, expect, it } from "vitest";
import { parseHandedResults, reviewIndex, reviewStep, useSearchStore, type KeywordMatch } from "./search-store";
import { focusJumpsToNewest } from "./navigation";

const m = (id: number): KeywordMatch => ({ frame_id: id, timestamp: `2026-03-04T10:0${id}:00Z` });
const results = [m(1), m(2), m(3)];

describe("search review mode", () => {
  it.each([
    ["shown on a result", { terms: ["foo"], frameId: "2", dismissed: false }, results, 1],
    ["no terms", { terms: [], frameId: "2", dismissed: false }, results, null],
    ["dismissed", { terms: ["foo"], frameId: "2", dismissed: true }, results, null],
    ["frame not among the results", { terms: ["foo"], frameId: "9", dismissed: false }, results, null],
    ["no results", { terms: ["foo"], frameId: "2", dismissed: false }, [], null],
  ])("%s", (_name, highlight, list, expected) => {
    expect(reviewIndex(highlight, list)).toBe(expected);
  });

  it("steps stay within the results", () => {
    expect(reviewStep(0, 3, 1)).toBe(1);
    expect(reviewStep(2, 3, 1)).toBe(2);
    expect(reviewStep(0, 3, -1)).toBe(0);
  });
});

describe("search store", () => {
  beforeEach(() => useSearchStore.getState().resetSearch());

  it("adopts handed results as one group each, positioned on the chosen frame", () => {
    useSearchStore.getState().adoptResults(results, "foo", 3);
    const s = useSearchStore.getState();
    expect(s.searchQuery).toBe("foo");
    expect(s.currentResultIndex).toBe(2);
    expect(s.searchGroups.map((g) => [g.group_size, g.frame_ids, g.start_time === g.end_time])).toEqual(
      [[1, [1], true], [1, [2], true], [1, [3], true]]);
  });

  it("next and previous wrap at both ends and do nothing without results", () => {
    const s = useSearchStore.getState();
    s.nextResult();
    expect(useSearchStore.getState().currentResultIndex).toBe(-1);
    s.adoptResults(results, "foo", 3);
    s.nextResult();
    expect(useSearchStore.getState().currentResultIndex).toBe(0);
    s.previousResult();
    expect(useSearchStore.getState().currentResultIndex).toBe(2);
  });

  it("a results text that is not a JSON list is refused", () => {
    expect(parseHandedResults("[{\"frame_id\":1}]")).toHaveLength(1);
    expect(parseHandedResults("{\"frame_id\":1}")).toBeNull();
    expect(parseHandedResults("not json")).toBeNull();
  });
});

describe("focus returning", () => {
  it.each([
    [{ busy: false, lastSearchNavAt: 0, now: 10_000 }, true],
    [{ busy: true, lastSearchNavAt: 0, now: 10_000 }, false],
    [{ busy: false, lastSearchNavAt: 9_000, now: 10_000 }, false],
    [{ busy: false, lastSearchNavAt: 8_000, now: 10_000 }, true],
  ])("%o jumps to the newest: %s", (s, expected) => {
    expect(focusJumpsToNewest(s)).toBe(expected);
  });
});
