// The chat view's side of its conversation with the coding agent (session "chat"): starting,
// reconfiguring, prompting, aborting and restarting the agent through the shell's commands,
// turning its streamed events into messages, and following a watched pipe run in the same list.
//
// One ChatSession per chat view. It is a plain object with a snapshot and change listeners, so
// the whole protocol runs under Vitest with fake commands and a manual clock; the view reads it
// through useSyncExternalStore. Everything runs on the page's one thread.
import type { CommandResult } from "../lib/commands";
import type { AiPreset } from "../lib/settings-store";
import {
  aliasModel, blockTexts, isRateLimit, MESSAGE_RATE_LIMIT, messageTexts, noResponseText, pipeRunOutput, promptErrorText,
  promptForAgent, providerConfig, requestRateLimitText, restartDelayMs, showsError, toolResultText, type PipeExecution,
} from "./protocol";
import { CHAT_SESSION, PROCESSING, type ChatMessage, type ContentBlock } from "./types";

export interface AgentStatus {
  running: boolean;
  pid?: number | null;
}

type Result = Promise<CommandResult<unknown>>;

export interface SessionDeps {
  piInfo(sessionId: string): Result;
  piStart(sessionId: string, projectDir: string, userToken: string | null, deviceId: string | null, config: unknown): Result;
  piPrompt(sessionId: string, message: string, images: { type: "image"; mimeType: string; data: string }[] | null): Result;
  piAbort(sessionId: string): Result;
  piStop(sessionId: string): Result;
  piNewSession(sessionId: string): Result;
  piUpdateConfig(userToken: string | null, config: unknown): Result;
  // The agent's install state (pi_check): a start that fails because the agent is not
  // installed is then told as that one sentence, with the install's words as its detail.
  // An install not yet ended ("installing", or "not_installed" before it began) is followed
  // until it ends, so the sentence shown is the install's outcome, not its first moment.
  agentCheck?(): Promise<{ available: boolean; state?: string; reason: string; detail: string | null } | null>;
  projectDir(): Promise<string>;
  // The signed-in user's key and the device id, read at each start.
  account(): { apiKey: string | null; token: string | null; deviceId: string | null };
  fetchFrame(frameId: string): Promise<{ mimeType: string; data: string }>;
  pipeExecutions(pipeName: string): Promise<PipeExecution[]>;
  toast(t: { title: string; description?: string; variant?: "default" | "destructive"; action?: { label: string; altText: string; onClick(): void } }): void;
  openLink(url: string): void;
  capture(event: string, props: Record<string, unknown>): void;
  // Asked once per answer when its text passes 500 characters (follow-up questions).
  onLongAnswer?(prompt: string, answer: string): void;
  // Called when a send starts: follow-ups are dropped and a running request cancelled.
  onSendStarted?(): void;
  now(): number;
  // Runs fn before the next paint (the page's animation frame). Streamed text arriving faster
  // than frames is shown once per frame; without it each token is shown at once.
  requestFrame?(fn: () => void): void;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  log(...args: unknown[]): void;
}

export interface SessionSnapshot {
  messages: ChatMessage[];
  status: AgentStatus | null;
  loading: boolean;
  streaming: boolean;
  starting: boolean;
  streamedChars: number;
  watching: { pipeName: string; executionId: string | number } | null;
  // Counts the times the whole conversation was replaced (a conversation opened from history).
  replaced: number;
  // Why the agent cannot run, once a start found it missing; cleared by a start that works.
  agentProblem: { reason: string; detail: string | null } | null;
}

export interface Attachments {
  images?: string[];
  context?: { text: string; source: string } | null;
  frameId?: string | null;
}

const INFO_POLL_MS = 3000;
// How often, and for how long at most, a notice about an install still running is brought up
// to date.
const AGENT_FOLLOW_MS = 2000;
const AGENT_FOLLOW_LIMIT_MS = 15 * 60 * 1000;
const CONFIG_SETTLE_MS = 400;
const CRASH_WINDOW_MS = 60_000;
const MAX_CRASHES = 5;
const FOLLOW_UP_CHARS = 500;
const WATCH_FIRST_POLL_MS = 1500;
const WATCH_POLL_MS = 3000;
const WATCH_POLLS = 10;

