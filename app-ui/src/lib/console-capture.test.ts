import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { LogQueue, StoredLines } from "./console-capture";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("console capture", () => {
  it("sends at 100 entries at once, else 2 s after the first", () => {
    const sent: number[] = [];
    const q = new LogQueue(async (e) => sent.push(e.length));
    for (let i = 0; i < 100; i++) q.push("info", `m${i}`);
    expect(sent).toEqual([100]);
    q.push("warn", "late");
    vi.advanceTimersByTime(1999);
    expect(sent).toEqual([100]);
    vi.advanceTimersByTime(1);
    expect(sent).toEqual([100, 1]);
  });

  it("keeps the newest 1,000 lines and halves them when storing fails", () => {
    const stored: string[] = [];
    let fail = false;
    const s = new StoredLines((t) => {
      if (fail) {
        fail = false;
        throw new Error("quota");
      }
      stored.push(t);
    });
    for (let i = 0; i < 1002; i++) s.push(`l${i}`);
    vi.advanceTimersByTime(1000);
    expect(stored[0].split("\n")).toHaveLength(1000);
    expect(stored[0].startsWith("l2\n")).toBe(true);
    fail = true;
    s.push("next");
    vi.advanceTimersByTime(1000);
    expect(stored[1].split("\n")).toHaveLength(500);
    expect(stored[1].endsWith("next")).toBe(true);
  });
});
