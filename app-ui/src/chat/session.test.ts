import { describe, expect, it } from "vitest";
import type { CommandResult } from "../lib/commands";
import type { AiPreset } from "../lib/settings-store";
import { promptErrorText, pipeRunOutput, requestRateLimitText } from "./protocol";
import { ChatSession, type SessionDeps } from "./session";

const preset = (over: Partial<AiPreset> = {}): AiPreset =>
  ({ id: "p", provider: "openai", url: "https://api.example/v1", model: "gpt-4.1", maxContextChars: 512000, defaultPreset: true, prompt: "", ...over });

const ok = (data: unknown = null): CommandResult => ({ status: "ok", data });

// A session over fake commands and a manual clock; `calls` records every command with its arguments.
function harness(over: Partial<SessionDeps> = {}) {
  let now = 1_000_000;
  let timers: { at: number; fn: () => void; id: number }[] = [];
  let nextId = 1;
  const calls: { cmd: string; args: unknown[] }[] = [];
  const toasts: string[] = [];
  let pid = 100;
  const record = (cmd: string, answer: (...a: unknown[]) => CommandResult | Promise<CommandResult>) =>
    (...args: unknown[]) => {
      calls.push({ cmd, args });
      return Promise.resolve(answer(...args));
    };
  const deps: SessionDeps = {
    piInfo: record("pi_info", () => ok({ running: false, pid: null })),
    piStart: record("pi_start", () => ok({ running: true, pid: ++pid })),
    piPrompt: record("pi_prompt", () => ok()),
    piAbort: record("pi_abort", () => ok()),
    piStop: record("pi_stop", () => ok()),
    piNewSession: record("pi_new_session", () => ok()),
    piUpdateConfig: record("pi_update_config", () => ok()),
    projectDir: async () => "/home/u/.brindlewood/pi-chat",
    account: () => ({ apiKey: "user-key", token: "tok", deviceId: "dev" }),
    fetchFrame: async () => ({ mimeType: "image/png", data: "AAAA" }),
    pipeExecutions: async () => [],
    toast: (t) => toasts.push(t.title),
    openLink: () => undefined,
    capture: () => undefined,
    now: () => now,
    setTimeout: (fn, ms) => {
      const id = nextId++;
      timers.push({ at: now + ms, fn, id });
      return id;
    },
    clearTimeout: (h) => {
      timers = timers.filter((t) => t.id !== h);
    },
    log: () => undefined,
    ...over,
  };
  const session = new ChatSession(deps);
  const flush = async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  };
  const advance = async (ms: number) => {
    const end = now + ms;
    for (;;) {
      await flush();
      const due = timers.filter((t) => t.at <= end).sort((a, b) => a.at - b.at)[0];
      if (!due) break;
      timers = timers.filter((t) => t !== due);
      now = due.at;
      due.fn();
    }
    now = end;
    await flush();
  };
  const sent = (cmd: string) => calls.filter((c) => c.cmd === cmd);
  const event = (e: Record<string, unknown>) => session.handlePiEvent({ sessionId: "chat", event: e });
  const text = (delta: string) => event({ type: "message_update", assistantMessageEvent: { type: "text_delta", delta } });
  return { session, calls, sent, toasts, advance, flush, event, text, tick: (ms: number) => (now += ms) };
}

