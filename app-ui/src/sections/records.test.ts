import { describe, expect, it } from "vitest";
import { helpLogCut, maskPhone, meetingDuration, meetingUpdate, memoryAge, toLocalInput, toggleSelection } from "./records";

const NOW = Date.parse("2026-03-04T12:00:00Z");
const at = (minutes: number) => new Date(NOW + minutes * 60_000).toISOString();

describe("meeting times", () => {
  it.each([
    [at(-120), at(0), "2h"],
    [at(-125), at(0), "2h 5m"],
    [at(-40), at(0), "40m"],
    [at(0), at(-5), "—"],
    [at(-90), null, "ongoing"],
    [at(0.5), null, "starts in <1m"],
    [at(4.2), null, "starts in 5m"],
  ])("from %s to %s reads %s", (start, end, text) => {
    expect(meetingDuration({ meeting_start: start, meeting_end: end }, NOW)).toBe(text);
  });

  it("the edit form round-trips local date-times and an emptied end sends no end", () => {
    const local = toLocalInput("2026-03-04T09:05:00Z");
    expect(local).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d$/);
    expect(meetingUpdate({ title: "standup", start: local, end: "" })).toEqual({ title: "standup", meeting_start: "2026-03-04T09:05:00.000Z",
      meeting_end: null, attendees: null, meeting_app: null });
    expect(meetingUpdate({ title: "", start: local, end: local })).toHaveProperty("meeting_end", "2026-03-04T09:05:00.000Z");
    expect(toLocalInput(null)).toBe("");
  });

  it("selection keeps the ticking order and unticks", () => {
    expect(toggleSelection(toggleSelection(toggleSelection([], 3), 1), 3)).toEqual([1]);
  });
});

describe("memory age", () => {
  it.each([[59, "59m ago"], [60, "1h ago"], [48 * 60, "2d ago"], [23 * 60 + 59, "23h ago"]])("%i minutes: %s", (m, text) => {
    expect(memoryAge(at(-m), NOW)).toBe(text);
  });
});

describe("account phone", () => {
  it.each([
    ["+8613812345678", "+86 138****5678"],
    ["13812345678", "+86 138****5678"],
    ["+1 555 0100", "+1 555 0100"],
    ["+86138123", "+86138123"],
  ])("%s shows as %s", (phone, shown) => expect(maskPhone(phone)).toBe(shown));
});

describe("help log upload", () => {
  it("a 300,000-character file keeps the header and its last 102,400 characters", () => {
    const text = "x".repeat(300_000 - 102_400) + "y".repeat(102_400);
    expect(helpLogCut(text)).toBe("... [truncated, showing last 100KB] ...\n" + "y".repeat(102_400));
  });
});
