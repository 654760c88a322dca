import { describe, expect, it } from "vitest";
import { reduceMetrics, INITIAL_METRICS, nextMetricsBackoff } from "../hooks/metrics";
import { handleDeepLink, redactDeepLink, validateApiKey, type DeepLinkDeps } from "../lib/deep-link";
import { RequestCache } from "../lib/request-cache";
import { devicesFromHealth, sameDevices, sectionFromParam, sectionFromRoute } from "./sections";

describe("sections", () => {
  it.each([
    ["cloud-sync", "storage"], ["feedback", "help"], ["ai", "ai"], ["timeline", "timeline"], ["bogus", "home"], [null, "home"],
  ])("parameter %j shows %s", (param, section) => {
    expect(sectionFromParam(param)).toBe(section);
  });

  it("a navigate route with an unknown section changes nothing", () => {
    expect(sectionFromRoute("/home?section=privacy", "app://localhost")).toBe("privacy");
    expect(sectionFromRoute("/home?section=nope", "app://localhost")).toBeNull();
  });

  it("device details give one active input and one inactive output without markers", () => {
    const d = devicesFromHealth({ monitors: ["DP-1", "HDMI-1"],
      device_status_details: "Mic (input): active since 5s, Speakers (OUTPUT): stopped, broken-entry" });
    expect(d).toEqual([
      { name: "DP-1", kind: "monitor", active: true }, { name: "HDMI-1", kind: "monitor", active: true },
      { name: "Mic", kind: "input", active: true }, { name: "Speakers", kind: "output", active: false },
    ]);
  });
});

describe("capture metrics", () => {
  it("the first message never reports screen activity; the second reports 2 fps for one frame", () => {
    const mem = { frames: null, ocr: null };
    let s = reduceMetrics(INITIAL_METRICS, mem, JSON.stringify({ vision: { frames_captured: 10, ocr_completed: 3 } }), 1);
    expect([s.screenActive, s.captureFps, s.ocrPulseTimestamp]).toEqual([false, 0, 0]);
    s = reduceMetrics(s, mem, JSON.stringify({ audio: { audio_level_rms: 0.1, device_levels: { mic: 0.01 } },
      vision: { frames_captured: 11, ocr_completed: 3 } }), 2);
    expect([s.screenActive, s.captureFps, s.ocrPulseTimestamp, s.audioActive, s.speechRatio]).toEqual([true, 2, 0, true, 1]);
    expect(s.deviceLevels.mic).toBeCloseTo(0.15);
    s = reduceMetrics(s, mem, JSON.stringify({ vision: { frames_captured: 11, ocr_completed: 4 } }), 3);
    expect(s.ocrPulseTimestamp).toBe(3);
    expect(reduceMetrics(s, mem, "not json", 4)).toBe(s);
  });

  it("messages of an idle engine leave the state as it was, and the next change makes a new one", () => {
    const mem = { frames: null, ocr: null };
    const idle = JSON.stringify({ audio: { audio_level_rms: 0, device_levels: { mic: 0 } }, vision: { frames_captured: 24, ocr_completed: 0 } });
    const first = reduceMetrics(INITIAL_METRICS, mem, idle, 1);
    let s = first;
    for (let i = 2; i < 10; i++) s = reduceMetrics(s, mem, idle, i);
    expect(s).toBe(first);
    const level = reduceMetrics(s, mem, idle.replace('"mic":0', '"mic":0.02'), 10);
    expect(level).not.toBe(first);
    expect(level.deviceLevels.mic).toBeCloseTo(0.3);
    expect(reduceMetrics(level, mem, idle.replace('"device_levels":{"mic":0}', '"device_levels":{}'), 11).deviceLevels).toEqual({});
  });

  it("devices said again by a poll keep the shown list; a changed one replaces it", () => {
    const shown = devicesFromHealth({ monitors: ["DP-1"], device_status_details: "mic (input): active" });
    expect(sameDevices(shown, devicesFromHealth({ monitors: ["DP-1"], device_status_details: "mic (input): active" }))).toBe(shown);
    const changed = devicesFromHealth({ monitors: ["DP-1"], device_status_details: "mic (input): inactive" });
    expect(sameDevices(shown, changed)).toBe(changed);
    expect(sameDevices(shown, [])).toEqual([]);
  });

  it("reconnects back off 1, 2, 4, 8 then 10 s", () => {
    const seq = [1000];
    for (let i = 0; i < 5; i++) seq.push(nextMetricsBackoff(seq[seq.length - 1]));
    expect(seq).toEqual([1000, 2000, 4000, 8000, 10000, 10000]);
  });
});

