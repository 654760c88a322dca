// Reduces the engine's metrics messages (one every 500 ms) to what the pages show.
export interface CaptureMetrics {
  audioActive: boolean;
  speechRatio: number;
  screenActive: boolean;
  captureFps: number;
  ocrPulseTimestamp: number;
  deviceLevels: Record<string, number>;
}

export const INITIAL_METRICS: CaptureMetrics = {
  audioActive: false, speechRatio: 0, screenActive: false, captureFps: 0, ocrPulseTimestamp: 0, deviceLevels: {},
};

// Counts carried from the previous message; null before the first.
export interface MetricsMemory {
  frames: number | null;
  ocr: number | null;
}

const MESSAGE_INTERVAL_S = 0.5;

export function reduceMetrics(state: CaptureMetrics, memory: MetricsMemory, text: string, now: number): CaptureMetrics {
  let msg: { audio?: Record<string, unknown>; vision?: Record<string, unknown> };
  try {
    msg = JSON.parse(text);
  } catch {
    return state;
  }
  const level = Number(msg?.audio?.audio_level_rms) || 0;
  const levels = (msg?.audio?.device_levels ?? {}) as Record<string, number>;
  const deviceLevels = Object.fromEntries(Object.entries(levels).map(([k, v]) => [k, Math.min(1, (Number(v) || 0) * 15)]));
  const frames = Number(msg?.vision?.frames_captured) || 0;
  const ocr = Number(msg?.vision?.ocr_completed) || 0;
  let captureFps = 0;
  let screenActive = false;
  if (memory.frames !== null) {
    const diff = frames - memory.frames;
    captureFps = diff / MESSAGE_INTERVAL_S;
    screenActive = diff > 0;
  }
  const ocrPulseTimestamp = memory.ocr !== null && ocr > memory.ocr ? now : state.ocrPulseTimestamp;
  memory.frames = frames;
  memory.ocr = ocr;
  const next = { audioActive: level > 0.001, speechRatio: Math.min(1, 15 * level), screenActive, captureFps, ocrPulseTimestamp, deviceLevels };
  return sameMetrics(state, next) ? state : next;
}

// A message that changes nothing shown gives back the state it was given, so that a page that
// sits idle is not drawn again twice a second all day.
function sameMetrics(a: CaptureMetrics, b: CaptureMetrics): boolean {
  const levels = Object.keys(b.deviceLevels);
  return a.audioActive === b.audioActive && a.speechRatio === b.speechRatio && a.screenActive === b.screenActive &&
    a.captureFps === b.captureFps && a.ocrPulseTimestamp === b.ocrPulseTimestamp &&
    Object.keys(a.deviceLevels).length === levels.length && levels.every((k) => a.deviceLevels[k] === b.deviceLevels[k]);
}

// Reconnect delays: 1 s, doubling to at most 10 s, back to 1 s after an open.
export function nextMetricsBackoff(current: number): number {
  return Math.min(current * 2, 10_000);
}
