import { describe, expect, it } from "vitest";
import { actionLines, actionsQuery, copyText, popoverPlacement, summarise } from "./app-context";
import { dayChoosable, monthGrid, nextDayDisabled, previousDayDisabled, shortcutLabel, steppedDay } from "./controls-model";
import type { StreamedFrame } from "./types";

const day = (m: number, d: number, h = 12) => new Date(2026, m - 1, d, h);
const now = day(3, 4, 15);

describe("shortcut labels", () => {
  it.each([
    ["Control+Super+K", true, "⌘⌃K"],
    ["Alt+K", false, "Alt+K"],
    ["shift+alt+ctrl+k", false, "Ctrl+Alt+Shift+k"],
    ["Option+Shift+cmd+l", true, "⌘⌥⇧L"],
    ["Super+Space", false, "Super+Space"],
  ])("%s on macOS %s reads %s", (shortcut, mac, label) => {
    expect(shortcutLabel(shortcut, mac)).toBe(label);
  });
});

describe("day controls", () => {
  it("stepping forward from yesterday lands on today and never beyond", () => {
    expect(steppedDay(day(3, 3), 1, now).getDate()).toBe(4);
    expect(steppedDay(day(3, 4), 1, now).getDate()).toBe(4);
    expect(steppedDay(day(3, 1), -1, now)).toEqual(new Date(2026, 1, 28));
  });

  it.each([
    ["today: next is disabled", day(3, 4), day(1, 1), false, [false, true]],
    ["the first recorded day: previous is disabled", day(2, 1), day(2, 1, 9), false, [true, false]],
    ["the day after the first: both allowed", day(2, 2), day(2, 1, 9), false, [false, false]],
    ["navigating: both disabled", day(3, 1), day(1, 1), true, [true, true]],
  ])("%s", (_name, current, rangeStart, navigating, [prev, next]) => {
    expect([previousDayDisabled(current, rangeStart, navigating), nextDayDisabled(current, navigating, now)]).toEqual([prev, next]);
  });

  it("the calendar cannot pick tomorrow nor a day before the range", () => {
    expect([dayChoosable(day(3, 5, 0), day(1, 1), now), dayChoosable(day(3, 4, 23), day(1, 1), now),
      dayChoosable(day(12, 31), day(1, 1), now), dayChoosable(day(1, 1, 0), day(1, 1, 8), now)]).toEqual([false, true, false, true]);
  });

  it("a month's grid holds whole weeks from Sunday with every day of the month once", () => {
    const weeks = monthGrid(day(3, 15));
    expect(weeks.every((w) => w.length === 7 && w[0].getDay() === 0)).toBe(true);
    const march = weeks.flat().filter((d) => d.getMonth() === 2).map((d) => d.getDate());
    expect(march).toEqual(Array.from({ length: 31 }, (_, i) => i + 1));
  });
});

const frame = (at: Date, over: { window?: string; url?: string; audio?: [number, string][] } = {}): StreamedFrame => ({
  timestamp: at.toISOString(),
  devices: [{ device_id: "m1", frame_id: 1, offset_index: 0, fps: 1,
    metadata: { file_path: "", app_name: "Firefox", window_name: over.window ?? "", ocr_text: "", browser_url: over.url ?? "" },
    audio: (over.audio ?? []).map(([id, text]) => ({ audio_chunk_id: id, transcription: text, device_name: "mic", is_input: true,
      audio_file_path: "", duration_secs: 1, start_offset: 0, speaker_id: null, speaker_name: "Ana" })) }],
} as unknown as StreamedFrame);

describe("app context popover", () => {
  const frames = [
    frame(day(3, 4, 10), { window: "Docs", url: "https://docs.rs/a", audio: [[7, "hello"]] }),
    frame(new Date(2026, 2, 4, 10, 0, 30), { window: "Docs", audio: [[7, "hello"], [8, "  "]] }),
    frame(new Date(2026, 2, 4, 10, 1, 0), { window: "Mail", url: "https://docs.rs/a" }),
  ];

  it.each([[3, 1], [60, 10], [90, 15]])("a group of %i frames lasts ~%i min", (n, minutes) => {
    expect(summarise(Array.from({ length: n }, () => frames[0])).minutes).toBe(minutes);
  });

  it("counts windows and sites, and each transcript once", () => {
    const s = summarise(frames);
    expect(s.windows).toEqual([{ name: "Docs", count: 2 }, { name: "Mail", count: 1 }]);
    expect([s.windowCount, s.sites[0].count, s.transcripts.map((t) => t.text)]).toEqual([2, 2, ["hello"]]);
  });

  it("asks for the span's actions in the stored time form", () => {
    const sql = actionsQuery(new Date("2026-03-04T10:00:00.400Z"), new Date("2026-03-04T10:01:00.200Z"));
    expect(sql).toContain("timestamp >= '2026-03-04T10:00:00+00:00' AND timestamp <= '2026-03-04T10:01:01+00:00'");
  });

  const words = { typed: "typed", copied: "copied", clicked: "clicked", switchedTo: "switched to", element: "element", app: "app" };
  it("tells actions in lines, once each, cut at 40 characters", () => {
    const lines = actionLines([
      { event_type: "text", text_content: "x".repeat(45), timestamp: "t1" },
      { event_type: "text", text_content: "x".repeat(45), timestamp: "t1" },
      { event_type: "click", text_content: "", timestamp: "t2" },
      { event_type: "app_switch", app_name: "", timestamp: "t3" },
      { event_type: "clipboard", text_content: "", timestamp: "t4" },
      { event_type: "scroll", text_content: "down", timestamp: "t5" },
    ], words);
    expect(lines).toEqual([
      { symbol: "⌨", label: `typed "${"x".repeat(40)}…"` },
      { symbol: "\u{1F5B1}", label: "clicked element" },
      { symbol: "⇔", label: "switched to app" },
    ]);
  });

  it("copies the group as text with its sections", () => {
    const text = copyText("Firefox", summarise(frames), [{ symbol: "⌨", label: 'typed "a"' }],
      { min: "min", windows: "Windows:", urls: "URLs:", actions: "Actions:", audio: "Audio:" });
    expect(text).toBe(["Firefox — 10:00 AM to 10:01 AM", "~1 min", "", "Windows:", "  Docs", "  Mail", "", "URLs:", "  https://docs.rs/a", "",
      "Actions:", '  ⌨ typed "a"', "", "Audio:", "  [10:00 AM] hello"].join("\n"));
  });

  it("stays 144 px inside the viewport", () => {
    expect(popoverPlacement({ x: 20, y: 700 }, 1200).left).toBe(0);
    expect(popoverPlacement({ x: 1190, y: 700 }, 1200).left).toBe(1200 - 288);
    expect(popoverPlacement({ x: 600, y: 100 }, 1200).maxHeight).toBe(200);
  });
});
