import { describe, expect, it, vi } from "vitest";
import { conversationRecord } from "../chat/history";
import { appGroups, barMargin, conversationForGroup, conversationSpans, barWidth, fillUrls, groupKeys, HoverEvents, hourMarks, inputEventLine, inputEventsQuery, isBrowser, nameHue, visibleHalfWindow } from "./bar-model";
import { dragSelection, outsideSelection } from "./selection-store";
import { layoutSegments, normaliseCopiedText } from "./text-layout";
import type { StreamedFrame } from "./types";

const f = (iso: string, app: string, url?: string): StreamedFrame => ({
  timestamp: iso,
  devices: [{ device_id: "m", frame_id: 1, metadata: { app_name: app, browser_url: url }, audio: [] }],
});

describe("bar geometry", () => {
  it.each([
    [1, 6, 2, 90], [0.25, 2, 1, 240], [4, 24, 8, 23], [1.5, 9, 3, 60],
  ])("zoom %d: bar %d px, margin %d px, half window %d frames on 1200 px", (zoom, w, m, half) => {
    expect(barWidth(zoom)).toBe(w);
    expect(barMargin(zoom)).toBe(m);
    expect(visibleHalfWindow(null, zoom)).toBe(half);
  });

  it("the colour hash matches the 32-bit formula", () => {
    // h = c + (h << 5) - h over "ab": h = 97, then 98 + 3104 - 97 = 3105 -> 3105 mod 360 = 225.
    expect(nameHue("ab")).toBe(225);
    expect(nameHue("")).toBe(0);
    expect(nameHue("a very long application name that overflows")).toBeGreaterThanOrEqual(0);
  });
});

describe("groups", () => {
  it("an Unknown frame between two frames of one browser keeps the browser's group and URL", () => {
    const frames = [f("2026-03-04T10:00:00Z", "Google Chrome", "https://www.example.com/a"), f("2026-03-04T10:00:02Z", "Unknown"),
      f("2026-03-04T10:00:04Z", "Google Chrome")];
    expect(fillUrls(frames)).toEqual(Array(3).fill("https://www.example.com/a"));
    const groups = appGroups(frames.map((frame, index) => ({ frame, index })));
    expect(groups).toHaveLength(1);
    expect(groups[0].topDomains).toEqual(["example.com"]);
    expect(groups[0].appNames).toEqual(["Google Chrome"]);
  });

  it("a URL is not carried into another app", () => {
    const frames = [f("2026-03-04T10:00:00Z", "Firefox", "https://a.org"), f("2026-03-04T10:00:02Z", "Terminal"),
      f("2026-03-04T10:00:04Z", "Firefox")];
    expect(fillUrls(frames)).toEqual(["https://a.org", null, null]);
    expect(appGroups(frames.map((frame, index) => ({ frame, index }))).map((g) => g.app)).toEqual(["Firefox", "Terminal", "Firefox"]);
  });

  it("a new day starts a group with a day label", () => {
    const frames = [f("2026-03-03T22:00:00", "Code"), f("2026-03-04T09:00:00", "Code")];
    const groups = appGroups(frames.map((frame, index) => ({ frame, index })));
    expect(groups.map((g) => g.dayLabel)).toEqual([null, "Wed, Mar 4"]);
  });

  it("a group keeps its key while the window slides past it, so its bars are kept, not drawn anew", () => {
    // A day of app runs of three frames each; the window (drawing order, oldest first) moves one
    // frame older at a time, so groups leave at the right end and enter at the left.
    const apps = ["Code", "Firefox", "Terminal", "Mail", "Slack", "Notes"];
    const day = Array.from({ length: 18 }, (_, i) => f(`2026-03-04T10:00:${String(59 - i).padStart(2, "0")}`, apps[Math.floor(i / 3)]));
    const keyOfFrame = (from: number, to: number) => {
      const window = [];
      for (let i = to; i >= from; i--) window.push({ frame: day[i], index: i });
      const groups = appGroups(window);
      const keys = groupKeys(groups);
      const out = new Map<number, string>();
      groups.forEach((g, gi) => g.frames.forEach((x) => out.set(x.index, keys[gi])));
      expect(new Set(keys).size).toBe(keys.length);
      return { out, first: new Set(groups[0].frames.map((x) => x.index)) };
    };
    for (let from = 0; from + 8 < day.length - 1; from++) {
      const a = keyOfFrame(from, from + 8);
      const b = keyOfFrame(from + 1, from + 9);
      for (const [index, key] of b.out) {
        if (!a.out.has(index) || a.first.has(index) || b.first.has(index)) continue;
        expect(key, `frame ${index}, window from ${from}`).toBe(a.out.get(index));
      }
    }
  });

  it("the same clock hour on two days is labelled once", () => {
    const marks = hourMarks([f("2026-03-03T15:10:00", "A"), f("2026-03-03T15:20:00", "A"), f("2026-03-04T15:05:00", "A"),
      f("2026-03-04T16:00:00", "A")]);
    expect([...marks.entries()]).toEqual([[0, "3 PM"], [3, "4 PM"]]);
  });

  it.each([["Google Chrome", true], ["arc", true], ["Code", false], ["Unknown", false]])("%s is a browser: %s", (app, yes) => {
    expect(isBrowser(app)).toBe(yes);
  });
});

