// `commands`: one asynchronous method per shell command, built from COMMAND_TABLE. Positional
// parameters become the argument record under the table's keys; a command without arguments
// is invoked without a record.
import { invoke } from "./bridge";
import type { AnswerOf, CommandName } from "./command-answers";
import { COMMAND_TABLE } from "./command-table";

export type CommandResult<T = unknown> = { status: "ok"; data: T } | { status: "error"; error: string };

export type WindowId =
  | "Main"
  | "Chat"
  | "Onboarding"
  | "PermissionRecovery"
  | { Home: { page: string | null } }
  | { Search: { query: string | null } };

export type PermissionStatus = "granted" | "notNeeded" | "denied" | "empty";

// "granted" and "notNeeded" both mean the permission is usable.
export function permissionSatisfied(status: PermissionStatus | string | null | undefined): boolean {
  return status === "granted" || status === "notNeeded";
}

type Table = typeof COMMAND_TABLE;
// Each method answers what the shell's contract gives for its command (app/contract), so a page
// that reads another shape does not type-check.
type Answer<C> = C extends CommandName ? AnswerOf<C> : unknown;
type Method<Row> = Row extends readonly [infer C, readonly string[], infer Conv]
  ? (...args: unknown[]) => Promise<Conv extends "P" ? Answer<C> : CommandResult<Answer<C>>>
  : never;
export type Commands = { [K in keyof Table]: Method<Table[K]> };

// Maps one invocation to the method's convention. A rejection that is not an Error is the
// command's own failure (the shell's message); an Error is a failure of the bridge and is
// rethrown by both conventions.
export async function callWithConvention(
  cmd: string,
  args: Record<string, unknown> | undefined,
  conv: "P" | "R",
): Promise<unknown> {
  if (conv === "P") return invoke(cmd, args);
  try {
    return { status: "ok", data: (await invoke(cmd, args)) ?? null } satisfies CommandResult;
  } catch (e) {
    if (e instanceof Error) throw e;
    return { status: "error", error: typeof e === "string" ? e : String(e) } satisfies CommandResult;
  }
}

// Argument values the shell needs in another type than pages tend to hold.
const coerce: Record<string, (v: unknown) => unknown> = {
  // Pages hold frame ids as text; the shell's commands take integers.
  frameId: (v) => (typeof v === "string" && /^\d+$/.test(v.trim()) ? Number.parseInt(v, 10) : v),
};

function argumentRecord(method: string, keys: readonly string[], values: unknown[]): Record<string, unknown> | undefined {
  if (keys.length === 0) return undefined;
  const record: Record<string, unknown> = {};
  keys.forEach((key, i) => {
    const value = values[i] === undefined ? null : values[i];
    // copy_frame_to_clipboard and the deeplink command take an integer frame id; search
    // navigation passes its frame id as a number already.
    record[key] = key in coerce && method.startsWith("copy") ? coerce[key](value) : value;
  });
  return record;
}

export const commands: Commands = Object.fromEntries(
  Object.entries(COMMAND_TABLE).map(([method, [cmd, keys, conv]]) => [
    method,
    (...values: unknown[]) => callWithConvention(cmd, argumentRecord(method, keys, values), conv),
  ]),
) as Commands;

// delete_device_local_data answers an object or the same object as JSON text.
export function deletedRowCount(data: unknown): number {
  const record = typeof data === "string" ? (JSON.parse(data) as Record<string, unknown>) : (data as Record<string, unknown>);
  const fields = ["frames_deleted", "ocr_deleted", "audio_transcriptions_deleted", "ui_events_deleted"];
  return fields.reduce((sum, f) => sum + (Number(record?.[f]) || 0), 0);
}