describe("chat session", () => {
  it("a send to a stopped agent starts it first, and a second send during the start is refused", async () => {
    let release!: () => void;
    const h = harness({
      piStart: (...args) => {
        h.calls.push({ cmd: "pi_start", args });
        return new Promise((r) => (release = () => r(ok({ running: true, pid: 7 }))));
      },
    });
    h.session.setPreset(preset({ model: "claude-sonnet-4-5", apiKey: "sk-own" }));
    const first = h.session.send("hello");
    await h.flush();
    expect(h.session.snapshot().starting).toBe(true);
    await h.session.send("again");
    expect(h.toasts).toEqual(["Pi starting"]);
    release();
    await first;
    const [start] = h.sent("pi_start");
    expect(start.args).toEqual(["chat", "/home/u/.brindlewood/pi-chat", "user-key", "dev",
      { provider: "openai", url: "https://api.example/v1", model: "MiniMax-M2.7", apiKey: "sk-own", maxTokens: 4096 }]);
    expect(h.sent("pi_prompt").map((c) => c.args[1])).toEqual(["hello"]);
    expect(h.session.snapshot().messages.map((m) => [m.role, m.content])).toEqual([["user", "hello"], ["assistant", "Processing..."]]);
  });

  it("a failed start shows its error and sends nothing", async () => {
    const h = harness({ piStart: async () => ({ status: "error", error: "bun missing" }) });
    h.session.setPreset(preset());
    await h.session.send("hi");
    expect(h.toasts).toEqual(["Failed to start Pi"]);
    expect(h.sent("pi_prompt")).toEqual([]);
    expect(h.session.snapshot().messages).toEqual([]);
  });

  it("an agent that is not installed is said in the chat as one sentence with its detail, not as a toast, and the text is not sent", async () => {
    const reason = "The coding agent @gb/agent@1.0.0 could not be installed: the package registry does not have it.";
    let installed = false;
    const h = harness({
      piStart: async () => (installed ? ok({ running: true, pid: 7 }) : { status: "error", error: reason }),
      agentCheck: async () => ({ available: installed, reason: installed ? "" : reason, detail: installed ? null : "error: GET … - 404" }),
    });
    h.session.setPreset(preset());
    expect(await h.session.send("what did I read?")).toBe(false);
    expect(h.toasts).toEqual([]);
    expect(h.sent("pi_prompt")).toEqual([]);
    expect(h.session.snapshot().agentProblem).toEqual({ reason, detail: "error: GET … - 404" });
    // Installed since (the settings' "check again"): the next send starts it and the notice goes.
    installed = true;
    expect(await h.session.send("what did I read?")).toBe(true);
    expect(h.session.snapshot().agentProblem).toBeNull();
    expect(h.sent("pi_prompt").map((c) => c.args[1])).toHaveLength(1);
  });

  // The first seconds of a chat opened on a fresh install: the view has no preset until its
  // settings are read, then the default one; the question is sent at once, during the start.
  it.each([
    ["is not installed", false],
    ["starts", true],
  ])("a question sent as the chat opens, while the agent %s, leaves the input only when it joins the conversation", async (_name, installed) => {
    const reason = "The coding agent @gb/agent@9.9.9 could not be installed: the package registry does not have it.";
    let release!: () => void;
    const h = harness({
      piStart: (...args) => {
        h.calls.push({ cmd: "pi_start", args });
        return new Promise((r) => (release = () => r(installed ? ok({ running: true, pid: 7 }) : { status: "error", error: reason })));
      },
      agentCheck: async () => ({ available: false, state: "failed", reason, detail: "error: GET … - 404" }),
    });
    let taken = 0;
    const seen: { taken: number; notice: boolean; asked: boolean }[] = [];
    h.session.subscribe(() => {
      const s = h.session.snapshot();
      seen.push({ taken, notice: s.agentProblem !== null, asked: s.messages.some((m) => m.role === "user") });
    });
    h.session.setPreset(null);
    h.session.setPreset(preset({ id: "local", provider: "custom", url: "http://127.0.0.1:9/v1", model: "m-1" }));
    const sent = h.session.send("what did I read this morning?", undefined, {}, () => taken++);
    // Opening the chat is no change of preset, and the start is not restarted under the question.
    await h.advance(1000);
    expect(h.sent("pi_update_config")).toEqual([]);
    release();
    expect(await sent).toBe(installed);
    await h.advance(1000);
    expect(h.sent("pi_update_config")).toEqual([]);
    expect(taken).toBe(installed ? 1 : 0);
    if (installed) {
      expect(seen.find((s) => s.asked)?.taken).toBe(1);
      expect(h.sent("pi_prompt").map((c) => c.args[1])).toEqual(["what did I read this morning?"]);
    } else {
      expect(seen.some((s) => s.notice)).toBe(true);
      expect(h.session.snapshot().messages).toEqual([]);
      expect(h.sent("pi_prompt")).toEqual([]);
      expect(h.toasts).toEqual([]);
    }
  });

  it("a preset chosen while the agent starts is told to it once the start ended, not during it", async () => {
    let release!: () => void;
    const h = harness({
      piStart: (...args) => {
        h.calls.push({ cmd: "pi_start", args });
        return new Promise((r) => (release = () => r(ok({ running: true, pid: 7 }))));
      },
    });
    h.session.setPreset(preset({ model: "gpt-4.1" }));
    const sent = h.session.send("hello");
    await h.flush();
    h.session.setPreset(preset({ model: "gpt-5" }));
    await h.advance(2000);
    expect(h.sent("pi_update_config")).toEqual([]);
    release();
    await sent;
    expect((h.sent("pi_start")[0].args[4] as { model: string }).model).toBe("gpt-4.1");
    await h.advance(400);
    expect(h.sent("pi_update_config").map((c) => (c.args[1] as { model: string }).model)).toEqual(["gpt-5"]);
  });

  it("a notice given while the install still runs follows it to its outcome, or goes once the agent is installed", async () => {
    const spec = "@gb/agent@1.0.0";
    const failed = `The coding agent ${spec} could not be installed: the package registry does not have it.`;
    for (const outcome of ["failed", "installed"] as const) {
      const states = ["not_installed", "installing", "installing", outcome];
      let checks = 0;
      const h = harness({
        piStart: async () => ({ status: "error", error: "not installed" }),
        agentCheck: async () => {
          checks++;
          const state = states.length > 1 ? states.shift()! : states[0];
          if (state === "installed") return { available: true, state, reason: "", detail: null };
          const reason = state === "failed" ? failed : `The coding agent ${spec} is ${state === "installing" ? "being" : "not"} installed.`;
          return { available: false, state, reason, detail: state === "failed" ? "error: GET … - 404" : null };
        },
      });
      h.session.setPreset(preset());
      expect(await h.session.send("what did I read?")).toBe(false);
      expect(h.session.snapshot().agentProblem?.reason).toBe(`The coding agent ${spec} is not installed.`);
      await h.advance(2000);
      expect(h.session.snapshot().agentProblem?.reason).toBe(`The coding agent ${spec} is being installed.`);
      await h.advance(4000);
      if (outcome === "failed") {
        expect(h.session.snapshot().agentProblem).toEqual({ reason: failed, detail: "error: GET … - 404" });
        // The outcome is final: nothing more is asked.
        const asked = checks;
        await h.advance(60_000);
        expect(checks).toBe(asked);
        expect(h.session.snapshot().agentProblem?.reason).toBe(failed);
      } else {
        expect(h.session.snapshot().agentProblem).toBeNull();
      }
      h.session.dispose();
    }
  });

  it("streamed text, thinking and tools build the answer; a long tool result is cut", async () => {
    const h = harness();
    h.session.setPreset(preset());
    await h.session.send("what did I do?");
    h.event({ type: "message_update", assistantMessageEvent: { type: "thinking_start" } });
    h.event({ type: "message_update", assistantMessageEvent: { type: "thinking_delta", delta: "hmm" } });
    h.tick(2500);
    h.event({ type: "message_update", assistantMessageEvent: { type: "thinking_end" } });
    h.event({ type: "tool_execution_start", toolCallId: "t1", toolName: "bash", args: { command: "curl /search" } });
    h.event({ type: "tool_execution_end", toolCallId: "t1", result: { content: [{ text: "x".repeat(5000) }] }, isError: false });
    h.text("You ");
    h.text("wrote code.");
    h.event({ type: "agent_end", messages: [] });
    const answer = h.session.snapshot().messages[1];
    expect(answer.content).toBe("You wrote code.");
    expect(answer.contentBlocks).toEqual([
      { type: "thinking", text: "hmm", isThinking: false, durationMs: 2500 },
      { type: "tool", toolCall: { id: "t1", toolName: "bash", args: { command: "curl /search" }, isRunning: false, result: `${"x".repeat(2000)}\n... (truncated)`, isError: false } },
      { type: "text", text: "You wrote code." },
    ]);
    expect(h.session.snapshot().loading).toBe(false);
  });

  it("text arriving faster than frames is shown once a frame, whole, and before the events after it", async () => {
    const frames: (() => void)[] = [];
    const h = harness({ requestFrame: (fn) => void frames.push(fn) });
    h.session.setPreset(preset());
    await h.session.send("q");
    let changes = 0;
    h.session.subscribe(() => void (changes += 1));
    const answer = () => h.session.snapshot().messages[1];
    for (const w of ["a ", "b ", "c "]) h.text(w);
    expect([changes, frames.length, answer().content]).toEqual([0, 1, "Processing..."]);
    frames.shift()!();
    expect([changes, answer().content, h.session.snapshot().streamedChars]).toEqual([1, "a b c ", 6]);
    h.text("d ");
    h.event({ type: "tool_execution_start", toolCallId: "t", toolName: "read", args: {} });
    expect(answer().contentBlocks?.map((b) => b.type)).toEqual(["text", "tool"]);
    expect(answer().content).toBe("a b c d ");
    const before = changes;
    frames.shift()!();
    expect(changes).toBe(before);
    h.text("e");
    h.event({ type: "agent_end", messages: [] });
    expect(answer().content).toBe("a b c d e");
    frames.splice(0).forEach((f) => f());
    expect(answer().content).toBe("a b c d e");
  });

  it.each([
    ["only tool calls end with empty text", [{ type: "tool_execution_start", toolCallId: "a", toolName: "read", args: {} }], [], ""],
    ["nothing at all names the model", [], [], "No response from model — try again or check your AI preset in settings."],
    ["text only in the final messages", [], [{ role: "assistant", content: [{ type: "text", text: "late" }] }], "late"],
    ["an errored final message", [], [{ role: "assistant", stopReason: "error", errorMessage: "HTTP 429 too many" }], "Rate limited — try again in a moment."],
  ])("end of an answer: %s", async (_name, events, messages, content) => {
    const h = harness();
    h.session.setPreset(preset());
    await h.session.send("q");
    for (const e of events) h.event(e);
    h.event({ type: "agent_end", messages });
    expect(h.session.snapshot().messages[1].content).toBe(content);
  });

  it("events of other sessions and events without a pending answer change nothing", async () => {
    const h = harness();
    h.session.setPreset(preset());
    await h.session.send("q");
    h.session.handlePiEvent({ sessionId: "pipe-x", event: { type: "message_update", assistantMessageEvent: { type: "text_delta", delta: "no" } } });
    expect(h.session.snapshot().messages[1].content).toBe("Processing...");
    h.event({ type: "agent_end", messages: [] });
    h.text("stray");
    expect(h.session.snapshot().messages[1].content).not.toContain("stray");
  });

  it("a preset switch reconfigures the agent once, 400 ms after the last change, and the next prompt carries the conversation", async () => {
    const h = harness();
    h.session.setPreset(preset());
    await h.session.send("first");
    h.text("answer");
    h.event({ type: "agent_end", messages: [] });
    h.session.setPreset(preset({ model: "gpt-5" }));
    await h.advance(200);
    h.session.setPreset(preset({ model: "llama3" }));
    await h.advance(399);
    expect(h.sent("pi_update_config")).toEqual([]);
    await h.advance(1);
    expect(h.sent("pi_update_config").map((c) => (c.args[1] as { model: string }).model)).toEqual(["llama3"]);
    await h.session.send("second");
    const prompts = h.sent("pi_prompt").map((c) => c.args[1]);
    expect(prompts[1]).toBe("<conversation_history>\nuser: first\nassistant: answer\n</conversation_history>\n\nsecond");
  });

  it("context goes in front of the text sent, not of the message shown", async () => {
    const h = harness();
    h.session.setPreset(preset());
    await h.session.send("explain", undefined, { context: { text: "ctx", source: "timeline" }, images: ["data:image/jpeg;base64,QUJD"] });
    const [prompt] = h.sent("pi_prompt");
    expect(prompt.args[1]).toBe("[Context from timeline selection: ctx]\n\nexplain");
    expect(prompt.args[2]).toEqual([{ type: "image", mimeType: "image/jpeg", data: "QUJD" }]);
    expect(h.session.snapshot().messages[0].content).toBe("explain");
  });

  it("restarts a crashed agent after 1.5, 3, 6, 12 and 24 s and stops after the sixth crash in a minute", async () => {
    const h = harness();
    h.session.setPreset(preset());
    await h.session.send("q");
    const delays: number[] = [];
    for (let i = 0; i < 6; i++) {
      const before = h.sent("pi_start").length;
      const done = h.session.handleTerminated({ sessionId: "chat", pid: h.session.snapshot().status?.pid ?? 1 });
      let waited = 0;
      while (h.sent("pi_start").length === before && waited < 30_000) {
        await h.advance(500);
        waited += 500;
      }
      await done;
      delays.push(h.sent("pi_start").length > before ? waited : -1);
    }
    expect(delays).toEqual([1500, 3000, 6000, 12000, 24000, -1]);
    expect(h.session.snapshot().messages[1].content).toBe("AI agent crashed — restarting automatically...");
    expect(h.session.snapshot().status).toBeNull();
  });

  it("a stale termination (a newer agent already runs) only updates the status", async () => {
    const h = harness({ piInfo: async () => ok({ running: true, pid: 55 }) });
    const done = h.session.handleTerminated({ sessionId: "chat", pid: 54 });
    await h.advance(1500);
    await done;
    expect(h.sent("pi_start")).toEqual([]);
    expect(h.session.snapshot().status).toEqual({ running: true, pid: 55 });
  });

  it.each([
    ["a replaced instance ends", { pid: 7 }, false],
    ["the running instance ends", {}, true],
  ])("while an answer streams, %s: crash shown %s", async (_name, over, crashed) => {
    const h = harness();
    h.session.setPreset(preset());
    await h.session.send("q");
    h.text("partial ");
    const pid = h.session.snapshot().status?.pid;
    await Promise.all([h.session.handleTerminated({ sessionId: "chat", pid, ...over }), h.advance(1500)]);
    h.text("answer");
    const answer = h.session.snapshot().messages[1].content;
    expect(answer).toBe(crashed ? "partial " : "partial answer");
    expect(h.sent("pi_start")).toHaveLength(crashed ? 2 : 1);
  });

  it("a watched pipe that finishes with no output says so, and its messages carry pipe ids", async () => {
    let status = "running";
    const h = harness({ pipeExecutions: async () => [{ id: 9, status, stdout: "" }] });
    h.session.watch("digest", 9);
    await h.advance(1500);
    expect(h.session.snapshot().watching).not.toBeNull();
    status = "completed";
    await h.advance(3000);
    const msgs = h.session.snapshot().messages;
    expect(msgs.map((m) => m.id)).toEqual(["pipe-user-9", "pipe-digest-9"]);
    expect(msgs[1].content).toBe("Pipe completed with no output.");
    expect(h.session.snapshot().watching).toBeNull();
  });
});

