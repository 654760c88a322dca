import { describe, expect, it } from "vitest";
import { answerDeparture, loadDocument } from "../../scripts/engine-contract.mjs";
import {
  agentBlock, appendLive, connectionChip, LIVE_LINES, durationText, elapsedText, errorLine, extractOutput, mergeRefresh, presetValue, presetsOf, relativeStart,
  runSummary, scheduleChoices, splitEntries, statusCounts, visiblePipes, type PipeEntry,
} from "./pipe-model";

// A pipe as GET /pipes lists it.
const pipe = (name: string, o: Partial<PipeEntry> & { schedule?: string; enabled?: boolean } = {}): PipeEntry => ({
  config: { name, schedule: o.schedule ?? "manual", enabled: o.enabled ?? false }, consecutive_failures: 0, current_execution_id: null,
  is_running: o.is_running ?? false, last_run: o.last_run ?? null, last_success: o.last_success ?? null, last_error: null, load_error: null,
  prompt_body: "", raw_content: "",
});
const run = (id: number, status: string) => ({ id, status, trigger_type: "manual", started_at: null, finished_at: null, duration_ms: null,
  error_type: null, error_message: null, exit_code: null, model: null, pid: null, pipe_name: "a", provider: null, stdout: "", stderr: "" });

describe("the installed list", () => {
  const pipes = [
    pipe("old-enabled", { enabled: true, last_run: "2024-01-01T00:00:00Z", schedule: "every 1h" }),
    pipe("never-ran", { schedule: "manual" }),
    pipe("runner", { is_running: true, schedule: "" }),
    pipe("new-enabled", { enabled: true, last_run: "2024-02-01T00:00:00Z", last_success: false, schedule: "" }),
    pipe("Digest-Daily", { schedule: "0 9 * * *" }),
  ];
  const none = new Set<string>();

  it("puts running pipes first, then enabled ones, then the newest run", () => {
    const order = visiblePipes(pipes, { search: "", status: "all", team: "all", inTeam: false, shared: none }).map((p) => p.config.name);
    expect(order).toEqual(["runner", "new-enabled", "old-enabled", "never-ran", "Digest-Daily"]);
  });

  it.each([
    ["running", ["runner"]], ["enabled", ["new-enabled", "old-enabled"]], ["failed", ["new-enabled"]],
    ["scheduled", ["old-enabled", "Digest-Daily"]], ["manual", ["runner", "new-enabled", "never-ran"]],
  ] as const)("the status filter %s keeps %j", (status, names) => {
    expect(visiblePipes(pipes, { search: "", status, team: "all", inTeam: false, shared: none }).map((p) => p.config.name)).toEqual(names);
  });

  it("counts every filter over all pipes, whatever is shown", () => {
    expect(statusCounts(pipes)).toEqual({ all: 5, running: 1, enabled: 2, failed: 1, scheduled: 2, manual: 3 });
  });

  it("searches names without case and applies the team filter only inside a team", () => {
    const shared = new Set(["Digest-Daily"]);
    const names = (o: { search?: string; team: "all" | "team" | "personal"; inTeam: boolean }) =>
      visiblePipes(pipes, { search: o.search ?? "", status: "all", team: o.team, inTeam: o.inTeam, shared }).map((p) => p.config.name);
    expect(names({ search: "digest", team: "all", inTeam: false })).toEqual(["Digest-Daily"]);
    expect(names({ team: "team", inTeam: true })).toEqual(["Digest-Daily"]);
    expect(names({ team: "personal", inTeam: true })).not.toContain("Digest-Daily");
    // A stored "team" filter without a team shows everything.
    expect(names({ team: "team", inTeam: false })).toHaveLength(5);
  });

  it("keeps the shown entry of a pipe whose configuration write is in flight", () => {
    const shown = [pipe("a", { schedule: "every 5m" }), pipe("b")];
    const fresh = [pipe("a", { schedule: "manual" }), pipe("b", { enabled: true })];
    const merged = mergeRefresh(shown, fresh, new Set(["a"]));
    expect(merged[0].config.schedule).toBe("every 5m");
    expect(merged[1].config.enabled).toBe(true);
    expect(mergeRefresh(shown, fresh, new Set())).toBe(fresh);
  });

  it("splits the runs off each entry", async () => {
    const data = [{ ...pipe("a"), recent_executions: [run(1, "completed")] }, pipe("b")];
    expect(await answerDeparture(loadDocument(), "GET", "/pipes", { data })).toBeNull();
    const { entries, executions } = splitEntries(data);
    expect(entries.map((e) => "recent_executions" in e)).toEqual([false, false]);
    expect(executions).toEqual({ a: [run(1, "completed")], b: [] });
  });
});

