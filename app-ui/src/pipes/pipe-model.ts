// The installed pipes as the pipes section shows them: the engine's list split into entries and
// recent runs, the filters, the order, and the texts each card derives from a run.
import { agentProblem } from "../lib/coding-agent";
import type { EngineSchemas } from "../lib/engine";

// The engine's records (its document's PipeStatus, PipeExecution and PipeRunLog); an entry is a
// listed pipe with a name, without its recent runs.
export type PipeConfig = EngineSchemas["PipeConfig"] & { name: string };
export type Execution = EngineSchemas["PipeExecution"];
export type ExecutionStatus = "queued" | "running" | "completed" | "failed" | "timed_out" | "cancelled";
export type PipeEntry = Omit<EngineSchemas["PipeStatus"], "config" | "recent_executions"> & { config: PipeConfig };
export type RunLog = EngineSchemas["PipeRunLog"];
export type PipeListAnswer = EngineSchemas["PipeListResponse"];

// The coding agent's state from the list's answer when it keeps runs from starting (being
// installed, not installed, its install failed): what the section shows instead of a run, the
// plain sentence with the install's own words as its detail.
export function agentBlock(body: PipeListAnswer): { state: string; reason: string; detail: string | null } | null {
  const problem = agentProblem(body.agent);
  return problem ? { state: problem.state, reason: problem.reason, detail: problem.detail } : null;
}

const named = (p: EngineSchemas["PipeStatus"]): p is EngineSchemas["PipeStatus"] & { config: PipeConfig } =>
  typeof p?.config?.name === "string";

// Entries without their runs, and the runs by pipe name (an entry without runs gets an empty list).
export function splitEntries(data: EngineSchemas["PipeStatus"][]): {
  entries: PipeEntry[];
  executions: Record<string, Execution[]>;
} {
  const entries: PipeEntry[] = [];
  const executions: Record<string, Execution[]> = {};
  for (const status of data) {
    if (!named(status)) continue;
    const { recent_executions, ...entry } = status;
    entries.push(entry);
    executions[entry.config.name] = recent_executions ?? [];
  }
  return { entries, executions };
}

// The list to show after a refresh: an entry whose configuration write is still in flight keeps
// what is on screen, so an answer that left before the write does not undo the change.
export function mergeRefresh(shown: PipeEntry[], fresh: PipeEntry[], pending: ReadonlySet<string>): PipeEntry[] {
  if (pending.size === 0) return fresh;
  const current = new Map(shown.map((p) => [p.config.name, p]));
  return fresh.map((p) => (pending.has(p.config.name) && current.has(p.config.name) ? current.get(p.config.name)! : p));
}

export type StatusFilter = "all" | "running" | "enabled" | "failed" | "scheduled" | "manual";
export type TeamFilter = "all" | "personal" | "team";
export const STATUS_FILTERS: StatusFilter[] = ["all", "running", "enabled", "failed", "scheduled", "manual"];

const isManual = (p: PipeEntry) => !p.config.schedule || p.config.schedule === "manual";

export function matchesStatus(p: PipeEntry, f: StatusFilter): boolean {
  switch (f) {
    case "running": return p.is_running;
    case "enabled": return p.config.enabled === true;
    case "failed": return p.last_success === false;
    case "scheduled": return !isManual(p);
    case "manual": return isManual(p);
    default: return true;
  }
}

export function statusCounts(pipes: PipeEntry[]): Record<StatusFilter, number> {
  const counts = Object.fromEntries(STATUS_FILTERS.map((f) => [f, 0])) as Record<StatusFilter, number>;
  for (const p of pipes) for (const f of STATUS_FILTERS) if (matchesStatus(p, f)) counts[f]++;
  return counts;
}

// Running first, then enabled, then the newest last run (none counts as the oldest).
export function orderPipes(pipes: PipeEntry[]): PipeEntry[] {
  const time = (p: PipeEntry) => (p.last_run ? Date.parse(p.last_run) || 0 : 0);
  return [...pipes].sort((a, b) => Number(b.is_running) - Number(a.is_running)
    || Number(b.config.enabled === true) - Number(a.config.enabled === true) || time(b) - time(a));
}

