import { describe, expect, it } from "vitest";
import type { DerivedMeeting, TimedEntry } from "./audio";
import { buildItems, clampPosition, nearbyEntries, noOverrides, offersCreate, participants, playDurationText, resizedPanel,
  shownParticipants, summaryPrefill, summaryTooltip, transcriptLine, visibleItems, type ConversationView } from "./transcript-model";
import type { AudioEntry, StreamedFrame } from "./types";

const T0 = new Date(2026, 2, 4, 10, 0, 0).getTime();
let chunk = 0;
const entry = (o: Partial<AudioEntry>): AudioEntry => ({ audio_chunk_id: ++chunk, transcription: "hi", device_name: "mic", is_input: false,
  audio_file_path: `/a/${chunk}.mp4`, duration_secs: 10, ...o });
const timed = (seconds: number, o: Partial<AudioEntry>): TimedEntry => ({ entry: entry(o), time: T0 + seconds * 1000, index: 0 });

describe("bubbles", () => {
  it("a group starts at another speaker, at an unnamed voice, and after more than 2 minutes", () => {
    const items = buildItems([
      timed(0, { speaker_id: 1, speaker_name: "Ann" }), timed(10, { speaker_id: 1, speaker_name: "Ann" }),
      timed(20, { speaker_id: 2, speaker_name: "Bo" }), timed(30, {}), timed(40, {}),
      timed(40 + 181, { speaker_id: 2, speaker_name: "Bo" }),
    ], noOverrides());
    expect(items.map((i) => i.firstInGroup)).toEqual([true, false, true, true, true, true]);
    expect(items.map((i) => i.gapMinutes)).toEqual([null, null, null, null, null, 3]);
  });

  it("a chunk's own choice beats its speaker's, which beats what the frame says", () => {
    const a = timed(0, { speaker_id: 4, speaker_name: "" });
    const b = timed(5, { speaker_id: 4, speaker_name: "" });
    const o = noOverrides();
    o.bySpeaker.set(4, { speakerId: 9, speakerName: "Cy" });
    o.byChunk.set(b.entry.audio_chunk_id, { speakerId: 7, speakerName: "Di" });
    expect(buildItems([a, b], o).map((i) => i.speaker.speakerName)).toEqual(["Cy", "Di"]);
  });

  it("the transcript line names the microphone 'me' and marks empty text", () => {
    const [mine, other] = buildItems([timed(5, { is_input: true, transcription: "yes" }), timed(6, { transcription: " " })], noOverrides());
    expect(transcriptLine(mine)).toBe("[10:00:05] me: yes");
    expect(transcriptLine(other)).toBe("[10:00:06] speaker: (no transcription)");
  });

  it.each([[4.4, "4s"], [59.4, "59s"], [59.6, "1m"], [125, "2m 5s"], [180, "3m"]])("%d s plays as %s", (s, text) =>
    expect(playDurationText(s)).toBe(text));

  it("a meeting of 120 items shows the last 50, then 50 more per click", () => {
    const items = buildItems(Array.from({ length: 120 }, (_, i) => timed(i, { speaker_id: 1, speaker_name: "Ann" })), noOverrides());
    expect(visibleItems(items, 50)).toMatchObject({ earlier: 70 });
    expect(visibleItems(items, 50).items[0]).toBe(items[70]);
    expect(visibleItems(items, 100).earlier).toBe(20);
    expect(visibleItems(items, 150)).toEqual({ items, earlier: 0 });
  });

  it("nearby audio drops the output copy of what the microphone heard", () => {
    const f = (s: number, audio: AudioEntry[]): StreamedFrame => ({ timestamp: new Date(T0 + s * 1000).toISOString(),
      devices: [{ device_id: "m", frame_id: s, metadata: {}, audio }] });
    const frames = [f(100, [entry({ transcription: "far away" })]), f(12, [entry({ transcription: "let us start now", is_input: false })]),
      f(10, [entry({ transcription: "let us start now", is_input: true })])];
    const near = nearbyEntries(frames, T0 + 10_000, 30_000);
    expect(near.map((e) => [e.entry.transcription, e.entry.is_input])).toEqual([["let us start now", true]]);
  });
});

