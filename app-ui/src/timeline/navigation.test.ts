import { describe, expect, it } from "vitest";
import { ALL_FILTERS, findNextDevice, matchingIndices, snapToDevice, snapToFiltered } from "./filters";
import { applyStep, chunkEntriesAhead, clampZoom, easeZoom, indexForMoment, jumpWaits, nextAppIndex, parseFrameIdText, wheelStep, wheelZoom } from "./navigation";
import { probeRange } from "./probes";
import type { StreamedFrame } from "./types";

const f = (minute: number, devices: string[], app = "Code"): StreamedFrame => ({
  timestamp: new Date(Date.UTC(2026, 2, 4, 10, minute)).toISOString(),
  devices: devices.map((d, i) => ({ device_id: d, frame_id: minute * 10 + i, metadata: { app_name: app }, audio: [] })),
});

describe("wheel", () => {
  it.each([
    [50, 1, -1], [50, 0.25, -4], [100, 1, -3], [-50, 1, 1], [-100, 1, 3], [10, 1, -1], [0, 1, 0],
  ])("deltaY %d at zoom %d moves %d frames (negative: newer)", (delta, zoom, step) => {
    expect(wheelStep(delta, zoom)).toBe(step);
  });

  it("steps within the matching frames when a filter is active, clamped at both ends", () => {
    expect(applyStep(5, 1, 10, [1, 4, 8])).toBe(8);
    expect(applyStep(5, 5, 10, [1, 4, 8])).toBe(8);
    expect(applyStep(0, -3, 10, null)).toBe(0);
    expect(applyStep(8, 3, 10, null)).toBe(9);
  });

  it("zoom by wheel and buttons stays within [0.25, 4], and the shown zoom eases and snaps", () => {
    expect(wheelZoom(1, -100)).toBeCloseTo(1.8);
    expect(wheelZoom(4, -100)).toBe(4);
    expect(clampZoom(0.1)).toBe(0.25);
    expect(easeZoom(1, 2)).toBeCloseTo(1.15);
    expect(easeZoom(1.995, 2)).toBe(2);
  });
});

describe("device filter", () => {
  // Index 0 is the newest; frames 1 and 3 lack monitor_2.
  const frames = [f(9, ["monitor_1", "monitor_2"]), f(8, ["monitor_1"]), f(7, ["monitor_2"]), f(6, ["monitor_1"]), f(5, ["monitor_2"])];
  const on = { ...ALL_FILTERS, selectedDeviceId: "monitor_2" };

  it("with two monitors, navigation skips frames without the chosen one", () => {
    const m = matchingIndices(frames, on);
    expect(m).toEqual([0, 2, 4]);
    expect(findNextDevice(frames, on, m, 0, 1)).toBe(2);
    expect(findNextDevice(frames, on, m, 2, -1)).toBe(0);
    expect(findNextDevice(frames, on, m, 4, 1)).toBe(4);
    expect(snapToDevice(frames, on, 1)).toBe(0);
    expect(snapToDevice(frames, on, 3)).toBe(2);
  });

  it("with one monitor the filter has no effect even when set", () => {
    const one = frames.map((x) => ({ ...x, devices: [{ ...x.devices[0], device_id: "monitor_1" }] }));
    const set = { ...ALL_FILTERS, selectedDeviceId: "monitor_9" };
    expect(matchingIndices(one, set)).toBeNull();
    expect(findNextDevice(one, set, null, 1, 1)).toBe(2);
    expect(snapToDevice(one, set, 3)).toBe(3);
  });

  it("a filter matching nothing behaves like no filter", () => {
    const none = { ...ALL_FILTERS, selectedAppName: "Nothing" };
    expect(matchingIndices(frames, none)).toBeNull();
    expect(snapToFiltered(frames, null, 3)).toBe(3);
  });
});

