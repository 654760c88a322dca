// Pure pieces of the chat's conversation with the agent: the provider configuration it is
// given, the texts its failures become, the prompt actually sent, and the output of a watched
// pipe run. The session (session.ts) strings them together.
import type { AiPreset } from "../lib/settings-store";
import type { ChatMessage, ContentBlock } from "./types";

const MODEL_ALIASES: Record<string, string> = {
  "claude-haiku-4-5": "MiniMax-M2.1",
  "claude-haiku-4-5-20251001": "MiniMax-M2.1",
  "claude-sonnet-4-5": "MiniMax-M2.7",
  "claude-sonnet-4-5-20250514": "MiniMax-M2.7",
  "claude-opus-4-6": "MiniMax-M2.7-pro",
  "claude-opus-4-6-20250828": "MiniMax-M2.7-pro",
};

// Older model names of stored presets, as the cloud offers them now.
export function aliasModel(model: string | undefined | null): string {
  const m = model ?? "";
  return MODEL_ALIASES[m] ?? m;
}

export interface ProviderConfig {
  provider: string;
  url: string;
  model: string;
  apiKey: string | null;
  maxTokens: number;
}

export function providerConfig(preset: AiPreset): ProviderConfig {
  const key = typeof preset.apiKey === "string" && preset.apiKey !== "" ? preset.apiKey : null;
  const maxTokens = typeof preset.maxTokens === "number" && preset.maxTokens > 0 ? preset.maxTokens : 4096;
  return { provider: preset.provider, url: preset.url || "", model: aliasModel(preset.model), apiKey: key, maxTokens };
}

const mentions = (text: string, ...words: string[]) => words.some((w) => text.toLowerCase().includes(w.toLowerCase()));

export const isRateLimit = (text: string) => mentions(text, "429", "rate limit");

// A rate-limit failure of a request (response, stream and retry errors). The wait the provider
// names is repeated when it gives one.
export function requestRateLimitText(error: string): string {
  if (mentions(error, "rate limit exceeded", "requests per minute")) {
    const wait = /wait (\d+) seconds/i.exec(error);
    return wait ? `Rate limited — please wait ${wait[1]} seconds and try again.` : "Rate limited — please wait a moment and try again.";
  }
  return "Rate limited — try again in a moment or switch to a different model.";
}

export const MESSAGE_RATE_LIMIT = "Rate limited — try again in a moment.";

// What a failed pi_prompt shows in place of the answer.
export function promptErrorText(error: string, preset: AiPreset | null): string {
  if (error.includes("already processing")) return "Error: AI is busy — please wait a moment and try again.";
  if (error.includes("Broken pipe") || error.includes("not running") || error.includes("has died")) {
    return preset?.provider === "native-ollama"
      ? "Error: Ollama is not running. Start it with: `ollama serve`"
      : "Error: AI agent crashed — restarting automatically...";
  }
  if (error.includes("not found")) return `Error: Model "${preset?.model ?? ""}" not found. Check your AI preset in settings.`;
  return `Error: ${error}`;
}

export function noResponseText(preset: AiPreset | null): string {
  return preset?.provider === "native-ollama"
    ? "No response — is Ollama running? Start it with `ollama serve` and make sure the model is pulled."
    : "No response from model — try again or check your AI preset in settings.";
}

// The answer already shows a failure: the end of the answer must not overwrite it.
export const showsError = (content: string) =>
  content.startsWith("Error:") || content.includes("Rate limited") || content.includes("rate limit");

const HISTORY_MESSAGES = 40;

// The text given to the agent: an attached context first, and, when the agent's session does not
// hold the visible conversation yet, the earlier messages inside history tags.
export function promptForAgent(
  text: string,
  opts: { context?: { text: string; source: string } | null; earlier: ChatMessage[]; historySynced: boolean },
): string {
  let out = text;
  if (opts.context) {
    const from = opts.context.source === "timeline" ? "timeline selection" : "search";
    out = `[Context from ${from}: ${opts.context.text}]\n\n${out}`;
  }
  if (!opts.historySynced && opts.earlier.length > 0) {
    const lines = opts.earlier.slice(-HISTORY_MESSAGES).map((m) => `${m.role}: ${m.content}`);
    out = `<conversation_history>\n${lines.join("\n")}\n</conversation_history>\n\n${out}`;
  }
  return out;
}

export const TOOL_RESULT_LIMIT = 2000;

// A tool's result as the chat keeps it: the texts of its content, cut when long.
export function toolResultText(result: unknown): string {
  const content = (result as { content?: unknown } | null)?.content;
  const text = Array.isArray(content)
    ? content.map((c) => (c && typeof c === "object" && typeof (c as { text?: unknown }).text === "string" ? (c as { text: string }).text : ""))
      .filter((t) => t !== "").join("\n")
    : typeof result === "string" ? result : "";
  return text.length > TOOL_RESULT_LIMIT ? `${text.slice(0, TOOL_RESULT_LIMIT)}\n... (truncated)` : text;
}

// Texts of the text parts of an agent message's content.
export function messageTexts(message: unknown): string[] {
  const content = (message as { content?: unknown } | null)?.content;
  if (typeof content === "string") return content ? [content] : [];
  if (!Array.isArray(content)) return [];
  return content.filter((c) => c && c.type === "text" && typeof c.text === "string" && c.text !== "").map((c) => c.text as string);
}

export interface PipeExecution {
  id: number | string;
  status: string;
  stdout?: string | null;
  stderr?: string | null;
  error_message?: string | null;
}

// The answer of a finished pipe run, rebuilt from the JSON lines of its output.
export function pipeRunOutput(run: PipeExecution): string {
  const pieces: string[] = [];
  for (const line of (run.stdout ?? "").split("\n")) {
    let e: Record<string, unknown>;
    try {
      e = JSON.parse(line);
    } catch {
      continue;
    }
    if (!e || typeof e !== "object") continue;
    const delta = e.delta as { type?: string; text?: string } | undefined;
    if (e.type === "content_block_delta" && delta?.type === "text_delta" && typeof delta.text === "string") pieces.push(delta.text);
    const message = e.message as { role?: string } | undefined;
    if ((e.type === "message_start" || e.type === "message_end") && message?.role === "assistant") pieces.push(...messageTexts(message));
  }
  const text = pieces.join("").trim();
  if (text) return text;
  if (run.status === "failed") return `Pipe failed: ${run.error_message || run.stderr || "unknown error"}`;
  return "Pipe completed with no output.";
}

// The delay before the n-th automatic restart after a crash (n from 1).
export const restartDelayMs = (n: number) => 1500 * 2 ** (n - 1);

// Text blocks joined, for a message whose content is empty.
export const blockTexts = (blocks: ContentBlock[] | undefined) =>
  (blocks ?? []).filter((b): b is Extract<ContentBlock, { type: "text" }> => b.type === "text").map((b) => b.text);
