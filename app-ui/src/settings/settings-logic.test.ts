import { describe, expect, it } from "vitest";
import { addVocabulary, effectiveEngine, importTerms, modelStatusFromHealth, splitTerms, VOCAB_LIMIT, type VocabEntry } from "./audio-logic";
import { applyFilterChange, overMatchingUrls } from "./filter-logic";
import { normaliseChange, PORT_SETTLE_MS, portTyping, readPort, reconcileDevices, restartEngine, toggleMonitor, validateRecording } from "./recording-change";
import recorded from "../../../app/contract/recorded_shortcuts.json";
import { combinationOf, conflictOf, saveShortcut, type ShortcutDeps } from "./shortcut-logic";

describe("recording validation", () => {
  const base = { port: 3030, dataDir: "default" };
  it.each([
    [{ port: 1023 }, { port: "Port must be at least 1024" }],
    [{ port: 65536 }, { port: "Port cannot exceed 65535" }],
    [{ port: 0 }, { port: "Port must be at least 1024" }],
    [{ port: 1024 }, {}],
    [{ port: 65535 }, {}],
    [{ dataDir: "   " }, { dataDir: "Data directory is required" }],
    [{ deepgramApiKey: "short" }, { deepgramApiKey: "API key seems too short" }],
    [{ deepgramApiKey: "" }, {}],
  ])("%j gives %j", (change, errors) => {
    expect(validateRecording({ ...base, ...normaliseChange(change) })).toEqual(errors);
  });

  it("normalises each key", () => {
    expect(normaliseChange({ port: "-5", fps: 500, ignoredUrls: ["a", "", 3], dataDir: " /x " }))
      .toEqual({ port: 0, fps: 60, ignoredUrls: ["a"], dataDir: "/x" });
  });
});

describe("the port field saves only a valid port, once typed", () => {
  // A fake clock: keys 60 ms apart, then whatever the field does after them.
  const field = () => {
    let now = 0;
    const timers: { at: number; run(): void; live: boolean }[] = [];
    const log: string[] = [];
    const typing = portTyping({
      save: (port) => log.push(`save ${port}`),
      showError: (e) => e && log.push(`error ${e}`),
      schedule: (run, ms) => {
        const timer = { at: now + ms, run, live: true };
        timers.push(timer);
        return () => void (timer.live = false);
      },
    });
    const wait = (ms: number) => {
      now += ms;
      for (const t of timers) if (t.live && t.at <= now) (t.live = false, t.run());
    };
    const typeEach = (texts: string[]) => texts.forEach((t) => (typing.type(t), wait(60)));
    return { typing, log, wait, typeEach };
  };

  it.each([
    ["3940 typed after clearing", ["", "3", "39", "394", "3940"], ["save 3940"]],
    ["a port left at 30", ["3", "30"], ["error Port must be at least 1024"]],
    ["a port over the range", ["7", "70", "700", "7000", "70000"], ["error Port cannot exceed 65535"]],
    ["an emptied field", ["303", "30", "3", ""], ["error Enter a port from 1024 to 65535"]],
    ["a number with a point", ["5000", "5000."], ["error Port must be a whole number"]],
  ])("%s", (_n, keys, outcome) => {
    const f = field();
    f.typeEach(keys);
    expect(f.log).toEqual([]);  // nothing while the keys come
    f.wait(PORT_SETTLE_MS);
    expect(f.log).toEqual(outcome);
  });

  it("leaving the field saves at once, and only once", () => {
    const f = field();
    f.typeEach(["4", "40", "404", "4040"]);
    f.typing.finish();
    f.wait(PORT_SETTLE_MS);
    f.typing.finish();
    expect(f.log).toEqual(["save 4040"]);
  });

  it.each([["1024", 1024], [" 65535 ", 65535], ["1023", null], ["3e3", null], ["-3030", null]])("reads %j as %j", (text, port) => {
    const read = readPort(text);
    expect("port" in read ? read.port : null).toBe(port);
  });
});

describe("engine restart", () => {
  const run = (stop: string | null, spawn: string | null) => {
    const calls: string[] = [];
    return restartEngine(true, {
      stop: async () => (calls.push("stop"), stop ? { status: "error", error: stop } : { status: "ok", data: null }),
      spawn: async () => (calls.push("spawn"), spawn ? { status: "error", error: spawn } : { status: "ok", data: null }),
      sleep: async (ms) => void calls.push(`sleep ${ms}`),
      analytics: () => void calls.push("analytics"),
    }).then((outcome) => ({ outcome, calls }));
  };

  it("stops, waits, starts and waits", async () => {
    expect(await run(null, null)).toEqual({ outcome: { ok: true }, calls: ["analytics", "stop", "sleep 1000", "spawn", "sleep 2000"] });
  });

  it("a start the shell refuses is a failure with its reason, not a success", async () => {
    expect((await run(null, "port 80 is taken")).outcome).toEqual({ ok: false, error: "port 80 is taken" });
    expect((await run("not running", null)).calls).not.toContain("spawn");
  });
});

