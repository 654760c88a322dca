import { describe, expect, it } from "vitest";
import {
  appTags, BUILT_IN_TAGS, insertTag, parseFilters, popupEntries, popupFilter, removeAppFilter, removeContentFilter,
  removeSpeakerFilter, removeTimeFilter, speakerTag,
} from "./filters";

const now = new Date(2026, 4, 6, 9, 30);

describe("composer filters", () => {
  it("typing @las opens the popup with the last-week and last-hour tags; Tab inserts one with a space", () => {
    const text = "what did I do @las";
    const filter = popupFilter(text, text.length);
    expect(filter).toBe("las");
    expect(popupEntries(filter!, BUILT_IN_TAGS, []).map((t) => t.tag)).toEqual(["@last-week", "@last-hour"]);
    expect(insertTag(text + " tail", text.length, "@last-week")).toEqual({ text: "what did I do @last-week  tail", caret: 25 });
    expect(popupFilter("mail me@", 3)).toBeNull();
  });

  it.each([
    ["@input clicks", { contentType: "input" }, (t: string) => removeContentFilter(t), "clicks"],
    ["show @chrome tabs", { appName: "Google Chrome" }, (t: string) => removeAppFilter(t, {}), "show tabs"],
    ['ask @"Ann Lee" now', { speaker: "Ann Lee" }, (t: string) => removeSpeakerFilter(t, "Ann Lee"), "ask now"],
    ["@Bob said", { speaker: "Bob" }, (t: string) => removeSpeakerFilter(t, "Bob"), "said"],
    ["@Today and @Chrome", { speaker: null, appName: "Google Chrome" }, (t: string) => removeTimeFilter(t, "today"), "and @Chrome"],
  ])("%j parses and its chip removes its tag", (text, parsed, remove, after) => {
    expect(parseFilters(text, {}, now)).toMatchObject(parsed);
    expect(remove(text)).toBe(after);
  });

  it("time tags give their ranges; the later content tag wins; app tags of the map come before aliases", () => {
    const f = parseFilters("@yesterday @this-morning @audio @screen @chrome @googlechrome2", { googlechrome2: "Chromium" }, now);
    expect(f.timeRanges.map((r) => [r.label, r.start.getHours(), r.end.getHours(), r.end.getDate()])).toEqual([
      ["yesterday", 0, 23, 5], ["this morning", 6, 9, 6]]);
    expect(f.contentType).toBe("screen");
    expect(f.appName).toBe("Chromium");
  });

  it("app tags are unique lower-case names and speakers with spaces are quoted", () => {
    expect(appTags(["Google Chrome", "google-chrome", "日本"]).map((t) => t.tag)).toEqual(["@googlechrome", "@googlechrome2", "@app"]);
    expect(speakerTag("Ann Lee")).toBe('@"Ann Lee"');
    expect(speakerTag("Bob")).toBe("@Bob");
  });
});
