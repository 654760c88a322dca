// The reminder's two live meters as models stepped once per animation frame (sixty a second), and
// when each next changes what it shows. The reminder stays on screen all day: a page that asks
// for every animation frame has the web view and the shell draw its window sixty times a second
// (about a tenth of a core between them), so a meter is drawn only on the frames where its
// picture changes, and a meter that holds still asks for none.

export const FRAME_MS = 1000 / 60;
// No change before the capture metrics change.
export const STILL = Number.POSITIVE_INFINITY;

export const AUDIO_PATTERN = [0.6, 1, 0.75, 0.9, 0.65, 0.95, 0.8, 0.7];
// A bar this close to its target differs from it by less than a hundredth of a pixel.
const SETTLED_PX = 0.005;

export function audioTargets(audioActive: boolean, speechRatio: number): number[] {
  const g = audioActive ? 10 * speechRatio : 1;
  return AUDIO_PATTERN.map((p) => Math.max(1, g * p));
}

// Whether the bars move by themselves (speech makes them quiver).
export function audioSpeaking(audioActive: boolean, speechRatio: number): boolean {
  return audioActive && speechRatio > 0.01;
}

// The bars' heights after `frames` animation frames: each eases 12 % of the way to its target a
// frame and quivers with speech (`t`, seconds since the meter started); settled bars stand on
// their targets.
export function stepAudio(heights: number[], targets: number[], speechRatio: number, t: number, frames: number): number[] {
  let next = heights;
  for (let n = 0; n < frames; n++) {
    next = next.map((h, i) => {
      let v = h + (targets[i] - h) * 0.12;
      if (speechRatio > 0.01) v += Math.sin(t * (2 + i) * 3) * speechRatio * 1.5;
      return Math.min(10, Math.max(1, v));
    });
  }
  if (speechRatio <= 0.01 && next.every((h, i) => Math.abs(Math.min(10, Math.max(1, targets[i])) - h) < SETTLED_PX)) {
    return targets.map((v) => Math.min(10, Math.max(1, v)));
  }
  return next;
}

// Frames until the audio bars look different: the next one while they move, STILL once they stand.
export function audioFramesUntilChange(heights: number[], targets: number[], speechRatio: number): number {
  if (speechRatio > 0.01) return 1;
  return heights.every((h, i) => h === Math.min(10, Math.max(1, targets[i]))) ? STILL : 1;
}

// Screen meter: how strongly it shows, from the capture metrics.
export function screenStrength(screenActive: boolean, captureFps: number): number {
  return screenActive ? Math.min(1, captureFps / 2) : 0;
}

export interface ScreenMeterState {
  head: number;  // the sweep's position, 0 to 1 of the width
  pulse: number;  // the flash of a finished OCR, 1 fading to 0
}

function screenSpeed(screenActive: boolean, strength: number): number {
  return screenActive ? 0.003 + 0.007 * strength : 0.001;
}

// The sweep after `frames` animation frames: it crosses the meter in 100 to 330 frames while
// the screen is captured, slowly (1,000 frames) while it is not; the OCR flash fades in 40.
export function stepScreen(state: ScreenMeterState, screenActive: boolean, strength: number, frames: number): ScreenMeterState {
  const speed = screenSpeed(screenActive, strength);
  let { head, pulse } = state;
  for (let n = 0; n < frames; n++) {
    head = (head + speed) % 1;
    pulse = Math.max(0, pulse - 0.025);
  }
  return { head, pulse };
}

// The pixel column the sweep is drawn at.
export function sweepColumn(head: number, width: number): number {
  return Math.round(head * width);
}

// Frames until the screen meter looks different: the next one while the flash fades, else the
// first frame whose sweep reaches another pixel column.
export function screenFramesUntilChange(state: ScreenMeterState, screenActive: boolean, strength: number, width: number): number {
  if (state.pulse > 0) return 1;
  const column = sweepColumn(state.head, width);
  let s = state;
  for (let n = 1; n <= 2000; n++) {
    s = stepScreen(s, screenActive, strength, 1);
    if (sweepColumn(s.head, width) !== column) return n;
  }
  return STILL;
}
