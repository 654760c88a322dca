import { engineFetch, reply } from "../../scripts/engine-contract.mjs";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { TemplatePipe } from "../lib/pipes";
import { durationText, isChatSelectionKey, pipeFan, pipeInitials, quickTags, selectionContext, selectionPrefill } from "./selection-actions";
import { useSelectionStore } from "./selection-store";
import type { StreamedFrame } from "./types";

const pipe = (name: string): TemplatePipe => ({ name, title: name, description: "", icon: "🧪", featured: false, prompt: `run ${name}` });

describe("popover arithmetic", () => {
  it("quick tags skip the selection's own tags and stop at 8", () => {
    const used = ["focus", "meeting", "email", "code", "review", "calls", "docs", "admin"];
    expect(quickTags(used, ["meeting", "code"])).toEqual(["focus", "email", "review", "calls", "docs", "admin", "deep work", "break"]);
    expect(quickTags([], ["break"])).toEqual(["deep work", "meeting", "admin"]);
    const many = Array.from({ length: 12 }, (_, i) => `t${i}`);
    expect(quickTags(many, [])).toHaveLength(8);
  });

  it.each([
    [0, "0m"], [29_000, "0m"], [45 * 60_000, "45m"], [59.6 * 60_000, "1h 0m"], [65 * 60_000 + 20_000, "1h 5m"], [125 * 60_000, "2h 5m"],
  ])("a span of %d ms reads %s", (ms, text) => expect(durationText(ms)).toBe(text));

  it.each([
    ["meeting-summary", "MS"], ["daily_digest report", "DD"], ["obsidian", "OB"], ["x", "X"],
  ])("pipe %s without an icon shows %s", (name, initials) => expect(pipeInitials(name)).toBe(initials));

  it("the fan spreads up to six pipes over the arc and puts the rest behind a seventh button", () => {
    expect(pipeFan([pipe("a")]).map((b) => b.angle)).toEqual([-90]);
    expect(pipeFan([pipe("a"), pipe("b"), pipe("c")]).map((b) => b.angle)).toEqual([-160, -90, -20]);
    const eight = pipeFan(Array.from({ length: 8 }, (_, i) => pipe(`p${i}`)));
    expect(eight).toHaveLength(7);
    expect(eight[6]).toMatchObject({ pipe: null, more: 2, angle: -20 });
    // Straight up is 60 px above the button.
    const up = pipeFan([pipe("a")])[0];
    expect(up.x).toBeCloseTo(0);
    expect(up.y).toBeCloseTo(-60);
  });

  it.each([
    [{ key: "l", code: "KeyL", altKey: true, ctrlKey: false, metaKey: false }, false, true],
    [{ key: "¬", code: "KeyL", altKey: true, ctrlKey: false, metaKey: false }, false, true],
    [{ key: "l", code: "KeyL", altKey: false, ctrlKey: true, metaKey: false }, false, false],
    [{ key: "L", code: "KeyL", altKey: true, ctrlKey: false, metaKey: false, shiftKey: true }, false, false],
    [{ key: "l", code: "KeyL", altKey: true, ctrlKey: false, metaKey: false }, true, false],
    [{ key: "l", code: "KeyL", altKey: false, ctrlKey: true, metaKey: true }, true, true],
    [{ key: "k", code: "KeyK", altKey: true, ctrlKey: false, metaKey: false }, false, false],
  ])("key %o on mac=%s sends the selection: %s", (e, isMac, expected) => expect(isChatSelectionKey(e, isMac)).toBe(expected));
});

describe("selection context for the chat", () => {
  const at = (iso: string, app: string, ocr = "", said = ""): StreamedFrame => ({
    timestamp: iso,
    devices: [{ device_id: "m", frame_id: iso, metadata: { app_name: app, ocr_text: ocr },
      audio: said ? [{ audio_chunk_id: 1, transcription: said, device_name: "mic", is_input: true, audio_file_path: "", duration_secs: 2 }] : [] }],
  });
  const range = { start: new Date("2026-03-04T10:00:00Z"), end: new Date("2026-03-04T10:05:00Z"), frameIds: [] };
  const when = (d: Date) => d.toISOString().slice(11, 16);

  it("frames without text give only the time range and the apps", () => {
    const frames = [at("2026-03-04T10:04:00Z", "Code"), at("2026-03-04T10:01:00Z", "Mail"), at("2026-03-04T10:00:30Z", "Code"),
      at("2026-03-04T11:00:00Z", "Outside")];
    expect(selectionContext(frames, range, when)).toBe("Time range: 10:00 - 10:05\n\nApps: Code, Mail");
  });

  it("text samples come from the first three frames in the range, each cut to 200 characters", () => {
    const long = "x".repeat(250);
    const frames = [at("2026-03-04T09:00:00Z", "Before", "not in range"), at("2026-03-04T10:04:00Z", "Code", long, "hello there"),
      at("2026-03-04T10:03:00Z", "Code", " "), at("2026-03-04T10:02:00Z", "Code", "third"), at("2026-03-04T10:01:00Z", "Code", "fourth")];
    expect(selectionContext(frames, range, when)).toBe(
      `Time range: 10:00 - 10:05\n\nApps: Code\n\nScreen text samples:\n${"x".repeat(200)}\n---\nthird\n\nAudio transcriptions:\nhello there`);
  });

  it("a pipe's prompt is sent at once; without one the user completes the sentence", () => {
    const frames = [at("2026-03-04T10:04:00Z", "Code")];
    expect(selectionPrefill(frames, range, pipe("digest"), when)).toEqual({ context: expect.any(String), prompt: "run digest", autoSend: true });
    expect(selectionPrefill(frames, range, null, when)).toEqual({ context: expect.any(String),
      prompt: "Based on my activity from 10:00 to 10:05, ", source: "timeline" });
  });
});

