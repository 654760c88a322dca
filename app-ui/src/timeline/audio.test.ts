import { describe, expect, it } from "vitest";
import { captionLines, deriveMeetings, frameIndexAt, recordingStart, textSimilarity } from "./audio";
import type { AudioEntry, StreamedFrame } from "./types";

const T0 = Date.UTC(2026, 2, 4, 10, 0, 0);
let chunk = 0;
function audio(text: string, opts: Partial<AudioEntry> = {}): AudioEntry {
  return { audio_chunk_id: ++chunk, transcription: text, device_name: "mic", is_input: true, audio_file_path: "/a.mp4",
    duration_secs: 15, ...opts };
}
// Frames newest first, one per entry, at the given seconds after T0.
function frames(...items: [number, AudioEntry][]): StreamedFrame[] {
  return items
    .map(([s, a]) => ({ timestamp: new Date(T0 + s * 1000).toISOString(), devices: [{ device_id: "m", frame_id: s, metadata: {}, audio: [a] }] }))
    .reverse();
}

describe("derived meetings", () => {
  it("three entries of two speakers with 30 s of audio make a meeting; one speaker does not", () => {
    const two = frames([0, audio("hello there")], [20, audio("hi how are you", { is_input: false, speaker_id: 3, speaker_name: "Ann" })],
      [40, audio("fine thanks")]);
    const [m] = deriveMeetings(two);
    expect(m.durationSecs).toBe(45);
    expect([...m.speakers.entries()]).toEqual([["input", { name: "You", durationSecs: 30 }], ["spk_3", { name: "Ann", durationSecs: 15 }]]);
    expect(m.frameIndexRange).toEqual({ first: 0, last: 2 });
    expect(deriveMeetings(frames([0, audio("a")], [20, audio("b")], [40, audio("c")]))).toEqual([]);
  });

  it("the output copy of a sentence the microphone heard within 10 s counts once", () => {
    const f = frames([0, audio("we ship on friday")], [5, audio("We ship on Friday", { is_input: false })],
      [30, audio("sounds good", { is_input: false, speaker_id: 1 })], [50, audio("great")]);
    const [m] = deriveMeetings(f);
    expect(m.audioEntries.map((e) => e.entry.transcription)).toEqual(["we ship on friday", "sounds good", "great"]);
  });

  it("a 4 minute gap splits a young conversation but not one with 5 entries and 2 minutes of audio", () => {
    const other = (t: string) => audio(t, { is_input: false, speaker_id: 2, duration_secs: 30 });
    const young = frames([0, audio("a", { duration_secs: 20 })], [20, other("b")], [240 + 20, audio("c", { duration_secs: 20 })],
      [280, other("d")], [300, audio("e", { duration_secs: 20 })]);
    expect(deriveMeetings(young)).toHaveLength(1); // the first part (2 entries) is dropped, the second kept
    const grown = frames([0, other("a")], [30, audio("b", { duration_secs: 30 })], [60, other("c")], [90, audio("d", { duration_secs: 30 })],
      [120, other("e")], [120 + 240, audio("f")]);
    expect(deriveMeetings(grown)[0].audioEntries).toHaveLength(6);
  });

  it.each([
    ["Same text", "same text ", 1], ["", "x", 0], ["ship it", "we ship it now", 7 / 14], ["a b c", "a b d", 2 / 3],
  ])("similarity of %j and %j is %d", (a, b, s) => {
    expect(textSimilarity(a, b)).toBeCloseTo(s);
  });
});

describe("captions", () => {
  it("shows the last three active lines then upcoming ones, one line per repeated sentence", () => {
    const f = frames([0, audio("one", { duration_secs: 5 })], [3, audio("two", { duration_secs: 5 })], [6, audio("three", { duration_secs: 5 })],
      [8, audio("four", { duration_secs: 5 })], [9, audio("FOUR ", { duration_secs: 5 })], [20, audio("later")], [45, audio("too late")]);
    const lines = captionLines(f, T0 + 8000, T0 + 10 * 60_000);
    expect(lines.map((l) => [l.text.toLowerCase(), l.upcoming])).toEqual([["two", false], ["three", false], ["four", false], ["later", true]]);
  });

  it("a pending transcript shows while young and disappears after two minutes", () => {
    const f = frames([0, audio("")]);
    expect(captionLines(f, T0, T0 + 60_000)).toHaveLength(1);
    expect(captionLines(f, T0, T0 + 130_000)).toHaveLength(0);
  });
});

describe("playback clock", () => {
  const times = [50, 40, 30, 20, 10]; // newest first
  it.each([[36, 1], [35, 2], [34, 2], [55, 0], [5, 4], [30, 2]])("clock %d shows index %d", (clock, index) => {
    expect(frameIndexAt(times, clock)).toBe(index);
  });

  it("reads the recording start from the file name as UTC, else takes the frame time", () => {
    expect(recordingStart("/d/input_2026-03-04_10-20-30.mp4", 5)).toBe(Date.UTC(2026, 2, 4, 10, 20, 30));
    expect(recordingStart("/d/input_1700000000.mp4", 5)).toBe(5);
  });
});