describe("monitors and devices", () => {
  const monitors = [
    { id: 1, stableId: "DP-1_1920x1080_0", name: "DP-1", width: 1920, height: 1080, isDefault: false },
    { id: 2, stableId: "HDMI-1_2560x1440_1920", name: "HDMI-1", width: 2560, height: 1440, isDefault: true },
  ];
  const devices = [{ name: "Mic (input)", isDefault: true }, { name: "Speakers (output)", isDefault: false }];

  it("stored monitors resolve by stable id, old numeric id, or a moved monitor's stem; gone devices drop", () => {
    expect(reconcileDevices(["2", "DP-1_1920x1080_99"], ["Speakers (output)", "USB (input)"], monitors, devices))
      .toEqual({ monitorIds: ["HDMI-1_2560x1440_1920", "DP-1_1920x1080_0"], audioDevices: ["Speakers (output)"] });
  });

  it("nothing left falls back to the default monitor and default devices; no monitor at all throws", () => {
    expect(reconcileDevices(["gone_1_2"], ["default"], monitors, devices))
      .toEqual({ monitorIds: ["HDMI-1_2560x1440_1920"], audioDevices: ["Mic (input)"] });
    expect(() => reconcileDevices([], [], [], devices)).toThrow();
  });

  it.each([
    [["default"], "a", ["a"]], [["a"], "default", ["default"]], [["default"], "default", []], [["a", "b"], "a", ["b"]],
  ])("monitor picker %j pressing %s gives %j", (current, value, next) => {
    expect(toggleMonitor(current, value)).toEqual(next);
  });
});

describe("shortcuts", () => {
  // The recorder against the table the shell's own test registers under X11: every key class
  // names its key as the shell parses it, and what the shell cannot register is refused.
  const key = (e: { code: string; ctrl: boolean; alt: boolean; shift: boolean; meta: boolean }) =>
    ({ code: e.code, ctrlKey: e.ctrl, altKey: e.alt, shiftKey: e.shift, metaKey: e.meta });
  it.each(recorded.recorded)("a $class press records $combination", (e) => {
    expect(combinationOf(key(e))).toEqual({ combination: e.combination });
  });
  it.each(recorded.refused)("a $class press is refused", (e) => {
    expect(combinationOf(key(e))).toHaveProperty("refused");
  });
  it("keeps recording while only modifiers are held", () => {
    expect(combinationOf(key({ code: "ControlLeft", ctrl: true, alt: false, shift: false, meta: false }))).toBeNull();
    expect(combinationOf(key({ code: "MetaLeft", ctrl: false, alt: false, shift: false, meta: true }))).toBeNull();
  });

  const settings = { showGlimmerboxShortcut: "Super+Alt+S", startRecordingShortcut: "Ctrl+R", stopRecordingShortcut: "",
    disabledShortcuts: ["startRecordingShortcut"] };
  it.each([
    ["searchShortcut", "super+alt+s", "showGlimmerboxShortcut"],
    ["searchShortcut", "Alt+Super+S", "showGlimmerboxShortcut"], // the recorder's order of the same keys
    ["searchShortcut", "Cmd+Option+s", "showGlimmerboxShortcut"],
    ["searchShortcut", "Alt+S", null],
    ["showGlimmerboxShortcut", "Super+Alt+S", null], // its own row
    ["searchShortcut", "Ctrl+R", null], // switched off
    ["searchShortcut", "", null],
  ])("%s taking %j conflicts with %j", (key, combo, other) => {
    expect(conflictOf(settings, key, combo)).toBe(other);
  });

  function deps(registerError: string | null) {
    let s: Record<string, unknown> = { ...settings };
    const toasts: string[] = [];
    const registered: unknown[][] = [];
    const d: ShortcutDeps = {
      settings: () => s,
      update: async (p) => void (s = { ...s, ...p }),
      register: async (args) => {
        registered.push(args);
        return registerError ? { status: "error", error: registerError } : { status: "ok" };
      },
      toast: (title, description) => void toasts.push(`${title}: ${description}`),
      showReminder: async () => undefined,
    };
    return { d, toasts, registered, current: () => s };
  }

  it("a taken combination is refused with the message and nothing is stored or registered", async () => {
    const { d, toasts, registered, current } = deps(null);
    expect(await saveShortcut("searchShortcut", "Super+Alt+S", d)).toBe("conflict");
    expect(toasts).toEqual(['shortcut conflict: this shortcut is already used by "show glimmerbox shortcut". choose a different combination.']);
    expect(current().searchShortcut).toBeUndefined();
    expect(registered).toEqual([]);
  });

  it("the shell registers the record with the new combination before it is stored", async () => {
    const { d, registered, current } = deps(null);
    expect(await saveShortcut("startRecordingShortcut", "Ctrl+Shift+R", d)).toBe("saved");
    expect(registered).toEqual([["Super+Alt+S", "Ctrl+Shift+R", "", "", "", {}, "", "", []]]);
    expect(current().startRecordingShortcut).toBe("Ctrl+Shift+R");
    expect(current().disabledShortcuts).toEqual([]);
  });

  it("a combination the shell refuses is never stored and says why", async () => {
    const { d, toasts, current } = deps("already grabbed");
    expect(await saveShortcut("startRecordingShortcut", "Ctrl+Shift+R", d)).toBe("refused");
    expect(current().startRecordingShortcut).toBe("Ctrl+R");
    expect(current().disabledShortcuts).toEqual(["startRecordingShortcut"]);
    expect(toasts.at(-1)).toContain("already grabbed");
  });
});