describe("agent output", () => {
  const j = (o: unknown) => JSON.stringify(o);
  const assistant = (text: string, extra = {}) => ({ role: "assistant", content: [{ type: "text", text }], ...extra });
  it.each([
    ["streamed deltas, not the final message again",
      [j({ type: "message_update", assistantMessageEvent: { type: "text_delta", delta: "Hel" } }),
        j({ type: "message_update", assistantMessageEvent: { type: "text_delta", delta: "lo" } }),
        j({ type: "message_end", message: assistant("Hello") })], "Hello"],
    ["the final message when nothing streamed", [j({ type: "agent_end", messages: [assistant("first"), { role: "user" }, assistant("last")] })], "last"],
    ["plain lines kept, JSON-ish and cut lines dropped", ["plain words", '{"type":"x"', "[1,2]", j({ type: "tool" }), "  more  "], "plain wordsmore"],
    ["only an assistant error", [j({ type: "message_end", message: { role: "assistant", stopReason: "error", errorMessage: "quota gone", content: [] } })],
      "error: quota gone"],
    ["a turn's error hidden by text", [j({ type: "turn_end", message: { role: "assistant", stopReason: "error", errorMessage: "x" } }), "text"], "text"],
  ])("%s", (_name, lines, expected) => {
    expect(extractOutput(lines.join("\n"))).toBe(expected);
  });

  it("summarises a completed run by its first line, or done", () => {
    expect(runSummary({ id: 1, status: "completed", stdout: `${"x".repeat(60)}\nsecond` })).toBe("x".repeat(50));
    expect(runSummary({ id: 1, status: "completed", stdout: "{}" })).toBe("done");
    expect(runSummary({ id: 1, status: "completed", stdout: "a", error_type: "crash" })).toBeNull();
    expect(runSummary({ id: 1, status: "failed", stdout: "a" })).toBeNull();
  });
});

describe("texts of times and errors", () => {
  const now = Date.parse("2024-05-01T12:00:00Z");
  it.each([[999, "999ms"], [1000, "1s"], [59_999, "59s"], [60_000, "1:00"], [125_000, "2:05"]])("duration %i ms reads %s", (ms, t) => {
    expect(durationText(ms)).toBe(t);
  });
  it.each([
    ["2024-05-01T11:59:30Z", "just now"], ["2024-05-01T11:15:00Z", "45m ago"], ["2024-05-01T02:00:00Z", "10h ago"],
    ["2024-04-28T12:00:00Z", "3d ago"],
  ])("a start at %s reads %s", (at, t) => expect(relativeStart(at, now)).toBe(t));

  it("counts a running execution from its own start", () => {
    expect(elapsedText("2024-05-01T11:58:55Z", now)).toBe("1:05");
  });

  it.each([
    ['provider said 429 "{"error":"rate limit exceeded"}"', null],
    ['429 "{\\"error\\":\\"rate limit exceeded\\"}"', null],
    ['500 "{"error":"boom"}"', '500 "{"error":"boom"}"'],
    ["y".repeat(200), "y".repeat(150)],
  ])("the error line of %s", (error, text) => {
    expect(errorLine(error)).toEqual(text === null ? { rateLimited: true } : { rateLimited: false, text });
  });
});

