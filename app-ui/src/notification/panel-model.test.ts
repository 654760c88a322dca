import { describe, expect, it, vi } from "vitest";
import { displayTexts, parsePayload, remainingPercent, restartRecording, type RestartDeps } from "./panel-model";
import { parseMarkdown } from "./markdown";
import { formatShortcut, labelsFromSettings, withDefaults } from "../shortcut-reminder/labels";
import { audioTargets } from "../shortcut-reminder/meters";
import { canResume, resumeRecording, rowState } from "../permission-recovery/recovery";

describe("notification payloads", () => {
  it("reads the shell's JSON text and drops malformed actions; non-JSON fails", () => {
    const n = parsePayload(JSON.stringify({ id: "a", type: "x", title: "T", body: "B", actions: [{ label: "go", action: "open_chat" }, 7, { label: "no action" }] }));
    expect(n.actions).toEqual([{ label: "go", action: "open_chat", primary: false }]);
    expect(n.autoDismissMs).toBeUndefined();
    expect(parsePayload({ id: "b", type: "x", title: "", body: "", actions: [], autoDismissMs: 5000 }).autoDismissMs).toBe(5000);
    expect(() => parsePayload("{not json")).toThrow();
    expect(() => parsePayload("42")).toThrow();
  });

  it.each([
    ["capture_stall", "Audio recording stopped", "captureStallAudioTitle", "captureStallAudioBody", { restart_recording: "captureStallAction" }],
    ["capture_stall", "screen recording stopped", "captureStallScreenTitle", "captureStallScreenBody", { restart_recording: "captureStallAction" }],
    // No sound server: said as that, with the way to the settings, not a restart that cannot help.
    ["no_sound_server", "no sound server", "noSoundServerTitle", "noSoundServerBody", { open_recording_settings: "noSoundServerAction" }],
    ["pipe-suggestion", "whatever", "pipeSuggestionTitle", "pipeSuggestionBody", { open_pipe_suggestions: "pipeSuggestionAction" }],
  ])("%s titled %s shows the built-in texts", (type, title, titleKey, bodyKey, labels) => {
    const texts = displayTexts(parsePayload({ id: "i", type, title, body: "sent body", actions: [] }));
    expect(texts).toEqual({ title: { key: titleKey }, body: { key: bodyKey }, labels });
  });

  it("any other kind shows what was sent", () => {
    expect(displayTexts(parsePayload({ id: "i", type: "pipe", title: "T", body: "B", actions: [] })))
      .toEqual({ title: { text: "T" }, body: { text: "B" }, labels: {} });
  });

  it("the countdown runs from 100 to 0 over the display time", () => {
    expect(remainingPercent(0, 5000)).toBe(100);
    expect(remainingPercent(2500, 5000)).toBe(50);
    expect(remainingPercent(6000, 5000)).toBe(0);
  });
});

describe("restart after a stalled capture", () => {
  const deps = (healthAnswers: boolean[], over: Partial<RestartDeps> = {}) => {
    const calls: string[] = [];
    let attempt = 0;
    const d: RestartDeps = {
      stop: async () => void calls.push("stop"),
      spawn: async () => void calls.push("spawn"),
      healthy: async () => {
        calls.push("health");
        return healthAnswers[attempt++] ?? false;
      },
      sleep: async (ms) => void calls.push(`sleep ${ms}`),
      ...over,
    };
    return { d, calls };
  };

  it("succeeds at the third health attempt, after stop, 2 s and start", async () => {
    const { d, calls } = deps([false, false, true]);
    expect(await restartRecording(d)).toEqual({ ok: true });
    expect(calls).toEqual(["stop", "sleep 2000", "spawn", "sleep 1000", "health", "sleep 1000", "health", "sleep 1000", "health"]);
  });

  it("gives up after 15 attempts with no error text of its own; a failing stop is ignored", async () => {
    const { d, calls } = deps([], { stop: async () => Promise.reject("not running") });
    expect(await restartRecording(d)).toEqual({ ok: false, error: null });
    expect(calls.filter((c) => c === "health")).toHaveLength(15);
  });

  it("a failing start ends with its message; a throwing health check counts as an attempt", async () => {
    const { d } = deps([], { spawn: async () => Promise.reject(new Error("port taken")) });
    expect(await restartRecording(d)).toEqual({ ok: false, error: "port taken" });
    const throwing = deps([], { healthy: vi.fn(async () => Promise.reject(new Error("refused"))) });
    expect(await restartRecording(throwing.d)).toEqual({ ok: false, error: null });
    expect(throwing.d.healthy).toHaveBeenCalledTimes(15);
  });
});

