import { describe, expect, it } from "vitest";
import type { KeywordMatch } from "../timeline/search-store";
import {
  appChips, askAiContext, dayFacet, dayRange, filterResults, ftsPhrase, gridStep, hostOf, matchingTags, namedSpeakers, nearestFrameSql,
  queryMode, reachesMinimum, searchTerms, siteChips, standaloneHeight, suggestionWords, thumbnailBoxes, timeLabel, transcriptOf,
} from "./search-model";

// Local times, so the day logic holds in any time zone the tests run in.
const local = (y: number, mo: number, d: number, h = 12, mi = 0) => new Date(y, mo - 1, d, h, mi);
const now = local(2026, 3, 4, 15, 30);
const match = (frame_id: number, at: Date, extra: Partial<KeywordMatch> = {}): KeywordMatch =>
  ({ frame_id, timestamp: at.toISOString(), ...extra });

describe("query modes", () => {
  it.each([
    ["a", "screen", false],
    ["ab", "screen", true],
    [" a ", "screen", false],
    ["猫", "screen", true],
    ["ア", "screen", true],
    ["#", "tag", false],
    ["#work", "tag", false],
    ["@", "people", false],
  ])("%j is a %s query, long enough: %s", (q, mode, long) => {
    expect(queryMode(q)).toBe(mode);
    expect(reachesMinimum(q)).toBe(long);
  });

  it("terms are the words of a screen query only", () => {
    expect(searchTerms("  deep   work ")).toEqual(["deep", "work"]);
    expect(searchTerms("#deep work")).toEqual([]);
  });
});

describe("facet SQL", () => {
  it.each([
    ["plain", "rust", `'"rust"'`],
    ["an apostrophe stays inside the SQL string", "don't", `'"don''t"'`],
    ["a double quote stays inside the phrase", 'say "hi"', `'"say ""hi"""'`],
  ])("%s", (_name, q, literal) => {
    expect(ftsPhrase(q)).toBe(literal);
  });

  it("the nearest frame of a transcript is looked for within 30 s, on the index's text range", () => {
    const sql = nearestFrameSql("2026-03-04T10:00:00.500Z")!;
    expect(sql).toContain("timestamp >= '2026-03-04T09:59:30+00:00'");
    expect(sql).toContain("timestamp <= '2026-03-04T10:00:31+00:00'");
    expect(sql).toContain("LIMIT 1");
    expect(nearestFrameSql("O'Brien")).toBeNull();
  });
});

describe("facets", () => {
  it("days are regrouped by local date, labelled by how long ago, newest first", () => {
    const chips = dayFacet([
      { first_ts: local(2026, 3, 4, 9).toISOString(), count: 2 },
      { first_ts: local(2026, 3, 4, 8).toISOString(), count: 1 },
      { first_ts: local(2026, 3, 3, 14).toISOString(), count: 4 },
      { first_ts: local(2026, 2, 20).toISOString(), count: 1 },
    ], now);
    expect(chips.map((c) => [c.key, c.label, c.count])).toEqual([
      ["2026-03-04", "8 AM", 3], ["2026-03-03", "yesterday 2 PM", 4], ["2026-02-20", "Feb 20", 1]]);
  });

  it("a day's range runs from local midnight to the last millisecond", () => {
    const { start, end } = dayRange("2026-03-03");
    expect([start.getHours(), start.getMinutes(), end.getHours(), end.getMinutes(), end.getMilliseconds()]).toEqual([0, 0, 23, 59, 999]);
    expect(start.getDate()).toBe(3);
  });
});

describe("filters of the screen results", () => {
  const results = [
    match(1, local(2026, 3, 4, 10), { app_name: "Firefox", url: "https://www.github.com/x" }),
    match(2, local(2026, 3, 4, 11), { app_name: "Code", url: "" }),
    match(3, local(2026, 3, 3, 23, 30), { app_name: "Firefox", url: "https://news.org/" }),
  ];
  it.each([
    ["an app", { app: "Firefox", site: null, day: null }, [1, 3]],
    ["a site (www removed; results without a URL drop out)", { app: null, site: "github.com", day: null }, [1]],
    ["a local day", { app: null, site: null, day: "2026-03-03" }, [3]],
    ["all of them together", { app: "Firefox", site: "news.org", day: "2026-03-03" }, [3]],
  ])("%s", (_name, f, ids) => {
    expect(filterResults(results, f).map((r) => r.frame_id)).toEqual(ids);
  });

  // A chip's count is the number of cards choosing it shows, and "all" counts every loaded
  // result: the chips are counted over the loaded results, whatever the database holds besides.
  it("app and site chips count the cards choosing them shows", () => {
    const many = [...results, ...Array.from({ length: 9 }, (_, i) => match(10 + i, local(2026, 3, 4, 9), { url: `https://s${i}.org/` })),
      match(20, local(2026, 3, 4, 9), { app_name: "Code", url: "not a url" })];
    for (const chip of appChips(many, null)) {
      expect(filterResults(many, { app: chip.key, site: null, day: null })).toHaveLength(chip.count);
    }
    expect(appChips(many, null).map((c) => [c.key, c.count])).toEqual([["Firefox", 2], ["Code", 2]]);
    expect(appChips(many, "2026-03-03").map((c) => [c.key, c.count])).toEqual([["Firefox", 1]]);
    const sites = siteChips(many);
    expect(sites).toHaveLength(8);
    expect(sites.slice(0, 2)).toEqual([{ key: "github.com", label: "github.com", count: 1 }, { key: "news.org", label: "news.org", count: 1 }]);
    for (const chip of sites) expect(filterResults(many, { app: null, site: chip.key, day: null })).toHaveLength(chip.count);
  });

  it("host names ignore www and refuse what is not a URL", () => {
    expect([hostOf("https://www.a.com/x"), hostOf("a.com/x"), hostOf("")]).toEqual(["a.com", null, null]);
  });
});