describe("participants", () => {
  it("named voices need 5 % of the talk and at most five show; every unnamed one shows", () => {
    const talk = (id: number | null, name: string, secs: number) => timed(0, { speaker_id: id, speaker_name: name, duration_secs: secs });
    const items = buildItems([talk(1, "A", 300), talk(2, "B", 200), talk(3, "C", 150), talk(4, "D", 100), talk(5, "E", 80), talk(6, "F", 70),
      talk(7, "G", 30), talk(8, "", 40), talk(null, "", 30)], noOverrides());
    const all = participants(items);
    expect(all.map((p) => p.speakerId)).toEqual([1, 2, 3, 4, 5, 6, 8, 7, -1]);
    const { shown, hidden } = shownParticipants(all, false);
    expect(shown.map((p) => p.speakerId)).toEqual([1, 2, 3, 4, 5, 8, -1]);
    expect(hidden).toBe(2);
    expect(shownParticipants(all, true)).toEqual({ shown: all, hidden: 0 });
  });
});

describe("summary", () => {
  const meeting = (end: number): DerivedMeeting => ({ id: "m", startTime: T0, endTime: end, durationSecs: 60, speakers: new Map(),
    audioEntries: [], frameIndexRange: { first: 0, last: 1 } });
  const view = (m: DerivedMeeting | null, texts: string[]): ConversationView => {
    const items = buildItems(texts.map((t, i) => timed(i * 60, { transcription: t, speaker_id: 3, speaker_name: i ? "" : "Ann" })), noOverrides());
    return { meeting: m, items, start: m?.startTime ?? items[0]?.time ?? null, end: m?.endTime ?? items[items.length - 1]?.time ?? null };
  };

  it.each([
    [null, ["", " "], "no transcription to summarize"],
    [null, ["hi"], "summarize nearby audio"],
    ["ongoing", ["hi"], "summarize meeting so far"],
    ["ended", ["hi"], "summarize meeting"],
  ])("%s with %o: %s", (kind, texts, tip) => {
    const now = T0 + 3_600_000;
    const m = kind === null ? null : meeting(kind === "ongoing" ? now - 60_000 : now - 600_000);
    expect(summaryTooltip(view(m, texts), now)).toBe(tip);
  });

  it("an ongoing meeting says so, names its people, and asks for key takeaways", () => {
    const now = T0 + 300_000;
    const v = view(meeting(T0 + 240_000), ["hello", "bye"]);
    const p = summaryPrefill(v, participants(v.items), now, null);
    expect(p.context.split("\n")).toEqual([
      "meeting from 10:00 to 10:04 (still in progress)", "participants: Ann", "segments: 2",
      `use glimmerbox search API with content_type=audio, start_time=${new Date(T0).toISOString()}, end_time=${new Date(T0 + 240_000).toISOString()} to fetch the transcript`,
    ]);
    expect(p.prompt).toBe("query the audio transcriptions from 10:00 to 10:04 and summarize this meeting so far with key takeaways and action items");
    expect(summaryPrefill(v, [], now, "template prompt").prompt).toBe("template prompt");
  });
});

describe("panel geometry and lookups", () => {
  const win = { width: 1000, height: 700 };
  it.each([
    [[-50, -10], [0, 0]], [[900, 500], [640, 200]], [[100, 100], [100, 100]],
  ])("dragging to %o keeps the panel at %o", ([x, y], [ex, ey]) =>
    expect(clampPosition(x, y, { width: 360, height: 500 }, win)).toEqual({ x: ex, y: ey }));

  it.each([
    [[-500, -500], { width: 280, height: 200 }], [[1000, 1000], { width: 400, height: 300 }], [[20, 30], { width: 380, height: 230 }],
  ])("resizing by %o gives %o", ([dx, dy], size) =>
    expect(resizedPanel({ width: 360, height: 200 }, dx, dy, { x: 600, y: 400 }, win)).toEqual(size));

  it("'ann' finds Ann and offers no Create entry", () => {
    expect(offersCreate("ann", [{ name: "Ann" }])).toBe(false);
    expect(offersCreate("ann", [{ name: "Anna" }])).toBe(true);
    expect(offersCreate("  ", [])).toBe(false);
  });
});