describe("notification Markdown", () => {
  it("keeps paragraphs, lists, bold, code and safe links, and never a script link", () => {
    expect(parseMarkdown("**done**: `3` frames\nmore\n\n- [site](https://x.test)\n- [bad](javascript:alert)\n1. one")).toEqual([
      { kind: "paragraph", children: [{ kind: "bold", children: [{ kind: "text", text: "done" }] }, { kind: "text", text: ": " },
        { kind: "code", text: "3" }, { kind: "text", text: " frames more" }] },
      { kind: "list", ordered: false, items: [[{ kind: "link", href: "https://x.test", children: [{ kind: "text", text: "site" }] }],
        [{ kind: "text", text: "bad" }]] },
      { kind: "list", ordered: true, items: [[{ kind: "text", text: "one" }]] },
    ]);
    expect(parseMarkdown("<img src=x onerror=alert(1)>")).toEqual([
      { kind: "paragraph", children: [{ kind: "text", text: "<img src=x onerror=alert(1)>" }] }]);
  });
});

describe("shortcut reminder labels", () => {
  it.each([
    ["Super+Shift+T", false, "Super+Shift+T"],
    ["Super+Shift+T", true, "⌘⇧T"],
    ["meta+k", true, "METAK"],
    ["meta+k", false, "Super+K"],
    ["Control+Option+s", true, "⌃⌥S"],
  ])("%s on mac=%s reads %s", (s, mac, out) => expect(formatShortcut(s, mac)).toBe(out));

  it("a store without shortcut keys shows the defaults; empty values keep the label", () => {
    const empty = { timeline: null, chat: null, search: null };
    expect(withDefaults(labelsFromSettings(empty, {}, false), false)).toEqual({ timeline: "Alt+S", chat: "Alt+L", search: "Alt+K" });
    expect(withDefaults(labelsFromSettings(empty, null, true), true)).toEqual({ timeline: "⌘⌃S", chat: "⌘⌃L", search: "⌘⌃K" });
    const set = labelsFromSettings(empty, { showChatShortcut: "alt+c" }, false);
    expect(labelsFromSettings(set, { showChatShortcut: "" }, false).chat).toBe("Alt+C");
  });

  it("audio bars are flat when idle and follow speech when active", () => {
    expect(audioTargets(false, 0.9)).toEqual(Array(8).fill(1));
    expect(audioTargets(true, 0.5)[1]).toBe(5);
  });
});

describe("permission recovery", () => {
  it.each([
    [undefined, "checking"], ["granted", "granted"], ["notNeeded", "granted"], ["denied", "denied"], ["empty", "denied"],
  ])("status %s is a %s row", (status, state) => expect(rowState(status)).toBe(state));

  it("screen and microphone decide; accessibility never holds recording back", () => {
    expect(canResume(null)).toBe(false);
    expect(canResume({ screenRecording: "notNeeded", microphone: "notNeeded", accessibility: "notNeeded" })).toBe(true);
    expect(canResume({ screenRecording: "granted", microphone: "granted", accessibility: "denied" })).toBe(true);
    expect(canResume({ screenRecording: "granted", microphone: "denied", accessibility: "granted" })).toBe(false);
  });

  it("the restart runs stop, start, close in turn; a throw still closes the window", async () => {
    const calls: string[] = [];
    await resumeRecording({ stop: async () => calls.push("stop"), spawn: async () => calls.push("spawn"), close: async () => calls.push("close") });
    expect(calls).toEqual(["stop", "spawn", "close"]);
    calls.length = 0;
    await resumeRecording({ stop: async () => calls.push("stop"), spawn: async () => { throw new Error("x"); }, close: async () => calls.push("close") });
    expect(calls).toEqual(["stop", "close"]);
  });
});
