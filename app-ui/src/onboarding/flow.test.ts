import { describe, expect, it, vi } from "vitest";
import { logUploadBody, titledNote, nextStep, StepGate, progressTarget, progressTick, readinessFromHealth, resumeStep, showShortcutCaps, truncateLog } from "./flow";
import { createOnboardingStore } from "./onboarding-store";
import { checkFirstRunNotification, FIRST_RUN_DELAY_MS, scheduleFirstRunNotification, type FirstRunDeps } from "./first-run";
import { installationId, sendLogs, type LogUploadDeps } from "./log-upload";
import type { Commands } from "../lib/commands";

describe("resuming the flow", () => {
  it.each([
    ["usecases", false, "permissions"],
    ["intro", false, "login"],
    ["welcome", false, "login"],
    ["setup", false, "permissions"],
    ["engine", false, "engine"],
    ["shortcut", false, "shortcut"],
    ["somethingElse", false, null],
    ["toString", false, null],
    ["read", true, null],
    [null, false, null],
  ])("stored %s (completed %s) resumes at %s", (currentStep, isCompleted, expected) => {
    expect(resumeStep({ isCompleted, completedAt: null, currentStep })).toBe(expected);
  });

  it("steps only move forward and stop at the last", () => {
    expect(nextStep("login")).toBe("permissions");
    expect(nextStep("read")).toBe("shortcut");
    expect(nextStep("shortcut")).toBe("shortcut");
  });
});

describe("moving between steps", () => {
  it("a step moves on only from itself, once; a click on the step just left cannot swallow the next step's move", () => {
    const gate = new StepGate("login");
    expect(gate.request("login")).toBe("permissions");
    expect(gate.request("login")).toBeNull();
    gate.settle("permissions");
    // The sign-in skip clicked again before the page redrew the permissions step.
    expect(gate.request("login")).toBeNull();
    expect(gate.request("permissions")).toBe("engine");
    gate.settle("engine");
    expect(gate.request("read")).toBeNull();
    expect(gate.request("engine")).toBe("read");
  });
});

describe("show shortcut key caps", () => {
  it.each([
    ["super+shift+k", false, ["Super", "Shift", "K"]],
    ["cmd+alt+x", true, ["⌘", "⌥", "X"]],
    ["Control + Super + S", false, ["Ctrl", "Super", "S"]],
    ["cmd+s", false, ["Ctrl", "S"]],
    ["", true, ["⌃", "⌘", "S"]],
    [undefined, false, ["Ctrl", "Super", "S"]],
  ])("%s on mac=%s", (shortcut, mac, caps) => {
    expect(showShortcutCaps(shortcut, mac)).toEqual(caps);
  });
});

describe("engine step", () => {
  const none = { serverStarted: false, audioReady: false, visionReady: false };
  it("a disabled audio and working frames count as ready; flags are never cleared", () => {
    const r = readinessFromHealth(none, { audio_status: "disabled", frame_status: "ok" });
    expect(r).toEqual({ serverStarted: true, audioReady: true, visionReady: true });
    expect(readinessFromHealth(r, { audio_status: "stale", frame_status: "error" })).toEqual(r);
    expect(readinessFromHealth(none, { audio_status: "stale" })).toEqual({ serverStarted: true, audioReady: false, visionReady: false });
  });

  it("progress starts at 0.15, reaches 1 and snaps when close", () => {
    expect(progressTarget(none)).toBe(0.15);
    expect(progressTarget({ serverStarted: true, audioReady: true, visionReady: true })).toBeCloseTo(1);
    let shown = 0.15;
    for (let i = 0; i < 200 && shown !== 1; i++) shown = progressTick(shown, 1);
    expect(shown).toBe(1);
  });
});

