// What the Recording section shows from the engine's /health, followed while it is open: the
// display session (the window system, the screen-sharing portal's state, whether input is
// recorded) and why recordings cannot be saved when every snapshot or audio chunk is refused by
// its folder (a recordings folder that is a link, read-only, on a failing disk), in the
// engine's own sentence, which names the folder, the cause and what to do.
import { useEffect, useState } from "react";
import { engine, engineData, type EngineSchemas } from "../lib/engine";
import { Card } from "./controls";

export interface DisplaySession {
  layer: string;
  screenAccess: string;
  screenMessage: string | null;
  inputOffReason: string | null;
}

type Health = Partial<Pick<EngineSchemas["HealthCheckResponse"], "display" | "pipeline" | "audio_pipeline">>;

// The "display" block of a /health answer; null when the answer has none.
export function displaySession(health: Pick<Health, "display"> | null): DisplaySession | null {
  const d = health?.display;
  if (!d) return null;
  const text = (v: string | null | undefined) => (v ? v : null);
  return {
    layer: d.layer,
    screenAccess: d.screen_access,
    screenMessage: text(d.screen_access_message),
    inputOffReason: d.input_capture === "off" ? text(d.input_capture_reason) ?? "" : null,
  };
}

// The sentences of the screen's and the audio's `write_problem`, each once (one folder holds
// both, so they usually say the same).
export function recordingWriteProblems(health: Pick<Health, "pipeline" | "audio_pipeline"> | null): string[] {
  const said: string[] = [];
  for (const problem of [health?.pipeline?.write_problem, health?.audio_pipeline?.write_problem]) {
    if (problem && !said.includes(problem)) said.push(problem);
  }
  return said;
}

export interface RecordingHealth {
  display: DisplaySession | null;
  writeProblems: string[];
}

// How often a section that follows /health asks again: the engine asks a failed portal again
// every 30 s, and says a failure (of the portal, of the recordings folder) within seconds.
const FOLLOW_MS = 5000;

// /health as last told; with `follow`, asked again every FOLLOW_MS while mounted (a failed
// answer keeps the last one). Null until the first answer.
export function useRecordingHealth(follow = false): RecordingHealth | null {
  const [health, setHealth] = useState<RecordingHealth | null>(null);
  useEffect(() => {
    let gone = false;
    const ask = () =>
      engineData(engine.GET("/health")).then(
        (h) => !gone && setHealth({ display: displaySession(h), writeProblems: recordingWriteProblems(h) }),
        () => undefined,
      );
    void ask();
    const timer = follow ? setInterval(ask, FOLLOW_MS) : undefined;
    return () => {
      gone = true;
      clearInterval(timer);
    };
  }, [follow]);
  return health;
}

// Nothing is being saved: the engine's sentence, where the data folder is chosen.
export function RecordingWriteNote({ problems }: { problems: string[] }) {
  if (problems.length === 0) return null;
  return (
    <Card name="recording-write">
      {problems.map((problem) => (
        <div key={problem} className="field-error" data-note="recording-write">{problem}</div>
      ))}
    </Card>
  );
}