describe("selectable text layout", () => {
  const pos = (text: string, left: number, top: number, width = 0.1, height = 0.02) => ({ text, bounds: { left, top, width, height } });
  it("groups words into lines by top and cuts a line at wide gaps", () => {
    const segs = layoutSegments([pos("world", 0.12, 0.101), pos("hello", 0.01, 0.1), pos("far", 0.6, 0.102), pos("next", 0.01, 0.2),
      pos(" ", 0.3, 0.3), pos("flat", 0.4, 0.4, 0.1, 0)], 1000, 1000);
    expect(segs.map((s) => s.blocks.map((b) => b.text))).toEqual([["hello", "world"], ["far"], ["next"]]);
    expect(segs[0].left).toBe(10);
    expect(segs[0].right).toBeCloseTo(220);
  });

  it("copied text keeps at most one empty line", () => {
    expect(normaliseCopiedText("  a\n\n\n\nb\n")).toBe("a\n\nb");
  });
});

describe("hover card input events", () => {
  const e = (event_type: string, text_content: string | null, app_name: string | null = null) =>
    ({ event_type, text_content, app_name, timestamp: "" });
  it.each([
    [e("text", "hello", "Code"), '⌨ typed "hello" (in Code)'],
    [e("text", "x".repeat(31)), `⌨ typed "${"x".repeat(30)}…"`],
    [e("clipboard", "secret plan"), '\u{1F4CB} copied "secret plan"'],
    [e("click", null, "Finder"), "\u{1F5B1} clicked element (in Finder)"],
    [e("app_switch", null, "Slack"), "⇔ switched to Slack"],
    [e("app_switch", null), "⇔ switched to app"],
    [e("text", ""), null],
    [e("scroll", "x"), null],
  ])("%o reads %s", (event, line) => {
    expect(inputEventLine(event)).toBe(line);
  });

  it("asks for 15 s either side in the stored text form, and nothing for a bad time", () => {
    const q = inputEventsQuery("2026-03-04T10:00:00.400Z")!;
    expect(q).toContain("timestamp >= '2026-03-04T09:59:45+00:00' AND timestamp < '2026-03-04T10:00:16+00:00'");
    expect(q).toMatch(/ORDER BY timestamp ASC LIMIT 10$/);
    // A stored event at 10:00:15.5 sorts below the exclusive upper bound, one at 09:59:44.9 below the lower.
    expect("2026-03-04T10:00:15.500+00:00" < "2026-03-04T10:00:16+00:00").toBe(true);
    expect("2026-03-04T09:59:44.900+00:00" < "2026-03-04T09:59:45+00:00").toBe(true);
    expect(inputEventsQuery("'; DROP TABLE frames; --")).toBeNull();
  });
});