describe("log upload", () => {
  it("a 60,000-character file keeps the marker and its last 51,200 characters", () => {
    const text = "a".repeat(8800) + "b".repeat(51200);
    expect(truncateLog(text)).toBe("... [truncated] ...\n" + "b".repeat(51200));
    expect(truncateLog("short")).toBe("short");
  });

  it("the body holds each file, the console and the titled note", () => {
    expect(logUploadBody([{ name: "a.log", content: "A" }, { name: "b.log", content: "B" }], "C", titledNote("T", "N")))
      .toBe("\n=== a.log ===\nA\n\n\n=== b.log ===\nB\n\n=== Browser Console Logs ===\nC\n\n=== T ===\nN");
  });

  function fakeDeps(storage: Map<string, string>, statusOf: (url: string) => number = () => 200) {
    const requests: { url: string; init: RequestInit }[] = [];
    const deps: LogUploadDeps = {
      storage: { getItem: (k) => storage.get(k) ?? null, setItem: (k, v) => void storage.set(k, v) },
      invoke: async (cmd) => {
        if (cmd === "get_log_files") return [{ name: "one.log", path: "/d/one.log" }, { name: "bad.log", path: "/d/bad.log" }];
        if (cmd === "get_media_file") throw "cannot read";
        return "linux";
      },
      fetch: (async (url: string, init: RequestInit) => {
        requests.push({ url, init });
        return new Response(JSON.stringify({ data: { signedUrl: "https://logs.example/put", path: "p/1" } }), { status: statusOf(url) });
      }) as typeof fetch,
      uuid: () => "11111111-2222-4333-8444-555555555555",
    };
    return { deps, requests };
  }

  it("without an account it sends type machine with one stored installation id, reused later", async () => {
    const storage = new Map<string, string>();
    const { deps, requests } = fakeDeps(storage);
    await sendLogs({ logServiceUrl: "https://logs.example" }, titledNote("T", "N"), "F", deps);
    await sendLogs({ logServiceUrl: "https://logs.example" }, titledNote("T", "N"), "F", { ...deps, uuid: () => "other" });
    const first = JSON.parse(String(requests[0].init.body));
    expect(first).toEqual({ identifier: "11111111-2222-4333-8444-555555555555", type: "machine" });
    expect(JSON.parse(String(requests[3].init.body)).identifier).toBe(first.identifier);
    expect(requests.map((r) => [r.init.method, r.url]).slice(0, 3)).toEqual([
      ["POST", "https://logs.example/api/logs"], ["PUT", "https://logs.example/put"], ["POST", "https://logs.example/api/logs/confirm"]]);
    expect(String(requests[1].init.body)).toContain("=== bad.log ===\n[Error reading file]");
    expect(JSON.parse(String(requests[2].init.body))).toMatchObject({ path: "p/1", type: "machine", feedback_text: "F", os: "linux" });
  });

  it.each([
    ["https://logs.example/api/logs", "the log service refused the upload (HTTP 403)", 1],
    ["https://logs.example/put", "the logs were not uploaded (HTTP 403)", 2],
    ["https://logs.example/api/logs/confirm", "the log service did not confirm the upload (HTTP 403)", 3],
  ])("a 403 from %s fails the upload, never reports it sent", async (refusing, message, made) => {
    const { deps, requests } = fakeDeps(new Map(), (url) => (url === refusing ? 403 : 200));
    await expect(sendLogs({ logServiceUrl: "https://logs.example" }, titledNote("T", "N"), "F", deps)).rejects.toThrow(message);
    expect(requests).toHaveLength(made);
  });

  it("an account id is the identifier; no configured service sends nothing", async () => {
    const { deps, requests } = fakeDeps(new Map());
    await sendLogs({ logServiceUrl: "https://logs.example/", user: { id: "u-7" } }, titledNote("T", "N"), "F", deps);
    expect(JSON.parse(String(requests[0].init.body))).toEqual({ identifier: "u-7", type: "user" });
    await expect(sendLogs({}, titledNote("T", "N"), "F", deps)).rejects.toThrow("no log service");
    await expect(sendLogs({ logServiceUrl: "http://logs.example" }, titledNote("T", "N"), "F", deps)).rejects.toThrow("no log service");
    expect(requests).toHaveLength(3);
    const noFiles = { ...deps, invoke: async (cmd: string) => (cmd === "get_log_files" ? [] : "linux") };
    const shape = { files: 5, cut: (t: string) => t, unreadable: () => "", requireFiles: true };
    expect(await sendLogs({ logServiceUrl: "https://logs.example" }, "", "F", noFiles, shape)).toBeNull();
    expect(requests).toHaveLength(3);
    expect(installationId({ getItem: () => "kept", setItem: () => undefined }, () => "new")).toBe("kept");
  });
});

