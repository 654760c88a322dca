// AI presets: how they are named, validated and shown, and the list operations of the AI
// settings section, the preset editor and the compact selector. Every operation answers the
// new list (and the top-level keys to write with it); the callers save through updateSettings.
import type { AiPreset } from "../lib/settings-store";
import { aliasModel } from "../chat/protocol";

export const PROVIDERS = ["openai", "openai-chatgpt", "anthropic", "native-ollama", "custom", "pi"] as const;

export const OPENAI_API = "https://api.openai.com/v1";
export const ANTHROPIC_API = "https://api.anthropic.com";
export const OLLAMA_V1 = "http://localhost:11434/v1";
export const DEFAULT_CONTEXT_CHARS = 512000;

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

export const displayName = (id: string) => (UUID.test(id) ? `Preset ${id.slice(0, 8)}...` : id);

export const isComplete = (p: AiPreset) => Boolean(p.provider && p.model && p.url);

// "native-ollama" -> "Native Ollama", "openai-chatgpt" -> "Openai Chatgpt".
export const providerLabel = (provider: string) =>
  provider.replace("-", " ").split(" ").map((w) => (w ? w[0].toUpperCase() + w.slice(1) : w)).join(" ");

export const providerLogo = (provider: string) =>
  ({ openai: "openai", "openai-chatgpt": "openai", anthropic: "anthropic", "native-ollama": "ollama", custom: "custom", pi: "glimmerbox" })[provider] ?? "custom";

const TOKEN_RULES: [string[], number][] = [
  [["opus", "sonnet-4", "sonnet-3.7"], 64000], [["haiku"], 8192], [["gpt-5"], 128000], [["o3", "o4", "o1"], 100000],
  [["gpt-4.1"], 32768], [["gpt-oss"], 8192], [["gemini-3", "gemini-2.5-pro"], 65536], [["gemini", "deepseek", "qwen"], 8192],
  [["mistral", "llama"], 4096], [["phi"], 16384],
];

export function recommendedMaxTokens(model: string): number | null {
  const m = model.toLowerCase();
  return TOKEN_RULES.find(([names]) => names.some((n) => m.includes(n)))?.[1] ?? null;
}

export interface FieldCheck {
  isValid: boolean;
  error?: string;
  warning?: string;
}
const fail = (error: string): FieldCheck => ({ isValid: false, error });
const pass: FieldCheck = { isValid: true };

// The editor's name rule; `editing` is the id of the preset being changed (its own name is no clash).
export function checkPresetName(name: string, presets: AiPreset[], editing: string | null): FieldCheck {
  const t = name.trim();
  if (!t) return fail("Preset name is required");
  if (t.toLowerCase().endsWith("copy")) return fail("Preset name cannot end with 'copy'");
  if (presets.some((p) => p.id.toLowerCase() === t.toLowerCase() && p.id !== editing)) return fail("A preset with this name already exists");
  if (!/^[\p{L}\p{N}\s_-]+$/u.test(t)) return fail("Only letters, numbers, spaces, hyphens, and underscores are allowed");
  return pass;
}

export function checkUrl(url: string): FieldCheck {
  if (!url.trim()) return fail("URL is required");
  try {
    new URL(url);
    return pass;
  } catch {
    return fail("Please enter a valid URL");
  }
}

export function checkApiKey(key: string, provider: string): FieldCheck {
  if (!key.trim()) return fail("API key is required");
  if (provider === "openai" && !key.startsWith("sk-")) return fail("OpenAI keys begin with \"sk-\"");
  if (provider === "anthropic" && !key.startsWith("sk-ant-")) return fail("Anthropic keys begin with \"sk-ant-\"");
  return pass;
}

// Whether the editor asks for a key: Anthropic, custom providers, and OpenAI unless it points at
// a local or embedded server.
export function needsApiKey(p: Pick<AiPreset, "provider" | "url">): boolean {
  if (p.provider === "anthropic" || p.provider === "custom") return true;
  return p.provider === "openai" && p.url !== OLLAMA_V1 && p.url !== "embedded";
}

// The top-level keys that follow the default preset.
export function defaultKeys(p: AiPreset): Record<string, unknown> {
  const keys: Record<string, unknown> = { aiModel: p.model, aiProviderType: p.provider, customPrompt: p.prompt, aiUrl: p.url };
  if ("apiKey" in p) keys.openaiApiKey = p.apiKey;
  return keys;
}

export const withDefault = (presets: AiPreset[], id: string) => presets.map((p) => ({ ...p, defaultPreset: p.id === id }));

export type DeleteOutcome = { ok: true; presets: AiPreset[] } | { ok: false; reason: "default" | "missing" };

export function deletePreset(presets: AiPreset[], id: string): DeleteOutcome {
  const p = presets.find((x) => x.id === id);
  if (!p) return { ok: false, reason: "missing" };
  if (p.defaultPreset) return { ok: false, reason: "default" };
  return { ok: true, presets: presets.filter((x) => x.id !== id) };
}