const errorText = (r: CommandResult<unknown>) => (r.status === "error" ? r.error : "");
const exceptionText = (e: unknown) => (e instanceof Error ? e.message : typeof e === "string" ? e : "") || "Unknown error";

export class ChatSession {
  private snap: SessionSnapshot = { messages: [], status: null, loading: false, streaming: false, starting: false, streamedChars: 0, watching: null, replaced: 0, agentProblem: null };
  private listeners = new Set<() => void>();
  private streamText = "";
  private pendingId: string | null = null;
  private blocks: ContentBlock[] = [];
  private thinkingStart = 0;
  private followUpAsked = false;
  private lastPrompt = "";
  historySynced = false;
  private userStop = false;
  private crashes = 0;
  private lastCrash = 0;
  private configKey: string | null = null;
  private configTimer: unknown = null;
  autoSend = false;
  private preset: AiPreset | null = null;
  private timers = new Set<unknown>();
  private disposed = false;
  // Streamed text taken in but not yet in the snapshot, and whether a frame is asked for it.
  private textUnshown = false;
  private frameAsked = false;

  // `deps` is public so the view can set the follow-up hooks after building the session.
  constructor(readonly deps: SessionDeps) {}

  // ---- Snapshot and listeners, for useSyncExternalStore.
  snapshot = (): SessionSnapshot => this.snap;
  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };
  private set(patch: Partial<SessionSnapshot>) {
    this.snap = { ...this.snap, ...patch };
    this.listeners.forEach((l) => l());
  }
  private later(fn: () => void, ms: number): unknown {
    const h = this.deps.setTimeout(() => {
      this.timers.delete(h);
      if (!this.disposed) fn();
    }, ms);
    this.timers.add(h);
    return h;
  }
  private sleep(ms: number): Promise<void> {
    return new Promise((r) => this.later(r, ms));
  }

  get selectedPreset(): AiPreset | null {
    return this.preset;
  }
  get pendingMessageId(): string | null {
    return this.pendingId;
  }

  // ---- Status polling: once at start, then every 3 s.
  startPolling() {
    const poll = async () => {
      await this.refreshInfo();
      this.later(poll, INFO_POLL_MS);
    };
    void poll();
  }

  async refreshInfo(): Promise<AgentStatus | null> {
    try {
      const r = await this.deps.piInfo(CHAT_SESSION);
      if (r.status === "ok") {
        this.set({ status: (r.data as AgentStatus) ?? null });
        return this.snap.status;
      }
    } catch (e) {
      this.deps.log("[Pi] info failed:", e);
    }
    return null;
  }

  // ---- The configuration given to the agent.
  private configOf(preset: AiPreset | null) {
    const { apiKey } = this.deps.account();
    return JSON.stringify([preset?.provider ?? null, aliasModel(preset?.model), apiKey ?? null]);
  }

  // The selected preset changed (or the user's key): a running agent is told 400 ms after the
  // last such change. The first configuration seen is only remembered; no preset yet (the view
  // before its settings are read) is none, or opening a chat would restart the agent.
  setPreset(preset: AiPreset | null) {
    this.preset = preset;
    const key = this.configOf(preset);
    if (this.configKey === null) {
      if (preset) this.configKey = key;
      return;
    }
    if (key === this.configKey) {
      if (this.configTimer !== null) this.deps.clearTimeout(this.configTimer);
      this.configTimer = null;
      return;
    }
    if (this.configTimer !== null) this.deps.clearTimeout(this.configTimer);
    const tell = () => {
      this.configTimer = null;
      // The shell restarts the agent for a new configuration: told during a start, it would end
      // the instance the start is about to answer with. The start's end decides instead (it
      // remembers the configuration it started with).
      if (this.snap.starting) {
        this.configTimer = this.later(tell, CONFIG_SETTLE_MS);
        return;
      }
      const now = this.configOf(this.preset);
      if (now === this.configKey) return;
      this.configKey = now;
      this.historySynced = false;
      if (!this.preset) return;
      this.deps.piUpdateConfig(this.deps.account().apiKey, providerConfig(this.preset))
        .then((r) => r.status === "error" && this.deps.log("[Pi] update config failed:", r.error))
        .catch((e) => this.deps.log("[Pi] update config failed:", e));
    };
    this.configTimer = this.later(tell, CONFIG_SETTLE_MS);
  }

  // ---- Starting the agent.
  private async startAgent(): Promise<boolean> {
    if (this.snap.starting) {
      this.deps.toast({ title: "Pi starting", description: "Please wait a moment" });
      return false;
    }
    this.set({ starting: true });
    try {
      const [r, startedWith] = await this.callStart();
      if (r.status === "ok" && (r.data as AgentStatus)?.running) {
        this.set({ status: r.data as AgentStatus, agentProblem: null });
        this.historySynced = false;
        this.crashes = 0;
        this.configKey = startedWith;
        return true;
      }
      if (await this.noteMissingAgent()) return false;
      this.deps.toast({ title: "Failed to start Pi", description: errorText(r) || "Unknown error", variant: "destructive" });
      return false;
    } catch (e) {
      this.deps.toast({ title: "Failed to start Pi", description: exceptionText(e), variant: "destructive" });
      return false;
    } finally {
      this.set({ starting: false });
    }
  }

  // After a failed start: when the agent is not installed, that is what the user is told (in
  // the chat, not as a toast), and true is answered.
  private async noteMissingAgent(): Promise<boolean> {
    const check = await this.deps.agentCheck?.().catch(() => null);
    if (!check || check.available) return false;
    this.set({ agentProblem: { reason: check.reason, detail: check.detail } });
    if (installUnended(check.state)) this.followAgentInstall(this.deps.now() + AGENT_FOLLOW_LIMIT_MS);
    return true;
  }

  // Brings the notice up to date while the install runs: its outcome replaces the first
  // sentence, and an agent installed meanwhile takes the notice away. A start that works, or a
  // notice already gone, ends the following.
  private followAgentInstall(until: number) {
    this.later(async () => {
      if (this.disposed || !this.snap.agentProblem) return;
      const check = await this.deps.agentCheck?.().catch(() => null);
      if (this.disposed || !this.snap.agentProblem || !check) return;
      if (check.available) {
        this.set({ agentProblem: null });
        return;
      }
      this.set({ agentProblem: { reason: check.reason, detail: check.detail } });
      if (installUnended(check.state) && this.deps.now() < until) this.followAgentInstall(until);
    }, AGENT_FOLLOW_MS);
  }

  // The start's answer, and the configuration it started with (the preset may change meanwhile).
  private async callStart(): Promise<[CommandResult<unknown>, string]> {
    const account = this.deps.account();
    const config = this.preset ? providerConfig(this.preset) : null;
    const key = this.configOf(this.preset);
    return [await this.deps.piStart(CHAT_SESSION, await this.deps.projectDir(), account.apiKey, account.deviceId, config), key];
  }

  // ---- Stream state.
  private clearStream() {
    this.textUnshown = false;
    this.streamText = "";
    this.pendingId = null;
    this.blocks = [];
    this.thinkingStart = 0;
    this.followUpAsked = false;
    this.set({ streamedChars: 0 });
  }
  private finish() {
    this.clearStream();
    this.set({ loading: false, streaming: false });
  }

  private updatePending(patch: (m: ChatMessage) => ChatMessage, extra: Partial<SessionSnapshot> = {}) {
    if (!this.pendingId) return;
    const id = this.pendingId;
    this.set({ messages: this.snap.messages.map((m) => (m.id === id ? patch(m) : m)), ...extra });
  }
  private pendingMessage(): ChatMessage | undefined {
    return this.snap.messages.find((m) => m.id === this.pendingId);
  }
  // The pending answer rebuilt from the blocks, a new list each time so the display updates.
  // Every rebuild carries all text streamed so far, so a frame still asked for has nothing left.
  private rebuild(content?: string, extra: Partial<SessionSnapshot> = {}) {
    this.textUnshown = false;
    const blocks = this.blocks.map((b) => (b.type === "tool" ? { ...b, toolCall: { ...b.toolCall } } : { ...b }));
    this.updatePending((m) => ({ ...m, contentBlocks: blocks, ...(content !== undefined ? { content } : {}) }), extra);
  }
  private showStreamedText() {
    this.rebuild(this.streamText, { streamedChars: this.streamText.length });
  }
  // Anything else that changes the answer comes after the text before it, as it did on the wire.
  private showUnshownText() {
    if (this.textUnshown) this.showStreamedText();
  }
  // Text deltas are shown together at the next frame, never dropped: one snapshot (and so one
  // render of the answer) per frame however many tokens came in it.
  private textArrived() {
    this.textUnshown = true;
    if (!this.deps.requestFrame) return this.showStreamedText();
    if (this.frameAsked) return;
    this.frameAsked = true;
    this.deps.requestFrame(() => {
      this.frameAsked = false;
      if (this.textUnshown && !this.disposed) this.showStreamedText();
    });
  }

  // ---- Sending.
  // False when nothing was sent (the agent could not be started). `taken` is called when the
  // question joins the conversation, and only then: the view empties its input there, so a
  // question the agent could not take never leaves the input, not even between the notice
  // being drawn and the answer arriving.
  async send(text: string, displayLabel?: string, attach: Attachments = {}, taken?: () => void): Promise<boolean> {
    if (!this.snap.status?.running && !this.autoSend) {
      if (!(await this.startAgent())) return false;
    }
    if (this.pendingId) {
      this.deps.piAbort(CHAT_SESSION).catch((e) => this.deps.log("[Pi] abort failed:", e));
      this.clearStream();
    }
    const sentAt = this.deps.now();
    const earlier = this.snap.messages;
    const user: ChatMessage = { id: String(sentAt), role: "user", content: text, timestamp: sentAt };
    if (displayLabel) user.displayContent = displayLabel;
    if (attach.images?.length) user.images = [...attach.images];
    const assistantId = String(sentAt + 1);
    this.streamText = "";
    this.blocks = [];
    this.lastPrompt = text;
    this.deps.onSendStarted?.();
    taken?.();
    this.set({ messages: [...earlier, user], loading: true, streaming: true, streamedChars: 0 });
    this.pendingId = assistantId;
    this.deps.capture("chat_message_sent", {
      provider: this.preset?.provider, model: this.preset?.model, has_images: Boolean(attach.images?.length || attach.frameId),
      has_context: Boolean(attach.context), message_index: earlier.filter((m) => m.role === "user").length,
    });

    const images: { type: "image"; mimeType: string; data: string }[] = [];
    if (attach.frameId) {
      try {
        images.push({ type: "image", ...(await this.deps.fetchFrame(attach.frameId)) });
      } catch (e) {
        this.deps.log("failed to fetch attached frame:", e);
      }
    }
    for (const url of attach.images ?? []) {
      const m = /^data:(image\/[\w.+-]+);base64,(.*)$/s.exec(url);
      if (m) images.push({ type: "image", mimeType: m[1], data: m[2] });
    }
    this.set({ messages: [...this.snap.messages, { id: assistantId, role: "assistant", content: PROCESSING, timestamp: sentAt + 1 }] });
    const message = promptForAgent(text, { context: attach.context, earlier, historySynced: this.historySynced });
    this.historySynced = true;
    try {
      const r = await this.deps.piPrompt(CHAT_SESSION, message, images.length ? images : null);
      if (r.status === "error") this.failPrompt(promptErrorText(r.error, this.preset), assistantId);
    } catch (e) {
      this.failPrompt(`Error: ${exceptionText(e)}`, assistantId);
    }
    return true;
  }

  private failPrompt(text: string, id: string) {
    this.set({ messages: this.snap.messages.map((m) => (m.id === id ? { ...m, content: text } : m)) });
    if (this.pendingId === id) this.clearStream();
    this.set({ loading: false, streaming: false });
  }

  // ---- Stop, new session, conversation replacement (history).
  async stop() {
    this.deps.piAbort(CHAT_SESSION).catch((e) => this.deps.log("[Pi] abort failed:", e));
    this.finish();
  }

  abortPending() {
    if (!this.pendingId) return;
    this.deps.piAbort(CHAT_SESSION).catch((e) => this.deps.log("[Pi] Failed to abort:", e));
    this.clearStream();
  }

  replaceMessages(messages: ChatMessage[], historySynced: boolean) {
    this.historySynced = historySynced;
    this.set({ messages, loading: false, streaming: false, replaced: this.snap.replaced + 1 });
  }

  // "New" chat: a pending answer is stopped with the agent itself (the user-stop flag keeps
  // that from counting as a crash); an idle agent starts a fresh session.
  async newChat() {
    if (this.snap.status?.running && this.pendingId) {
      this.userStop = true;
      await this.deps.piStop(CHAT_SESSION).catch((e) => this.deps.log("[Pi] stop failed:", e));
      this.clearStream();
      try {
        const [r] = await this.callStart();
        if (r.status === "ok") {
          this.set({ status: r.data as AgentStatus });
          this.historySynced = true;
        } else {
          this.deps.log("[Pi] Failed to restart after new chat:", r.error);
        }
      } catch (e) {
        this.deps.log("[Pi] Failed to restart after new chat:", e);
      }
    } else if (this.snap.status?.running) {
      await this.deps.piNewSession(CHAT_SESSION).catch((e) => this.deps.log("[Pi] new session failed:", e));
    }
    this.finish();
    this.historySynced = true;
    this.set({ messages: [] });
  }

  // ---- Events.
  handlePiEvent(payload: { sessionId?: string; event?: Record<string, unknown> } | null) {
    if (!payload || payload.sessionId !== CHAT_SESSION || !payload.event) return;
    this.applyEvent(payload.event);
  }

  handlePipeEvent(payload: { pipeName?: string; executionId?: unknown; event?: Record<string, unknown> } | null) {
    if (!this.snap.watching || !payload?.event) return;
    if (payload.pipeName !== this.snap.watching.pipeName) return;
    this.applyEvent(payload.event);
  }

  applyEvent(e: Record<string, unknown>) {
    const type = e.type;
    const ev = type === "message_update" ? (e.assistantMessageEvent as Record<string, unknown> | undefined) : undefined;
    if (ev?.type !== "text_delta") this.showUnshownText();
    if (type === "message_update") {
      if (ev) this.applyStream(ev);
      return;
    }
    if (type === "tool_execution_start") {
      if (!this.pendingId) return;
      const args = e.args && typeof e.args === "object" ? (e.args as Record<string, unknown>) : {};
      this.blocks.push({ type: "tool", toolCall: { id: String(e.toolCallId ?? this.deps.now()), toolName: String(e.toolName ?? "unknown"), args, isRunning: true } });
      this.rebuild();
      return;
    }
    if (type === "tool_execution_end") {
      if (!this.pendingId) return;
      const block = this.blocks.find((b) => b.type === "tool" && b.toolCall.id === String(e.toolCallId));
      if (block && block.type === "tool") {
        block.toolCall = { ...block.toolCall, isRunning: false, result: toolResultText(e.result), isError: Boolean(e.isError) };
        this.rebuild();
      }
      return;
    }
    if (type === "agent_end") return this.endAnswer(Array.isArray(e.messages) ? e.messages : []);
    if (type === "response" && e.success === false) {
      const error = String(e.error ?? "") || "Unknown error";
      const rate = isRateLimit(error);
      this.showError(rate ? requestRateLimitText(error) : `Error: ${error}`);
      this.deps.capture("chat_response_error", { provider: this.preset?.provider, model: this.preset?.model, error_type: rate ? "rate_limit" : "other" });
      if (this.snap.watching) this.set({ watching: null });
      this.finish();
      return;
    }
    if (type === "auto_retry_end" && e.success === false) {
      const error = String(e.finalError ?? "") || "Request failed after retries";
      this.showError(isRateLimit(error) ? requestRateLimitText(error) : `Error: ${error}`);
      return;
    }
    if ((type === "message_start" || type === "message_end")) {
      const m = e.message as { role?: string; stopReason?: string; errorMessage?: string; error?: string } | undefined;
      if (m?.role === "assistant" && m.stopReason === "error") {
        const error = m.errorMessage || m.error || "";
        this.showError(isRateLimit(error) || error.includes("rate_limit") ? MESSAGE_RATE_LIMIT : `Error: ${error || "Unknown error"}`);
        this.finish();
      }
      return;
    }
    if (type === "pipe_done" && this.snap.watching) {
      this.updatePending((m) => ({ ...m, content: this.streamText || "Pipe completed with no output." }));
      this.set({ watching: null });
      this.finish();
    }
  }

  private showError(text: string) {
    this.updatePending((m) => ({ ...m, content: text }));
  }

  private applyStream(ev: Record<string, unknown>) {
    const kind = ev.type;
    if (kind === "error") {
      const reason = String(ev.reason ?? "");
      const error = String(ev.error ?? "");
      const all = [reason, error].filter(Boolean).join(" ");
      if (all.includes("already processing")) return this.deps.log("[Pi] stream error:", all);
      if (isRateLimit(all)) return this.showError(requestRateLimitText(all));
      return this.showError(all ? `Error: ${all}` : "Something went wrong");
    }
    if (!this.pendingId) return;
    if (kind === "text_delta") {
      const delta = String(ev.delta ?? "");
      const before = this.streamText.length;
      this.streamText += delta;
      const last = this.blocks[this.blocks.length - 1];
      if (last?.type === "text") last.text += delta;
      else this.blocks.push({ type: "text", text: delta });
      this.textArrived();
      if (!this.followUpAsked && before <= FOLLOW_UP_CHARS && this.streamText.length > FOLLOW_UP_CHARS) {
        this.followUpAsked = true;
        this.deps.onLongAnswer?.(this.lastPrompt, this.streamText);
      }
    } else if (kind === "thinking_start") {
      this.thinkingStart = this.deps.now();
      this.blocks.push({ type: "thinking", text: "", isThinking: true });
      const m = this.pendingMessage();
      this.rebuild(m?.content === PROCESSING ? "" : undefined);
    } else if (kind === "thinking_delta") {
      const last = [...this.blocks].reverse().find((b) => b.type === "thinking");
      if (last && last.type === "thinking") last.text += String(ev.delta ?? "");
      this.rebuild();
    } else if (kind === "thinking_end") {
      const last = [...this.blocks].reverse().find((b) => b.type === "thinking");
      if (last && last.type === "thinking") {
        last.isThinking = false;
        last.durationMs = this.deps.now() - this.thinkingStart;
        if (typeof ev.content === "string") last.text = ev.content;
      }
      this.rebuild();
    }
  }

  private endAnswer(messages: unknown[]) {
    if (this.snap.watching || !this.pendingId) return;
    const assistant = messages.filter((m) => (m as { role?: string })?.role === "assistant") as Record<string, unknown>[];
    let text = this.streamText || assistant.flatMap((m) => messageTexts(m)).join("\n\n");
    const failed = assistant.find((m) => m.stopReason === "error");
    if (failed && !text) {
      const error = String(failed.errorMessage ?? failed.error ?? "");
      text = isRateLimit(error) ? MESSAGE_RATE_LIMIT : `Error: ${error}`;
    }
    const current = this.pendingMessage();
    const content = current?.content ?? PROCESSING;
    if (!showsError(content) && !(content !== PROCESSING && !text)) {
      if (text) {
        if (!this.streamText && !this.blocks.some((b) => b.type === "text")) this.blocks.push({ type: "text", text });
        this.rebuild(text);
      } else if (this.blocks.length > 0) {
        this.rebuild("");
      } else {
        this.rebuild(noResponseText(this.preset));
      }
    }
    this.deps.capture("chat_response_received", {
      provider: this.preset?.provider, model: this.preset?.model,
      has_tool_use: this.blocks.some((b) => b.type === "tool"), response_length: this.streamText.length,
    });
    this.finish();
  }

  // A line the agent wrote to its error output, while an answer is pending.
  handleLog(line: string) {
    if (!this.pendingId) return;
    if (line.includes("401")) {
      const token = this.deps.account().token ?? "";
      this.deps.toast({
        title: "API 密钥已过期或无效", description: "请重新认证以继续使用 LLM 功能", variant: "destructive",
        action: { label: "重新认证", altText: "重新认证", onClick: () => this.deps.openLink(`brindlewood://?api_key=${token}`) },
      });
    } else if (line.includes("429") || line.includes("rate")) {
      this.showError("Rate limited — try again in a moment or switch to a different model.");
    } else if (["content must be a string", "does not support images", "image_url is not supported"].some((s) => line.includes(s))) {
      this.showError("This model doesn't support images — try a vision-capable model (e.g. llama-4-scout on Groq, gpt-4o on OpenAI).");
    } else if (line.includes("not found")) {
      this.deps.toast({ title: "Pi agent error", description: `Model not found: ${line}. Check your AI preset in settings.`, variant: "destructive" });
    } else if (line.includes("ECONNREFUSED") || line.includes("connection refused")) {
      this.deps.toast({ title: "Pi agent error", description: "Cannot connect to Ollama — is it running? Start with: ollama serve", variant: "destructive" });
    }
  }

  // ---- Crash and restart.
  async handleTerminated(payload: { sessionId?: string; pid?: number } | null) {
    if (payload?.sessionId !== CHAT_SESSION) return;
    if (this.userStop) {
      this.userStop = false;
      return;
    }
    // An instance that a start replaced (our own start, or the shell's restart on a changed
    // preset) ending is no crash: the pending answer comes from the new one.
    const current = this.snap.status?.pid;
    if (this.snap.starting || (payload.pid != null && current != null && payload.pid !== current)) return;
    this.showUnshownText();
    const pending = this.pendingMessage();
    if (pending && (pending.content === PROCESSING || pending.content === "")) {
      this.updatePending((m) => ({ ...m, content: "AI agent crashed — restarting automatically..." }));
    }
    if (this.pendingId) this.finish();
    const now = this.deps.now();
    if (now - this.lastCrash > CRASH_WINDOW_MS) this.crashes = 0;
    this.lastCrash = now;
    this.crashes += 1;
    if (this.crashes > MAX_CRASHES) {
      this.deps.log("[Pi] crash loop: not restarting the agent");
      this.set({ status: null });
      return;
    }
    await this.sleep(restartDelayMs(this.crashes));
    const info = await this.refreshInfo();
    if (info?.running && info.pid !== payload.pid) return;
    if (this.snap.starting) return;
    try {
      const [r, startedWith] = await this.callStart();
      if (r.status === "ok") {
        this.set({ status: r.data as AgentStatus });
        this.historySynced = false;
        this.configKey = startedWith;
      } else {
        this.set({ status: null });
      }
    } catch {
      this.set({ status: null });
    }
  }

  // ---- Watching a pipe run.
  watch(pipeName: string, executionId: string | number, presetId?: string | null, presets: AiPreset[] = []) {
    const chosen = presetId ? presets.find((p) => p.id === presetId) : undefined;
    if (chosen) this.preset = chosen;
    const id = `pipe-${pipeName}-${executionId}`;
    this.clearStream();
    this.pendingId = id;
    if (!this.snap.messages.some((m) => m.id === id)) {
      const at = this.deps.now();
      this.set({
        messages: [...this.snap.messages,
          { id: `pipe-user-${executionId}`, role: "user", content: `Watching pipe: ${pipeName}`, timestamp: at },
          { id, role: "assistant", content: "", timestamp: at }],
      });
    }
    this.set({ watching: { pipeName, executionId }, streaming: true, loading: true });
    let polls = 0;
    const poll = async () => {
      if (this.pendingId !== id) return;
      polls += 1;
      try {
        const runs = await this.deps.pipeExecutions(pipeName);
        const run = runs.find((r) => String(r.id) === String(executionId));
        if (this.pendingId !== id) return;
        if (run && run.status !== "running") return this.endWatch(pipeRunOutput(run));
      } catch (e) {
        this.deps.log("[chat] pipe executions failed:", e);
      }
      if (polls >= WATCH_POLLS) return this.endWatch(this.streamText || "Pipe is still running — check execution history for results.");
      this.later(poll, WATCH_POLL_MS);
    };
    this.later(poll, WATCH_FIRST_POLL_MS);
  }

  private endWatch(text: string) {
    this.showUnshownText();
    this.updatePending((m) => ({ ...m, content: text }));
    this.set({ watching: null });
    this.finish();
  }

  dispose() {
    this.disposed = true;
    this.timers.forEach((t) => this.deps.clearTimeout(t));
    this.timers.clear();
    this.deps.piAbort(CHAT_SESSION).catch(() => undefined);
  }
}

const installUnended = (state: string | undefined) => state === "installing" || state === "not_installed";

// Text content of a saved message (history) or of a message without text: blocks' texts.
export const contentOrBlocks = (m: ChatMessage) => m.content || blockTexts(m.contentBlocks).join("\n");