describe("privacy filters", () => {
  it.each([
    // added to one app list, taken out of the other (case-insensitively)
    [{ ignoredWindows: [], includedWindows: ["Slack"] }, "ignoredWindows", ["slack"], { ignoredWindows: ["slack"], includedWindows: [] }],
    [{ ignoredWindows: ["A"] }, "ignoredWindows", ["A", "a"], null], // a case variant is no new entry
    [{ ignoredWindows: ["A", "B"] }, "ignoredWindows", ["B"], { ignoredWindows: ["B"] }],
    [{ ignoredUrls: ["bank.com"], ignoredWindows: ["x"] }, "ignoredUrls", ["bank.com", "x"], { ignoredUrls: ["bank.com", "x"] }],
    [{}, "includedWindows", [], null],
  ] as const)("%j %s -> %j gives %j", (settings, key, next, out) => {
    expect(applyFilterChange(settings as Record<string, unknown>, key, [...next])).toEqual(out);
  });

  it.each([[["bank"], true], [["a.co"], true], [["chase.com"], false], [[], false]])("%j over-matches: %s", (p, warn) => {
    expect(overMatchingUrls(p)).toBe(warn);
  });
});

describe("vocabulary", () => {
  it.each([
    ["a\nb, c", ["a", "b, c"]], ["a, b;c", ["a", "b;c"]], ["a;b", ["a", "b"]], ["a\tb", ["a", "b"]], [" one ", ["one"]], [" \n\n", []],
  ])("%j splits into %j", (text, terms) => {
    expect(splitTerms(text)).toEqual(terms);
  });

  it("an import skips words already there, in any case, and stops at the limit", () => {
    const list: VocabEntry[] = Array.from({ length: VOCAB_LIMIT - 1 }, (_, i) => ({ word: `w${i}` }));
    const r = importTerms(list, ["W1", "new", "NEW", "later"]);
    expect(r.added).toBe(1);
    expect(r.skipped).toBe(1);
    expect(r.list.at(-1)).toEqual({ word: "new" });
    expect(addVocabulary(r.list, "x", "")).toEqual({ full: true });
  });

  it("one word keeps its replacement under the engine's key; a blank adds nothing", () => {
    expect(addVocabulary([], " Glim ", " glimmer ")).toEqual({ list: [{ word: "Glim", replace_with: "glimmer" }], added: 1, skipped: 0, bulk: false });
    expect(addVocabulary([], "  ", "x")).toBeNull();
  });
});

describe("speech model status from /health", () => {
  it.each([
    [{ audio_pipeline: { transcription_engine_status: "ready" } }, { state: "ready", detail: "", percent: null, missing: null }],
    [{ audio_pipeline: { transcription_engine_status: "downloading ggml-base.bin 42.5%" } },
      { state: "downloading", detail: "ggml-base.bin 42.5%", percent: 42.5, missing: null }],
    [{ audio_pipeline: { transcription_engine_status: "failed: checksum mismatch", speech_models_missing: "segmentation: timeout" } },
      { state: "failed", detail: "checksum mismatch", percent: null, missing: "segmentation: timeout" }],
    [null, { state: "unknown", detail: "", percent: null, missing: null }],
  ])("%j reads as %j", (health, status) => {
    expect(modelStatusFromHealth(health)).toEqual(status);
  });
});

// The recording settings named "Glimmerbox Cloud" while the recorder, signed out, downloaded
// Whisper: the engine shown is the one that transcribes.
describe("the engine that transcribes", () => {
  it.each([
    ["glimmerbox-cloud", null, "whisper-large-v3-turbo-quantized", true],
    ["glimmerbox-cloud", { id: "u1", token: "" }, "whisper-large-v3-turbo-quantized", true],
    ["glimmerbox-cloud", { id: "u1", token: "t" }, "glimmerbox-cloud", false],
    ["whisper-tiny", null, "whisper-tiny", false],
  ])("%s for %j is %s", (chosen, user, id, fallback) => {
    expect(effectiveEngine(chosen, user)).toEqual({ id, fallback });
  });
});
