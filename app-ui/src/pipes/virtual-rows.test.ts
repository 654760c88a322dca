import { describe, expect, it } from "vitest";
import { rowWindow } from "./virtual-rows";

describe("the rows drawn of a long list", () => {
  const tens = Array.from({ length: 10 }, () => 10);
  it.each([
    // [label, heights, top, bottom, overscan, step, {start, end, before, after}]
    ["the view at the top", tens, 0, 25, 0, 1, { start: 0, end: 3, before: 0, after: 70 }],
    ["a view that starts inside a row keeps that row", tens, 15, 35, 0, 1, { start: 1, end: 4, before: 10, after: 60 }],
    ["a row that ends where the view starts is left out", tens, 20, 30, 0, 1, { start: 2, end: 3, before: 20, after: 70 }],
    ["overscan adds rows on both sides, clamped to the list", tens, 0, 25, 2, 1, { start: 0, end: 5, before: 0, after: 50 }],
    ["the view at the bottom", tens, 90, 120, 1, 1, { start: 8, end: 10, before: 80, after: 0 }],
    ["a list below the view still draws its first row", tens, -500, -400, 0, 1, { start: 0, end: 1, before: 0, after: 90 }],
    ["a view past the list draws its last row", tens, 500, 600, 0, 1, { start: 9, end: 10, before: 90, after: 0 }],
    ["measured rows of different heights", [50, 5, 5, 100, 5], 52, 60, 0, 1, { start: 1, end: 3, before: 50, after: 105 }],
    ["an empty list", [], 0, 100, 3, 1, { start: 0, end: 0, before: 0, after: 0 }],
    ["steps widen the rows drawn to whole blocks", tens, 35, 45, 0, 4, { start: 0, end: 8, before: 0, after: 20 }],
    ["a step past the end stops at the last row", tens, 85, 95, 1, 4, { start: 4, end: 10, before: 40, after: 0 }],
  ] as const)("%s", (_label, heights, top, bottom, overscan, step, want) => {
    const got = rowWindow(heights, top, bottom, overscan, step);
    expect(got).toEqual(want);
    // What is drawn and the space kept for the rest always add up to the whole list.
    const drawn = heights.slice(got.start, got.end).reduce((a, b) => a + b, 0);
    expect(got.before + drawn + got.after).toBe(heights.reduce((a: number, b) => a + b, 0));
  });
});
