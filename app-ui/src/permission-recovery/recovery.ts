// The permission recovery window's rules: row states from a check, when recording may resume,
// and the restart that follows.
import { permissionSatisfied } from "../lib/commands";

export interface PermissionsCheck {
  screenRecording: string;
  microphone: string;
  accessibility: string;
}

export type RowState = "granted" | "checking" | "denied";

export function rowState(status: string | undefined): RowState {
  if (status === undefined) return "checking";
  return permissionSatisfied(status) ? "granted" : "denied";
}

// Accessibility is shown but never holds recording back.
export function canResume(check: PermissionsCheck | null): boolean {
  return !!check && permissionSatisfied(check.screenRecording) && permissionSatisfied(check.microphone);
}

export interface ResumeDeps {
  stop(): Promise<unknown>;
  spawn(): Promise<unknown>;
  close(): Promise<unknown>;
}

// Each step waits for the previous one whatever it answered; a throw still closes the window.
export async function resumeRecording(deps: ResumeDeps): Promise<void> {
  try {
    await deps.stop();
    await deps.spawn();
    await deps.close();
  } catch {
    await deps.close().catch(() => undefined);
  }
}