describe("drag selection", () => {
  const frames = [0, 1, 2, 3].map((i) => ({
    timestamp: new Date(Date.UTC(2026, 2, 4, 10, 10 - i)).toISOString(),
    devices: [{ device_id: "m", frame_id: 100 - i, metadata: {}, audio: [] }],
  }));
  it("spans from the older end to the newer end whichever way the drag went", () => {
    for (const [from, to] of [[1, 3], [3, 1]]) {
      const { indices, range } = dragSelection(frames, from, to);
      expect(indices).toEqual([1, 2, 3]);
      expect(range.start.toISOString()).toBe(frames[3].timestamp);
      expect(range.end.toISOString()).toBe(frames[1].timestamp);
      expect(range.frameIds).toEqual(["99", "98", "97"]);
    }
  });
  it("is dropped once the frame on screen is more than 30 s outside it", () => {
    const { range } = dragSelection(frames, 1, 2);
    expect(outsideSelection(range, new Date(range.end.getTime() + 30_000))).toBe(false);
    expect(outsideSelection(range, new Date(range.end.getTime() + 30_001))).toBe(true);
    expect(outsideSelection(range, new Date(range.start.getTime() - 30_001))).toBe(true);
  });
});

describe("chat markers", () => {
  const t = (m: number) => Date.UTC(2026, 2, 4, 10, m);
  const spans = conversationSpans([
    { id: "a", title: "Plan", createdAt: t(5), updatedAt: t(6), messages: [{ timestamp: t(4) }, { timestamp: new Date(t(9)).toISOString() }] },
    { id: "b", createdAt: t(20) },
    { id: "c", messages: [] },
  ]);
  it("a conversation spans its earliest to its latest time, messages and creation alike", () => {
    expect(spans.map((s) => [s.id, s.title, s.start, s.end, s.messageCount])).toEqual(
      [["a", "Plan", t(4), t(9), 2], ["b", "Chat", t(20), t(20), 0]]);
  });
  it("reads the records the chat writes to its history files, and passes over what is not one", () => {
    const record = conversationRecord("chat-1", [{ id: "m1", role: "user", content: "what did I read", timestamp: t(30) },
      { id: "m2", role: "assistant", content: "docs", timestamp: t(31) }], t(32));
    expect(conversationSpans([record, "stray", null, { title: "no id" }]).map((s) => [s.id, s.title, s.start, s.end, s.messageCount]))
      .toEqual([["chat-1", "what did I read", t(30), t(32), 2]]);
  });
  it("a group shows the first conversation overlapping its time, whichever order its times come in", () => {
    expect(conversationForGroup(spans, [t(9), t(8)])?.id).toBe("a");
    expect(conversationForGroup(spans, [t(15), t(25)])?.id).toBe("b");
    expect(conversationForGroup(spans, [t(10), t(19)])).toBeNull();
  });
});

describe("input events of hovered bars", () => {
  const stamp = (i: number) => new Date(Date.UTC(2026, 2, 4, 10, 0, i)).toISOString();

  it("asks once per frame time, keeps the newest 200 and asks again for one dropped", async () => {
    const asked: string[] = [];
    const events = new HoverEvents(async (query) => {
      asked.push(query);
      return [{ event_type: "key", text_content: "a", app_name: "Code", window_title: "w", timestamp: "t" }];
    });
    let answered = 0;
    for (let i = 0; i < 250; i++) events.request(stamp(i), () => answered++);
    events.request(stamp(249), () => answered++);
    await vi.waitFor(() => expect(answered).toBe(250));
    expect(asked).toHaveLength(250);
    expect(events.get(stamp(0))).toBeUndefined();
    expect(events.get(stamp(49))).toBeUndefined();
    expect(events.get(stamp(50))).toHaveLength(1);
    events.request(stamp(0), () => answered++);
    expect(asked).toHaveLength(251);
  });

  it("keeps a failure as no events, and asks nothing for a time that does not parse", async () => {
    let calls = 0;
    const events = new HoverEvents(async () => {
      calls++;
      throw new Error("down");
    });
    const done = vi.fn();
    events.request("not a time", done);
    events.request(stamp(1), done);
    expect(events.get(stamp(1))).toBe("loading");
    await vi.waitFor(() => expect(done).toHaveBeenCalledTimes(1));
    expect(events.get(stamp(1))).toEqual([]);
    expect(calls).toBe(1);
  });
});