describe("request cache", () => {
  it("expires by lifetime, keeps stale data until read, and drops by prefix", () => {
    let now = 0;
    const c = new RequestCache(() => now);
    c.set("pipes/installed", [1], 30_000);
    c.set("pipes/store?q=a", [2], 300_000);
    c.set("connections/list", [3], 30_000);
    c.set("memories/list", [4], 60_000);
    now = 30_001;
    expect(c.isFresh("pipes/installed")).toBe(false);
    expect(c.getStale("pipes/installed")).toEqual([1]);
    expect(c.get("pipes/installed")).toBeUndefined();
    expect(c.getStale("pipes/installed")).toBeUndefined();
    c.invalidatePrefix("pipes/");
    expect([c.getStale("pipes/store?q=a"), c.getStale("connections/list"), c.getStale("memories/list")]).toEqual([undefined, [3], [4]]);
  });
});

describe("deep links", () => {
  function deps() {
    const seen = { toasts: [] as string[], windows: [] as unknown[], emitted: [] as [string, unknown][], logs: [] as string[],
      pending: null as unknown, users: [] as unknown[], installs: [] as unknown[] };
    const d: DeepLinkDeps = {
      toast: (t) => seen.toasts.push(`${t.title}|${t.description ?? ""}`),
      showWindow: async (w) => void seen.windows.push(w),
      emit: async (e, p) => void seen.emitted.push([e, p]),
      loadUser: async (...a) => void seen.users.push(a),
      setPendingNavigation: (p) => (seen.pending = p),
      setChangelog: () => {},
      askToInstallPipe: (r) => void seen.installs.push(r),
      log: (...a) => seen.logs.push(a.map(String).join(" ")),
    };
    return { d, seen };
  }

  it.each([
    ["", "API key cannot be empty"], ["sk_1234567890123456789", "Invalid API key format"], ["bw_sk_0123456789", "API key is too short"],
    ["bw_sk_0123456789abcdef", null],
  ])("api key %j: %j", (key, why) => {
    expect(validateApiKey(key)).toBe(why);
  });

  it("a frame link navigates; a letter among the digits is refused", async () => {
    const ok = deps();
    await handleDeepLink("brindlewood://frame/1234", ok.d);
    expect(ok.seen.pending).toEqual({ timestamp: "", frameId: "1234" });
    expect(ok.seen.windows).toEqual(["Main"]);
    expect(ok.seen.emitted).toEqual([["navigate-to-frame", "1234"]]);
    const bad = deps();
    await handleDeepLink("brindlewood://frame/12a4", bad.d);
    expect(bad.seen.toasts).toEqual(["无效的 Frame ID|Frame ID 必须是纯数字格式"]);
    expect(bad.seen.windows).toEqual([]);
  });

  it("a timeline link with a bad start_time is refused and the timeline not shown", async () => {
    const { d, seen } = deps();
    await handleDeepLink("brindlewood://timeline?start_time=yesterday", d);
    expect(seen.toasts[0]).toMatch(/^无效的时间戳/);
    expect(seen.windows).toEqual([]);
  });

  it("an ftp pipe URL names the protocol and opens no dialog", async () => {
    const { d, seen } = deps();
    await handleDeepLink("brindlewood://install-pipe?url=ftp://x.org/p", d);
    expect(seen.toasts).toEqual(["无效的 Pipe URL|不支持的 URL 协议: ftp:，仅支持 https:, http:"]);
    expect(seen.emitted).toEqual([]);
    expect(seen.installs).toEqual([]);
  });

  it("a pipe URL asks this window's user, and sends nothing to the other windows", async () => {
    const { d, seen } = deps();
    await handleDeepLink("brindlewood://install-pipe?url=https://x.org/p.md&name=digest", d);
    expect(seen.installs).toEqual([{ url: "https://x.org/p.md", name: "digest" }]);
    expect(seen.emitted).toEqual([]);
  });

  it("a sign-in link that also says home signs in and shows home; its secrets never reach a log", async () => {
    const { d, seen } = deps();
    const url = "brindlewood://home?api_key=bw_sk_0123456789abcdef&token=tok123";
    await handleDeepLink(url, d);
    expect(seen.users).toEqual([["tok123", false, "bw_sk_0123456789abcdef"]]);
    expect(seen.windows).toEqual([{ Home: { page: null } }, { Home: { page: null } }]);
    expect(redactDeepLink(url)).toBe("brindlewood://home?api_key=[redacted]&token=[redacted]");
    expect(seen.logs.join("\n")).not.toContain("tok123");
  });
});