describe("onboarding store", () => {
  const ok = (data: unknown) => async () => ({ status: "ok", data });
  const fail = (error: string) => async () => ({ status: "error", error });
  const make = (overrides: Record<string, unknown>) => createOnboardingStore(overrides as unknown as Commands);

  it("loads the record, and a failure keeps the defaults with its message", async () => {
    const store = make({ getOnboardingStatus: ok({ isCompleted: false, completedAt: null, currentStep: "read" }) });
    await store.getState().loadOnboardingStatus();
    expect(store.getState().onboardingData.currentStep).toBe("read");
    const broken = make({ getOnboardingStatus: fail("") });
    vi.spyOn(console, "error").mockImplementation(() => undefined);
    await broken.getState().loadOnboardingStatus();
    expect(broken.getState()).toMatchObject({ error: "Failed to load onboarding status", isLoading: false,
      onboardingData: { isCompleted: false, currentStep: null } });
  });

  it("completing marks the record and keeps the step; a failure is thrown on", async () => {
    const store = make({ getOnboardingStatus: ok({ isCompleted: false, completedAt: null, currentStep: "shortcut" }), completeOnboarding: ok(null) });
    await store.getState().loadOnboardingStatus();
    await store.getState().completeOnboarding();
    expect(store.getState().onboardingData).toMatchObject({ isCompleted: true, currentStep: "shortcut" });
    expect(Date.parse(store.getState().onboardingData.completedAt!)).not.toBeNaN();
    const broken = make({ completeOnboarding: fail("disk full") });
    await expect(broken.getState().completeOnboarding()).rejects.toThrow("disk full");
    expect(broken.getState()).toMatchObject({ error: "disk full", isLoading: false, onboardingData: { isCompleted: false } });
  });
});

describe("first-run notification", () => {
  function deps(start: Record<string, unknown>, now: number, show = vi.fn(async () => null)) {
    const store = new Map(Object.entries(start));
    const timers: { fn: () => void; ms: number }[] = [];
    const d: FirstRunDeps = {
      get: async (k) => store.get(k), set: async (k, v) => void store.set(k, v), now: () => now,
      setTimer: (fn, ms) => void timers.push({ fn, ms }), show, log: () => undefined,
    };
    return { d, store, timers, show };
  }

  it("is scheduled once, even when onboarding finishes twice", async () => {
    const { d, store } = deps({}, 1000);
    await scheduleFirstRunNotification(d);
    store.set("firstRunNotificationTime", 1000);
    await scheduleFirstRunNotification({ ...d, now: () => 99999 });
    expect(store.get("firstRunNotificationTime")).toBe(1000);
  });

  it("three hours later it is shown at once, with the panel payload, and marked sent", async () => {
    const { d, store, show } = deps({ firstRunNotificationTime: 0 }, 3 * 3600_000);
    await checkFirstRunNotification(d);
    expect(show).toHaveBeenCalledTimes(1);
    expect(JSON.parse(show.mock.calls[0][0] as unknown as string)).toMatchObject({ id: "first-run-2h", autoDismissMs: 20000 });
    expect(store.get("firstRunNotificationSent")).toBe(true);
    await checkFirstRunNotification(d);
    expect(show).toHaveBeenCalledTimes(1);
  });

  it("after 30 minutes it waits the remaining 90; a failed show is tried again at the next start", async () => {
    const failing = vi.fn(async () => Promise.reject("no monitor"));
    const { d, store, timers } = deps({ firstRunNotificationTime: 0 }, 30 * 60_000, failing);
    await checkFirstRunNotification(d);
    expect(timers.map((t) => t.ms)).toEqual([FIRST_RUN_DELAY_MS - 30 * 60_000]);
    timers[0].fn();
    await vi.waitFor(() => expect(failing).toHaveBeenCalledTimes(1));
    expect(store.has("firstRunNotificationSent")).toBe(false);
    const never = deps({}, 0);
    await checkFirstRunNotification(never.d);
    expect(never.show).not.toHaveBeenCalled();
    expect(never.timers).toEqual([]);
  });
});