// The editor's save: the first preset becomes the default; an edit keeps the stored preset's
// default flag; a new preset or a duplicate is appended as not default.
export function saveEdited(presets: AiPreset[], record: AiPreset, mode: "new" | "edit" | "duplicate", defaultPrompt: string):
  { presets: AiPreset[]; kind: "first" | "updated" | "duplicated" | "created" } {
  const saved: AiPreset = {
    ...record,
    prompt: record.prompt || defaultPrompt,
    maxContextChars: record.maxContextChars || DEFAULT_CONTEXT_CHARS,
  };
  if (presets.length === 0) return { presets: [{ ...saved, defaultPreset: true }], kind: "first" };
  if (mode === "edit") {
    return { presets: presets.map((p) => (p.id === saved.id ? { ...saved, defaultPreset: p.defaultPreset } : p)), kind: "updated" };
  }
  return { presets: [...presets, { ...saved, defaultPreset: false }], kind: mode === "duplicate" ? "duplicated" : "created" };
}

// The preset a free selector shows: the default, else the first.
export const chosenPreset = (presets: AiPreset[]) => presets.find((p) => p.defaultPreset) ?? presets[0] ?? null;

// Ctrl+/ of the selector: the next preset after the chosen one becomes the default.
export function cycleDefault(presets: AiPreset[], chosenId: string | null): AiPreset[] | null {
  if (presets.length === 0) return null;
  const at = presets.findIndex((p) => p.id === chosenId);
  return withDefault(presets, presets[(at + 1) % presets.length].id);
}

// A stored preset as the selector's form opens it: older model names translated.
export const formCopy = (p: AiPreset): AiPreset => ({ ...p, model: aliasModel(p.model) });

// The selector form's save. `opened` is the preset the form opened on (null: a new one).
export function saveFromSelector(presets: AiPreset[], opened: AiPreset | null, form: AiPreset):
  { ok: true; presets: AiPreset[]; kind: "copied" | "updated" | "created" } | { ok: false; reason: "exists" } {
  const record: AiPreset = { ...(opened ?? {}), ...form, id: form.id.trim(), maxTokens: form.maxTokens || 4096 } as AiPreset;
  if (!["openai", "custom"].includes(form.provider)) {
    if (opened && "apiKey" in opened) record.apiKey = opened.apiKey;
    else delete record.apiKey;
  }
  const exists = presets.some((p) => p.id.toLowerCase() === record.id.toLowerCase());
  if (opened) {
    if (record.id !== opened.id || record.id.endsWith("-copy")) {
      if (exists) return { ok: false, reason: "exists" };
      return { ok: true, presets: [...presets, { ...record, defaultPreset: false }], kind: "copied" };
    }
    return { ok: true, presets: presets.map((p) => (p.id === opened.id ? { ...record, defaultPreset: p.defaultPreset } : p)), kind: "updated" };
  }
  if (exists) return { ok: false, reason: "exists" };
  if (presets.length === 0) return { ok: true, presets: [{ ...record, defaultPreset: true }], kind: "created" };
  return { ok: true, presets: [...presets, { ...record, defaultPreset: false }], kind: "created" };
}

// The selector form's name rule (lower-case texts of its own).
export function checkFormName(name: string, presets: AiPreset[], opened: string | null): string | null {
  const t = name.trim();
  if (!t) return "name is required";
  if (t.toLowerCase().endsWith("copy")) return "name cannot end with 'copy'";
  if (presets.some((p) => p.id.toLowerCase() === t.toLowerCase() && p.id !== opened)) return "name already exists";
  return null;
}

export const PI_MODELS = [
  { id: "MiniMax-M2.1", name: "MiniMax-M2.1 (fast)" },
  { id: "MiniMax-M2.7", name: "MiniMax-M2.7 (balanced)" },
  { id: "MiniMax-M2.7-pro", name: "MiniMax-M2.7 (powerful)" },
  { id: "gemini-3-flash", name: "Gemini 3 Flash (fast)" },
  { id: "gemini-3.1-pro", name: "Gemini 3.1 Pro (balanced)" },
];
export const CHATGPT_MODELS = ["gpt-5.4", "gpt-5.3-codex", "gpt-5.2-codex", "gpt-5.2", "gpt-5.1-codex-max", "gpt-5.1", "gpt-5.1-codex-mini"];
export const ANTHROPIC_MODELS = ["MiniMax-M2.7", "MiniMax-M2.1"];

// Provider defaults when the editor's provider card is chosen.
export function providerDefaults(provider: string, current: AiPreset): Partial<AiPreset> {
  switch (provider) {
    case "openai": return { provider, url: OPENAI_API };
    case "openai-chatgpt": return { provider, url: OPENAI_API, model: "gpt-5.4" };
    case "anthropic": return { provider, url: ANTHROPIC_API, model: "MiniMax-M2.7" };
    case "native-ollama": return { provider, url: OLLAMA_V1 };
    case "pi": return { provider, url: "", model: "MiniMax-M2.1" };
    default: return { provider, url: current.url || "" };
  }
}
