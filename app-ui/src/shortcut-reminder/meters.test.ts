import { describe, expect, it } from "vitest";
import { audioFramesUntilChange, audioTargets, screenFramesUntilChange, STILL, stepAudio, stepScreen, sweepColumn } from "./meters";

describe("reminder meters", () => {
  it("audio bars ease to their targets and then ask for no frame until the metrics change; speech keeps them moving", () => {
    const targets = audioTargets(true, 0.5);
    let heights = audioTargets(false, 0);
    let frames = 0;
    while (audioFramesUntilChange(heights, targets, 0) !== STILL && frames < 1000) {
      heights = stepAudio(heights, targets, 0, frames / 60, 1);
      frames++;
    }
    // 12 % of the way a frame: settled within about a second, standing on the targets.
    expect(frames).toBeGreaterThan(20);
    expect(frames).toBeLessThan(120);
    expect(heights).toEqual(targets);
    // Quivering with speech: never still, and never outside the meter.
    const speaking = stepAudio(heights, targets, 0.5, 1.3, 1);
    expect(audioFramesUntilChange(speaking, targets, 0.5)).toBe(1);
    for (const h of stepAudio(heights, audioTargets(true, 1), 1, 2.1, 50)) expect(h).toBeGreaterThanOrEqual(1), expect(h).toBeLessThanOrEqual(10);
  });

  it("stepping several frames at once is the same as stepping them one by one", () => {
    const start = audioTargets(false, 0);
    const targets = audioTargets(true, 0.3);
    let one = start;
    for (let n = 0; n < 7; n++) one = stepAudio(one, targets, 0, 0, 1);
    expect(stepAudio(start, targets, 0, 0, 7)).toEqual(one);
    expect(stepAudio(start, targets, 0, 0, 0)).toEqual(start);
  });

  // The wait the sweep asks for is exactly the frames until it reaches the next pixel column:
  // a longer one would draw it late (a sweep that jerks), a shorter one draws for nothing.
  it.each([
    ["not capturing", false, 0],
    ["capturing slowly", true, 0.1],
    ["capturing fast", true, 1],
  ])("the sweep waits until its next column (%s)", (_name, active, strength) => {
    let state = { head: 0.37, pulse: 0 };
    for (let round = 0; round < 5; round++) {
      const wait = screenFramesUntilChange(state, active, strength, 48);
      expect(wait).toBeGreaterThanOrEqual(1);
      expect(Number.isFinite(wait)).toBe(true);
      const column = sweepColumn(state.head, 48);
      expect(sweepColumn(stepScreen(state, active, strength, wait - 1).head, 48)).toBe(column);
      state = stepScreen(state, active, strength, wait);
      expect(sweepColumn(state.head, 48)).not.toBe(column);
    }
  });

  it("an OCR flash is drawn on every frame until it has faded", () => {
    let state = { head: 0.5, pulse: 1 };
    let frames = 0;
    while (screenFramesUntilChange(state, false, 0, 48) === 1 && state.pulse > 0) {
      state = stepScreen(state, false, 0, 1);
      frames++;
    }
    expect(frames).toBe(40);
    expect(screenFramesUntilChange(state, false, 0, 48)).toBeGreaterThan(1);
  });
});