describe("the details panel's values", () => {
  it.each([
    ["a", "a", ["a", "a"]], ["a", null, "a"], [null, "b", "b"], [null, null, null], ["a", "b", ["a", "b"]],
  ] as const)("primary %s and fallback %s write %j", (p, f, v) => expect(presetValue(p, f)).toEqual(v));

  it("reads presets stored as a text or a list", () => {
    expect(presetsOf(["a", "b"])).toEqual(["a", "b"]);
    expect(presetsOf("a")).toEqual(["a", null]);
    expect(presetsOf(undefined)).toEqual([null, null]);
  });

  it("lists an unknown schedule first as custom, and a known one in place", () => {
    expect(scheduleChoices("every 2h")[0]).toEqual(["every 2h", "every 2h (custom)"]);
    expect(scheduleChoices("every 1h")[0]).toEqual(["manual", "manual"]);
    expect(scheduleChoices(null)).toHaveLength(10);
  });

  it("shows an unknown connection id as not connected under its id", () => {
    expect(connectionChip("gone", [{ id: "slack", name: "Slack", connected: true }])).toEqual({ name: "gone", connected: false });
    expect(connectionChip("slack", [{ id: "slack", name: "Slack", connected: true }])).toEqual({ name: "Slack", connected: true });
  });
});

describe("the agent's state", () => {
  const agent = (state: string, reason: string) => ({ state, reason, error: null, package: "p@1" });
  it.each([
    [{ data: [], agent: agent("installed", "") }, null],
    [{ data: [] }, null],
    [{ data: [], agent: agent("installing", "The coding agent p@1 is being installed.") },
      { state: "installing", reason: "The coding agent p@1 is being installed.", detail: null }],
    // The registry's words are the detail behind the sentence, never the sentence.
    [{ data: [], agent: { ...agent("failed", "The coding agent p@1 could not be installed: the package registry does not have it."),
      error: "pi installation failed: Resolving dependencies\nerror: GET http://registry/p - 404\n" } },
    { state: "failed", reason: "The coding agent p@1 could not be installed: the package registry does not have it.",
      detail: "pi installation failed: Resolving dependencies\nerror: GET http://registry/p - 404" }],
    [{ data: [], agent: agent("not_installed", "") }, { state: "not_installed", reason: "The coding agent p@1 is not installed.", detail: null }],
  ])("%j blocks runs as %j", async (body, expected) => {
    expect(await answerDeparture(loadDocument(), "GET", "/pipes", body)).toBeNull();
    expect(agentBlock(body)).toEqual(expected);
  });
});

describe("live output gathered over a frame", () => {
  const line = (pipeName: string, executionId: number, text: string) => ({ pipeName, executionId, line: text });

  it("adds one frame's lines in order and leaves other pipes' records as they were", () => {
    const other = { executionId: 3, lines: ["x"] };
    const before = { a: { executionId: 1, lines: ["one"] }, b: other };
    const after = appendLive(before, [line("a", 1, "two"), line("c", 7, "first"), line("a", 1, "three")]);
    expect(after).toEqual({ a: { executionId: 1, lines: ["one", "two", "three"] }, b: other, c: { executionId: 7, lines: ["first"] } });
    // Unchanged records keep their identity, so their cards are not drawn again.
    expect(after.b).toBe(other);
    expect(before.a.lines).toEqual(["one"]);
  });

  it("starts afresh on a new execution, keeps the newest lines of a chatty run, and ignores an empty frame", () => {
    const before = { a: { executionId: 1, lines: ["old"] } };
    expect(appendLive(before, [line("a", 2, "new")])).toEqual({ a: { executionId: 2, lines: ["new"] } });
    const flood = Array.from({ length: LIVE_LINES + 5 }, (_, i) => line("a", 1, `l${i}`));
    const kept = appendLive(before, flood).a.lines;
    expect(kept).toHaveLength(LIVE_LINES);
    expect(kept.at(-1)).toBe(`l${LIVE_LINES + 4}`);
    expect(kept[0]).toBe("l5");
    expect(appendLive(before, [])).toBe(before);
  });
});