describe("keys and targets", () => {
  const frames = [f(9, ["m"], "Code"), f(8, ["m"], "Code"), f(7, ["m"], "Mail"), f(6, ["m"], "Code")];
  it("Alt+arrows jump to the next frame of another app, or stay", () => {
    expect(nextAppIndex(frames, 0, 1)).toBe(2);
    expect(nextAppIndex(frames, 2, -1)).toBe(1);
    expect(nextAppIndex(frames, 0, -1)).toBe(0);
  });

  it("a moment goes to the nearest frame (first of equal distances) or to its frame id", () => {
    expect(indexForMoment(frames, new Date(Date.UTC(2026, 2, 4, 10, 7, 20)))).toBe(2);
    expect(indexForMoment(frames, new Date(Date.UTC(2026, 2, 4, 10, 7, 30)))).toBe(1);
    expect(indexForMoment(frames, new Date(0), "60")).toBe(3);
    expect(indexForMoment([], new Date())).toBeNull();
  });

  // A jump waits (for the frames it asked for) while what it needs is not loaded: the frame it
  // names, or without one a frame at or after its moment; never past its wait.
  it.each([
    ["the named frame is loaded", { frameId: "60" }, 0, false],
    ["the named frame is missing", { frameId: "120" }, 0, true],
    ["the named frame is missing and the wait is over", { frameId: "120" }, 5000, false],
    ["no frame named, the moment before the newest loaded", { at: 8 }, 0, false],
    ["no frame named, the moment after the newest loaded", { at: 12 }, 0, true],
    ["nothing asked for", { frameId: "120", noWait: true }, 0, false],
  ])("a jump when %s", (_name, t: { frameId?: string; at?: number; noWait?: boolean }, later, waits) => {
    const frames = [f(9, ["monitor_1"]), f(6, ["monitor_1"])];
    const target = { moment: new Date(Date.UTC(2026, 2, 4, 10, t.at ?? 6)), frameId: t.frameId, waitUntil: t.noWait ? undefined : 1000 + 4000 };
    expect(jumpWaits(frames, target, 1000 + later)).toBe(waits);
  });

  it.each([["12", "12"], [" 7 ", "7"], ["abc", null], ["0", null], ["1.5", null], ["-3", null]])("frame id text %j -> %j", (t, id) => {
    expect(parseFrameIdText(t)).toBe(id);
  });

  it("today's probe ignores the last five minutes; another day covers the whole day", () => {
    const now = new Date(2026, 2, 4, 15, 0, 0);
    expect(probeRange(new Date(2026, 2, 4, 9), now).end).toEqual(new Date(2026, 2, 4, 14, 55, 0));
    expect(probeRange(new Date(2026, 2, 3, 9), now).end).toEqual(new Date(2026, 2, 3, 23, 59, 59, 999));
  });
});

describe("chunks ahead of a scrub", () => {
  const at = (id: number, file: string): StreamedFrame => ({ timestamp: new Date(Date.UTC(2026, 2, 4, 10, 0, 100 - id)).toISOString(),
    devices: [{ device_id: "m", frame_id: id, metadata: { file_path: file }, audio: [] }] });
  // Newest first: two snapshots, a chunk of three frames, then an older chunk.
  const frames = [at(0, "/s/0.jpg"), at(1, "/s/1.jpg"), at(2, "/v/b.mp4"), at(3, "/v/b.mp4"), at(4, "/v/b.mp4"), at(5, "/v/a.mp4")];
  const cut = (file: string) => file.endsWith(".mp4");
  const ids = (fs: StreamedFrame[]) => fs.map((f) => f.devices[0].frame_id);

  it("names the first frame of the next chunk each way, within the span", () => {
    expect(ids(chunkEntriesAhead(frames, 0, 10, cut))).toEqual([2]);  // past the other snapshot
    expect(ids(chunkEntriesAhead(frames, 0, 1, cut))).toEqual([]);
    expect(ids(chunkEntriesAhead(frames, 3, 10, cut))).toEqual([5]);  // newer: snapshots, not cut
    expect(ids(chunkEntriesAhead(frames, 5, 10, cut))).toEqual([4]);
    expect(ids(chunkEntriesAhead(frames, 5, 10, (f) => f === "/v/a.mp4"))).toEqual([]);
  });
});