// The shown list. Without a team the stored team filter has no effect.
export function visiblePipes(pipes: PipeEntry[], o: { search: string; status: StatusFilter; team: TeamFilter; inTeam: boolean;
  shared: ReadonlySet<string> }): PipeEntry[] {
  const team = o.inTeam ? o.team : "all";
  const q = o.search.toLowerCase();
  return orderPipes(pipes.filter((p) => (team === "all" || (team === "team") === o.shared.has(p.config.name))
    && p.config.name.toLowerCase().includes(q) && matchesStatus(p, o.status)));
}

// ---- Agent output ---------------------------------------------------------------------------

interface AgentMessage {
  role?: string;
  stopReason?: string;
  errorMessage?: string;
  content?: { type?: string; text?: string }[];
}

// The readable text of a run's JSON-lines output: the assistant's streamed text (or its final
// messages when nothing streamed), plain lines as they are; an error when nothing else is left.
export function extractOutput(stdout: string): string {
  const pieces: string[] = [];
  let sawDelta = false;
  let error: string | null = null;
  const take = (m: AgentMessage | undefined) => {
    if (!m || m.role !== "assistant") return;
    if (m.stopReason === "error" && m.errorMessage) error = m.errorMessage;
    if (!sawDelta) for (const c of m.content ?? []) if (c?.type === "text" && typeof c.text === "string") pieces.push(c.text);
  };
  for (const raw of stdout.split("\n")) {
    const line = raw.trim();
    if (!line) continue;
    if (line.startsWith("{")) {
      if (!line.endsWith("}")) continue;
      let ev: { type?: string; assistantMessageEvent?: { type?: string; delta?: string }; message?: AgentMessage; messages?: AgentMessage[] };
      try {
        ev = JSON.parse(line);
      } catch {
        continue;
      }
      if (ev.type === "message_update") {
        const a = ev.assistantMessageEvent;
        if (a?.type === "text_delta" && typeof a.delta === "string") {
          pieces.push(a.delta);
          sawDelta = true;
        }
      } else if (ev.type === "message_start" || ev.type === "message_end") {
        take(ev.message);
      } else if (ev.type === "agent_end" && Array.isArray(ev.messages)) {
        take([...ev.messages].reverse().find((m) => m?.role === "assistant"));
      } else if (ev.type === "turn_end") {
        const m = ev.message;
        if (m?.role === "assistant" && m.stopReason === "error" && m.errorMessage) error = m.errorMessage;
      }
      continue;
    }
    if (/["{}[\]]/.test(line)) continue;
    pieces.push(line);
  }
  const text = pieces.join("").trim();
  return text === "" && error ? `error: ${error}` : text;
}

// ---- Texts of times and runs ----------------------------------------------------------------

export function durationText(ms: number): string {
  if (ms < 1000) return `${ms}ms`;
  if (ms < 60_000) return `${Math.floor(ms / 1000)}s`;
  const s = Math.floor(ms / 1000);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

export function elapsedText(startedAt: string, now: number): string {
  const s = Math.max(0, Math.floor((now - Date.parse(startedAt)) / 1000));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

export function relativeStart(startedAt: string, now: number): string {
  const s = Math.max(0, Math.floor((now - Date.parse(startedAt)) / 1000));
  if (s < 60) return "just now";
  if (s < 3600) return `${Math.floor(s / 60)}m ago`;
  if (s < 86_400) return `${Math.floor(s / 3600)}h ago`;
  return `${Math.floor(s / 86_400)}d ago`;
}

// The card's muted error line: a rate-limit answer gets its own text, others are cut to 150.
export function errorLine(error: string): { rateLimited: true } | { rateLimited: false; text: string } {
  // The quoted JSON may stand as it is or escaped as a JSON string.
  const m = /\b\d{3}\s+"(.*)"/s.exec(error);
  if (m) {
    for (const read of [(t: string) => JSON.parse(t), (t: string) => JSON.parse(JSON.parse(`"${t}"`))]) {
      try {
        if (read(m[1])?.error === "rate limit exceeded") return { rateLimited: true };
      } catch {
        // not this form
      }
    }
  }
  return { rateLimited: false, text: error.slice(0, 150) };
}

export const errorTypeText = (t: string) => t.replace("_", " ");

// The summary of a completed run for the card: its first line of output, or "done".
export function runSummary(e: Execution): string | null {
  if (e.status !== "completed" || !e.stdout || e.error_type) return null;
  const first = extractOutput(e.stdout).split("\n")[0].slice(0, 50);
  return first || "done";
}

// ---- The details panel's values -------------------------------------------------------------

// The value written for the chosen presets: none, one id, or [primary, fallback].
export function presetValue(primary: string | null, fallback: string | null): string | string[] | null {
  const chosen = [primary, fallback].filter((p): p is string => !!p);
  if (chosen.length === 0) return null;
  return chosen.length === 1 ? chosen[0] : chosen;
}

export function presetsOf(preset: PipeConfig["preset"]): [string | null, string | null] {
  if (Array.isArray(preset)) return [preset[0] ?? null, preset[1] ?? null];
  return [typeof preset === "string" && preset ? preset : null, null];
}

export const SCHEDULES: [string, string][] = [
  ["manual", "manual"], ["every 5m", "every 5 minutes"], ["every 15m", "every 15 minutes"], ["every 30m", "every 30 minutes"],
  ["every 1h", "every hour"], ["every 3h", "every 3 hours"], ["every day at 9am", "every morning (9 AM)"],
  ["every day at 12pm", "every noon (12 PM)"], ["every day at 6pm", "every evening (6 PM)"], ["every monday at 9am", "every monday (9 AM)"],
];

// The schedule choices for a pipe: one of its own not in the list comes first, marked custom.
export function scheduleChoices(current: string | null | undefined): [string, string][] {
  const value = current || "manual";
  return SCHEDULES.some(([v]) => v === value) ? SCHEDULES : [[value, `${value} (custom)`], ...SCHEDULES];
}

// Whether a connection chip is connected, and the name it shows.
export function connectionChip(id: string, summaries: { id: string; name: string; connected: boolean }[]): { name: string; connected: boolean } {
  const found = summaries.find((c) => c.id === id);
  return { name: found?.name || id, connected: found?.connected === true };
}

// ---- Prompts handed to the chat ---------------------------------------------------------------

export function optimizePrompt(name: string): string {
  return `i want to improve my pipe "${name}". please help me, in this order:
1. first ask me what output i expect from it.
2. read the pipe prompt at ~/.brindlewood/pipes/${name}/pipe.md
3. check the last runs: GET http://localhost:3030/pipes/${name}/executions?limit=5
4. look at the agent's session files under ~/.pi/agent/sessions/
5. suggest concrete improvements.

prompt-writing guidelines:
- say the exact output format
- give step-by-step instructions
- include examples
- handle empty API results (for example try content_type=accessibility instead of ocr)
- validate data before writing files
- give exact paths and parameters

common problems to check:
- querying ocr when the data is mostly accessibility text
- no explicit output path
- prompts too vague for small local models
- schedules so frequent that runs hit empty time ranges
- no handling of empty responses

end with the improved pipe.md and an explanation of each change.`;
}

export const CREATE_PIPE_GUIDE = `create a pipe that does what the user asks below.

the system records the screen (text from the accessibility tree, OCR as a fallback), audio transcripts and input, and serves them on a local API at http://localhost:3030.

a pipe is one markdown file, ~/.brindlewood/pipes/{name}/pipe.md, run every N minutes by a coding agent.

file format: YAML front matter, then the prompt:
---
schedule: every 30m
enabled: true
---
<the prompt>

before the prompt the runner puts a context header: the time range, the date, the time zone, the API base URL and the output directory.

search API: GET /search with q, content_type ("all", "ocr", "audio", "input", "accessibility"), limit (default 20), offset, start_time, end_time, app_name, window_name, browser_url, min_length, max_length, speaker_ids.

install, enable and test the file with the engine's command-line tool:
bun x glimmerbox@latest pipe install ~/.brindlewood/pipes/my-pipe
bun x glimmerbox@latest pipe enable my-pipe
bun x glimmerbox@latest pipe run my-pipe

the file must begin with --- on its very first line.

here is what the user wants:`;

// Lines of live output kept per pipe: enough for the box, bounded for a chatty run.
export const LIVE_LINES = 400;
export type Live = Record<string, { executionId: number; lines: string[] }>;

// Adds a frame's worth of output lines; a new execution of a pipe starts its output afresh.
export function appendLive(all: Live, batch: readonly { pipeName: string; executionId: number; line: string }[]): Live {
  if (batch.length === 0) return all;
  const next = { ...all };
  for (const { pipeName, executionId, line } of batch) {
    const cur = next[pipeName];
    const lines = cur && cur.executionId === executionId ? [...cur.lines, line] : [line];
    next[pipeName] = { executionId, lines: lines.length > LIVE_LINES ? lines.slice(-LIVE_LINES) : lines };
  }
  return next;
}
