import { describe, expect, it } from "vitest";
import { dotLook, filterChoices, meetingDotTitle, toggledChoice } from "./bar-filters";
import { faviconUrl, iconStack, IconRegistry, type IconLoader } from "./icon-sources";
import type { AudioEntry, StreamedFrame } from "./types";

const speech = (speaker: string | null): AudioEntry => ({ audio_chunk_id: 1, transcription: "hi", device_name: "mic", is_input: true,
  audio_file_path: "", duration_secs: 1, speaker_name: speaker });

// One frame with one device per [app, url] pair; the first device's id is `id`.
const fr = (id: number, devices: [string, string?][], audio: AudioEntry[] = []): StreamedFrame => ({
  timestamp: "2026-03-04T10:00:00Z",
  devices: devices.map(([app, url], i) => ({ device_id: `monitor_${i + 1}`, frame_id: id + i, metadata: { app_name: app, browser_url: url },
    audio: i === 0 ? audio : [] })),
});

describe("filter choices", () => {
  it("ranks each kind by its own count and leaves out Unknown and blank apps", () => {
    const frames = [
      fr(1, [["Code"], ["Firefox", "https://www.a.org/x"]], [speech("Bob")]),
      fr(3, [["Firefox", "https://b.org"], ["Firefox", "a.org/y"]], [speech("Ann"), speech("Ann"), speech(null)]),
      fr(5, [["Unknown"], [""], ["  "]]),
      fr(7, [["Code"]]),
    ];
    const tags = new Map([["1", ["work"]], ["3", ["break", "work"]], ["7", ["work", "work"]]]);
    expect(filterChoices(frames, (id) => tags.get(id))).toEqual({
      apps: ["Firefox", "Code"],
      domains: ["a.org", "b.org"],
      speakers: ["Ann", "Bob"],
      // Tags count frames: a tag listed twice on one frame counts once.
      tags: ["work", "break"],
    });
  });

  it("equal counts keep the order in which the values were met", () => {
    expect(filterChoices([fr(1, [["Zed"]]), fr(2, [["Alpha"]])], () => undefined).apps).toEqual(["Zed", "Alpha"]);
  });
});

describe("filter dots", () => {
  it.each([
    // kind, value, chosen filter -> size, colour, opacity
    ["named", "Code", "Code", 8, "var(--accent)", 1],
    ["named", "Code", "all", 6, "hsl(229, 40%, 55%)", 0.6],
    ["named", "Code", "Firefox", 6, "var(--fg)", 0.15],
    ["monitor", "monitor_1", "all", 6, "var(--fg)", 0.4],
    ["call", "m1", "all", 6, "hsl(142, 40%, 55%)", 0.6],
    ["call", "m1", "m2", 6, "var(--fg)", 0.15],
  ] as const)("%s dot %s with the filter on %s", (kind, value, chosen, size, background, opacity) => {
    expect(dotLook(kind, value, chosen)).toEqual({ size, background, opacity });
  });

  it("clicking the chosen dot returns to all, another dot chooses it", () => {
    expect(toggledChoice("Code", "Code")).toBe("all");
    expect(toggledChoice("Code", "all")).toBe("Code");
    expect(toggledChoice("Code", "Firefox")).toBe("Code");
  });

  it.each([
    [["Ann", "Bob", "Cy", "Di"], 600, "Ann, Bob +2"],
    [["Ann", "Bob"], 600, "Ann, Bob"],
    [[], 750, "13m call"],
  ])("a call with speakers %j lasting %d s reads %s", (names, secs, who) => {
    const start = new Date(2026, 2, 4, 15, 5).getTime();
    const speakers = new Map(names.map((n) => [n, { name: n, durationSecs: 1 }]));
    expect(meetingDotTitle({ speakers, durationSecs: secs, startTime: start })).toBe(`${who} (3:05 PM)`);
  });
});

describe("bar icons", () => {
  it("the favicon address encodes the domain and ignores a service address that is not http(s)", () => {
    expect(faviconUrl("a.org", "http://127.0.0.1:9/")).toBe(
      "http://127.0.0.1:9/faviconV2?client=SOCIAL&type=FAVICON&fallback_opts=TYPE,SIZE,URL&url=http://a.org&size=64");
    expect(faviconUrl("x y", "javascript:alert(1)")).toMatch(/^https:\/\/[^/]+\/faviconV2\?.*url=http:\/\/x%20y&size=64$/);
  });

  it.each([
    [{ app: "Firefox", appNames: ["Firefox"], topDomains: ["a.org", "b.org"] }, 61, ["favicon:a.org", "favicon:b.org"]],
    [{ app: "Firefox", appNames: ["Firefox"], topDomains: ["a.org", "b.org"] }, 60, ["favicon:a.org"]],
    [{ app: "Code", appNames: ["Code", "Slack", "Mail"], topDomains: [] }, 40, ["app:Code", "app:Slack"]],
    [{ app: "Code", appNames: ["Code"], topDomains: [] }, 30, []],
  ])("group %j at %d px draws %j", (group, width, want) => {
    expect(iconStack(group, width).map((e) => (e.kind === "favicon" ? `favicon:${e.domain}` : `app:${e.app}`))).toEqual(want);
  });

  it("probes each address once, remembers a failure and tells subscribers when it is known", () => {
    const pending = new Map<string, (ok: boolean) => void>();
    const loads: string[] = [];
    const loader: IconLoader = (url, done) => {
      loads.push(url);
      pending.set(url, done);
    };
    const reg = new IconRegistry(loader);
    let told = 0;
    const off = reg.subscribe(() => told++);
    expect(reg.probe("a")).toBe("loading");
    expect(reg.probe("a")).toBe("loading");
    pending.get("a")!(false);
    expect(reg.probe("a")).toBe("failed");
    reg.probe("b");
    pending.get("b")!(true);
    expect(reg.peek("b")).toBe("loaded");
    expect(loads).toEqual(["a", "b"]);
    expect(told).toBe(2);
    off();
    reg.probe("c");
    pending.get("c")!(true);
    expect(told).toBe(2);
  });
});