describe("protocol texts", () => {
  it.each([
    ["Pi is already processing", null, "Error: AI is busy — please wait a moment and try again."],
    ["Broken pipe", preset({ provider: "native-ollama" }), "Error: Ollama is not running. Start it with: `ollama serve`"],
    ["agent has died", preset(), "Error: AI agent crashed — restarting automatically..."],
    ["model not found", preset({ model: "m1" }), 'Error: Model "m1" not found. Check your AI preset in settings.'],
    ["disk full", null, "Error: disk full"],
  ])("pi_prompt failure %j", (error, p, text) => {
    expect(promptErrorText(error, p)).toBe(text);
  });

  it.each([
    ["429 Rate limit exceeded, wait 12 seconds", "Rate limited — please wait 12 seconds and try again."],
    ["429 requests per minute", "Rate limited — please wait a moment and try again."],
    ["429", "Rate limited — try again in a moment or switch to a different model."],
  ])("rate limit %j", (error, text) => expect(requestRateLimitText(error)).toBe(text));

  it.each([
    [{ id: 1, status: "completed", stdout: '{"type":"content_block_delta","delta":{"type":"text_delta","text":"Hel"}}\nnot json\n{"type":"content_block_delta","delta":{"type":"text_delta","text":"lo "}}' }, "Hello"],
    [{ id: 1, status: "completed", stdout: '{"type":"message_end","message":{"role":"assistant","content":[{"type":"text","text":"done"}]}}' }, "done"],
    [{ id: 1, status: "failed", stdout: "", error_message: null, stderr: "boom" }, "Pipe failed: boom"],
    [{ id: 1, status: "failed", stdout: "" }, "Pipe failed: unknown error"],
  ])("pipe output %#", (run, text) => expect(pipeRunOutput(run)).toBe(text));
});