describe("labels", () => {
  it.each([
    ["today", local(2026, 3, 4, 9, 5), "9:05 AM"],
    ["yesterday", local(2026, 3, 3, 0, 0), "yesterday 12:00 AM"],
    ["earlier", local(2025, 12, 31, 23, 59), "Dec 31 11:59 PM"],
  ])("%s", (_name, at, label) => {
    expect(timeLabel(at.toISOString(), now)).toBe(label);
  });

  it("a missing or broken time has no label", () => {
    expect([timeLabel("", now), timeLabel("soon", now)]).toEqual([null, null]);
  });
});

describe("suggestions", () => {
  const item = (text: string, app = "Code") => ({ app_name: app, text });

  it("keeps frequent words that are not everywhere, capitalised spellings first", () => {
    const items = [
      ...Array.from({ length: 10 }, () => item("the widget everywhere")),
      item("Rust compiler rust"), item("compiler borrow"), item("borrow checker"),
    ];
    const words = suggestionWords(items, () => 0.999);
    expect(words).not.toContain("widget");       // in every item: noise
    expect(words).not.toContain("the");          // a stop word
    expect(words).not.toContain("everywhere");
    expect(words[0]).toBe("Rust");               // capitalised once seen, and first
    expect(words).toEqual(expect.arrayContaining(["compiler", "borrow", "checker"]));
  });

  it.each([
    ["five consonants in a row", "strchnk"],
    ["one letter four times", "aaaah"],
    ["too short", "ab"],
    ["too long", "ab".repeat(13)],
  ])("skips a word with %s", (_name, word) => {
    expect(suggestionWords([item(`${word} valid`), item(`${word} valid`)], () => 0)).not.toContain(word);
  });

  it("drops app names among the words and fills up with the most used apps", () => {
    const words = suggestionWords([item("slack message", "Slack"), item("slack", "Slack"), item("x", "Firefox"), item("y", "slack")], () => 0);
    expect(words.filter((w) => w.toLowerCase() === "slack")).toEqual(["Slack"]);
    expect(words).toEqual(["message", "Slack", "Firefox"]);
  });
});

describe("thumbnail highlights", () => {
  const pos = (text: string, w: number, h: number) => ({ text, bounds: { left: 0.1, top: 0.2, width: w, height: h } });
  it("boxes the three smallest positions holding a term, padded, as percentages", () => {
    const boxes = thumbnailBoxes([pos("Deep work", 0.2, 0.05), pos("work", 0.05, 0.02), pos("other", 0.01, 0.01),
      pos("workshop", 0.1, 0.02), pos("homework", 0.3, 0.1)], [" WORK ", ""]);
    expect(boxes).toHaveLength(3);
    expect(boxes[0].left).toBeCloseTo(9.5);
    expect(boxes[0].top).toBeCloseTo(19.2);
    expect(boxes[0].width).toBeCloseTo(6);
    expect(boxes[0].height).toBeCloseTo(3.6);
  });

  it("draws nothing when even the smallest hit covers more than 0.15 of the frame", () => {
    expect(thumbnailBoxes([pos("work", 0.5, 0.5)], ["work"])).toEqual([]);
  });
});

describe("keyboard and people", () => {
  it.each([
    [0, "ArrowRight", 10, 1], [0, "ArrowLeft", 10, 0], [1, "ArrowDown", 10, 4], [8, "ArrowDown", 10, 9], [2, "ArrowUp", 10, 0],
    [3, "ArrowDown", 0, 0],
  ])("from %i %s among %i cards lands on %i", (from, key, count, to) => {
    expect(gridStep(from, key, count)).toBe(to);
  });

  it("only named speakers are offered, up to the limit", () => {
    expect(namedSpeakers([{ id: 1, name: "Ana" }, { id: 2, name: " " }, { id: 3 }, { id: 4, name: "Bo" }], 1)).toEqual([{ id: 1, name: "Ana" }]);
    expect(namedSpeakers({ error: "x" }, 5)).toEqual([]);
  });

  it("a transcript without fields gets the defaults and the selected person's name", () => {
    expect(transcriptOf({ speaker: { name: "Ana B" } }, "Ana")).toMatchObject({ speaker_name: "Ana B", is_input: true, transcription: "" });
    expect(transcriptOf(undefined, "Ana")).toMatchObject({ speaker_name: "Ana", timestamp: "", duration_secs: 0 });
  });

  it("tags holding the typed text, all of them for a bare #", () => {
    const tags = [{ name: "Deep work", count: 3 }, { name: "meeting", count: 1 }];
    expect(matchingTags(tags, "#WORK").map((t) => t.name)).toEqual(["Deep work"]);
    expect(matchingTags(tags, "#")).toHaveLength(2);
  });

  it("asking AI about a result gives the app, window, time and text", () => {
    const text = askAiContext(match(1, local(2026, 3, 4, 9), { app_name: "Code", window_name: "main.rs", text: "fn main" }));
    expect(text.startsWith("Context from search result:\nCode - main.rs\nTime: ")).toBe(true);
    expect(text.endsWith("\n\nText:\nfn main")).toBe(true);
  });
});

describe("the search window's height", () => {
  // It opened 80 px high and stayed so: "from your recent activity" over blank space, the
  // suggestion chips below the window's edge.
  it.each([
    [false, 0, 80], [false, 56, 80], [false, 161.4, 162], [false, 900, 580], [true, 0, 580], [true, 120, 580],
  ])("with content %s and %d px of header and suggestions it is %d px high", (hasContent, natural, height) => {
    expect(standaloneHeight(hasContent, natural)).toBe(height);
  });
});
