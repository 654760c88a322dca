import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CLEAR_AFTER_DISMISS_MS, placeHighlights, useHighlightStore } from "./highlight-store";

const pos = (text: string, left: number, top: number, width: number, height: number) => ({ text, bounds: { left, top, width, height } });

describe("highlight boxes", () => {
  it.each([
    ["a word found in the line holding it and in its own position is drawn once",
      [pos("Invoice 2026 total", 0.1, 0.1, 0.3, 0.05), pos("Invoice", 0.1, 0.1, 0.1, 0.05)], ["invoice"], [[100, 50, 300, 25]]],
    ["two separate matches are both drawn, matched case-insensitively with trimmed terms",
      [pos("FOO", 0, 0, 0.1, 0.1), pos("foobar", 0.5, 0.5, 0.1, 0.1)], ["  foo "], [[0, 0, 100, 50], [500, 250, 100, 50]]],
    ["a box overlapping by less than half of its own area is drawn",
      [pos("foo", 0, 0, 0.1, 0.1), pos("foo", 0.06, 0, 0.1, 0.1)], ["foo"], [[0, 0, 100, 50], [60, 0, 100, 50]]],
    ["positions without a size and texts without a term are skipped",
      [pos("foo", 0, 0, 0, 0.1), pos("bar", 0.2, 0.2, 0.1, 0.1)], ["foo", ""], []],
    ["no terms draw nothing", [pos("foo", 0, 0, 0.1, 0.1)], [" "], []],
  ])("%s", (_name, positions, terms, expected) => {
    const boxes = placeHighlights(positions, terms, 1000, 500).map((b) => [b.left, b.top, b.width, b.height].map(Math.round));
    expect(boxes).toEqual(expected);
  });
});

describe("highlight store", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    useHighlightStore.getState().clear();
  });
  afterEach(() => vi.useRealTimers());

  it("a dismissed highlight is cleared once its fade is over; a new highlight set meanwhile stays", () => {
    const s = useHighlightStore.getState;
    s().setHighlight(["foo"], "7");
    s().dismiss();
    expect(s()).toMatchObject({ terms: ["foo"], dismissed: true });
    vi.advanceTimersByTime(CLEAR_AFTER_DISMISS_MS);
    expect(s()).toMatchObject({ terms: [], frameId: null, dismissed: false });

    s().setHighlight(["foo"], "7");
    s().dismiss();
    vi.advanceTimersByTime(CLEAR_AFTER_DISMISS_MS - 50);
    s().setHighlight(["bar"], "8");
    vi.advanceTimersByTime(1000);
    expect(s()).toMatchObject({ terms: ["bar"], frameId: "8", dismissed: false });
  });
});