describe("frame tags", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
    useSelectionStore.setState({ tags: {} });
  });

  it("tagging 45 frames goes out in groups of 20, 20 and 5, and only the failed frames that lacked it lose the tag", async () => {
    const ids = Array.from({ length: 45 }, (_, i) => String(i + 1));
    // For each request, how many earlier ones had settled when it started: a group starts only
    // once the whole group before it settled.
    let settled = 0;
    const settledAtStart: number[] = [];
    const bodies: unknown[] = [];
    const answer = engineFetch(async (_method: string, path: string) => {
      const id = path.split("/").pop()!;
      return id === "21" || id === "44" ? reply(500, { error: "database is locked" }) : { success: true };
    });
    vi.stubGlobal("fetch", vi.fn(async (url: string, init: RequestInit) => {
      bodies.push([init.method, JSON.parse(String(init.body))]);
      settledAtStart.push(settled);
      const id = url.split("/").pop()!;
      await new Promise((r) => setTimeout(r, 1));
      settled++;
      if (id === "3") throw new Error("connection refused");
      return answer(url, init);
    }));
    useSelectionStore.setState({ tags: { "5": ["meeting"], "44": ["focus"] } });
    const done = useSelectionStore.getState().tagFrames(ids, "focus");
    // Optimistic: every frame carries the tag before any answer.
    expect(useSelectionStore.getState().getTagsForFrame("44")).toEqual(["focus"]);
    expect(await done).toBe(3);
    const groups = new Map<number, number>();
    for (const n of settledAtStart) groups.set(n, (groups.get(n) ?? 0) + 1);
    expect([...groups.entries()]).toEqual([[0, 20], [20, 20], [40, 5]]);
    expect(new Set(bodies.map((b) => JSON.stringify(b)))).toEqual(new Set([JSON.stringify(["POST", { tags: ["focus"] }])]));
    const s = useSelectionStore.getState();
    for (const id of ["3", "21"]) expect(s.getTagsForFrame(id)).toEqual([]);
    expect(s.getTagsForFrame("44")).toEqual(["focus"]); // it had the tag before: a failure keeps it
    expect(s.getTagsForFrame("5")).toEqual(["meeting", "focus"]);
    expect(ids.filter((id) => s.getTagsForFrame(id).includes("focus"))).toHaveLength(43);
  });

  it("a failed removal gives the frame its previous tags back", async () => {
    vi.stubGlobal("fetch", vi.fn(engineFetch(async (_method: string, path: string) =>
      (path.endsWith("/2") ? reply(500, { error: "database is locked" }) : { success: true }))));
    useSelectionStore.setState({ tags: { "1": ["a", "b"], "2": ["b", "c"] } });
    await useSelectionStore.getState().removeTagFromFrames(["1", "2"], "b");
    expect(useSelectionStore.getState().tags).toEqual({ "1": ["a"], "2": ["b", "c"] });
  });

  it("loading asks for numeric ids only and keeps known tags where the answer has none", async () => {
    const fetch = vi.fn(engineFetch(async () => ({ tags: { "7": ["x"], "8": [] } })));
    vi.stubGlobal("fetch", fetch);
    useSelectionStore.setState({ tags: { "8": ["kept"] } });
    await useSelectionStore.getState().loadTagsForFrames(["7", "8", "abc", ""]);
    expect(JSON.parse(String((fetch.mock.calls[0] as unknown as [string, RequestInit])[1].body))).toEqual({ frame_ids: [7, 8] });
    expect(useSelectionStore.getState().tags).toEqual({ "7": ["x"], "8": ["kept"] });
  });
});
