// The audio group's rules without the page: the engine table, the speech model status of
// /health, the custom vocabulary, the OpenAI-compatible server's model list and diagnostics,
// device tiles and the language list.

export const ENGINE_GROUPS: { group: "cloud" | "offline" | "other"; engines: [string, string][] }[] = [
  { group: "cloud", engines: [["glimmerbox-cloud", "Glimmerbox Cloud"], ["deepgram", "Deepgram"]] },
  { group: "offline", engines: [["whisper-large-v3-turbo", "Whisper Turbo"], ["whisper-large-v3-turbo-quantized", "Whisper Turbo (fast)"],
    ["whisper-tiny", "Whisper Tiny"], ["whisper-tiny-quantized", "Whisper Tiny (fast)"], ["qwen3-asr", "Qwen3-ASR"]] },
  { group: "other", engines: [["openai-compatible", "OpenAI Compatible"], ["disabled", "Disabled (capture only)"]] },
];

export const DEFAULT_STT_ENDPOINT = "http://127.0.0.1:8080";

// The engine that really transcribes: the cloud engine needs a signed-in account (an id and a
// token), and without one the recorder falls back to local Whisper, as the shell does when it
// starts the engine. The page names that one, not the choice it cannot use.
export const CLOUD_FALLBACK_ENGINE = "whisper-large-v3-turbo-quantized";
export function effectiveEngine(chosen: string, user: { id?: unknown; token?: unknown } | null | undefined): { id: string; fallback: boolean } {
  const signedIn = typeof user?.id === "string" && user.id !== "" && typeof user?.token === "string" && user.token !== "";
  if (chosen === "glimmerbox-cloud" && !signedIn) return { id: CLOUD_FALLBACK_ENGINE, fallback: true };
  return { id: chosen, fallback: false };
}
export function engineLabel(id: string): string {
  for (const g of ENGINE_GROUPS) for (const [key, label] of g.engines) if (key === id) return label;
  return id;
}

// ---- speech model status (/health's audio_pipeline) ----

export interface ModelStatus {
  state: "ready" | "loading" | "downloading" | "failed" | "unknown";
  // The engine's own words: the file and percentage, or the reason of the failure.
  detail: string;
  percent: number | null;
  // Speaker or voice-activity models still missing, with the last attempt's reason.
  missing: string | null;
}

export function modelStatusFromHealth(health: unknown): ModelStatus {
  const ap = (health as { audio_pipeline?: Record<string, unknown> } | null)?.audio_pipeline;
  const text = typeof ap?.transcription_engine_status === "string" ? ap.transcription_engine_status : "";
  const missing = typeof ap?.speech_models_missing === "string" && ap.speech_models_missing ? ap.speech_models_missing : null;
  if (text === "ready") return { state: "ready", detail: "", percent: null, missing };
  if (text === "loading") return { state: "loading", detail: "", percent: null, missing };
  if (text.startsWith("downloading")) {
    const pct = /(\d+(?:\.\d+)?)%/.exec(text);
    return { state: "downloading", detail: text.slice("downloading".length).trim(), percent: pct ? Number(pct[1]) : null, missing };
  }
  if (text.startsWith("failed")) return { state: "failed", detail: text.replace(/^failed:?\s*/, ""), percent: null, missing };
  return { state: "unknown", detail: text, percent: null, missing };
}

// ---- custom vocabulary ----

// The settings record's entry: the replacement is stored under `replace_with`, the key the
// engine reads (an entry written under another key would lose its replacement there).
export interface VocabEntry {
  word: string;
  replace_with?: string;
}

export const VOCAB_LIMIT = 1000;

// Line breaks win over commas, commas over semicolons, semicolons over tabs.
export function splitTerms(text: string): string[] {
  const sep = text.includes("\n") ? /\r?\n/ : text.includes(",") ? "," : text.includes(";") ? ";" : text.includes("\t") ? "\t" : null;
  const pieces = sep === null ? [text] : text.split(sep);
  return pieces.map((p) => p.trim()).filter((p) => p !== "");
}

// Terms not yet a word of the list (case-insensitive, nor twice among themselves), as many as
// fit under the limit; `skipped` counts the new ones that did not fit.
export function importTerms(list: VocabEntry[], terms: string[]): { list: VocabEntry[]; added: number; skipped: number } {
  const seen = new Set(list.map((e) => e.word.toLowerCase()));
  const fresh: string[] = [];
  for (const term of terms) {
    const key = term.toLowerCase();
    if (seen.has(key)) continue;
    seen.add(key);
    fresh.push(term);
  }
  const room = Math.max(0, VOCAB_LIMIT - list.length);
  const taken = fresh.slice(0, room);
  return { list: [...list, ...taken.map((word) => ({ word }))], added: taken.length, skipped: fresh.length - taken.length };
}

// The add form: a word that splits into several terms is imported; else one entry is appended
// (a duplicate is allowed there). Null when nothing may be added (blank, or the list is full).
export function addVocabulary(list: VocabEntry[], word: string, replacement: string):
  { list: VocabEntry[]; added: number; skipped: number; bulk: boolean } | { full: true } | null {
  if (word.trim() === "") return null;
  if (list.length >= VOCAB_LIMIT) return { full: true };
  const terms = splitTerms(word);
  if (terms.length > 1) return { ...importTerms(list, terms), bulk: true };
  const entry: VocabEntry = { word: terms[0] };
  if (replacement.trim() !== "") entry.replace_with = replacement.trim();
  return { list: [...list, entry], added: 1, skipped: 0, bulk: false };
}

export function vocabularyBudget(list: VocabEntry[]): { offline: number; cloud: number } {
  const chars = list.reduce((s, e) => s + (e.replace_with || e.word).length + 2, 0);
  return { offline: Math.min(chars, 800), cloud: Math.min(list.length, 100) };
}

// ---- OpenAI-compatible server ----

const STT_PATTERNS = [/^whisper/i, /whisper/i, /^canary/i, /^parakeet/i, /^speech/i, /audio.*transcri/i, /^transcribe/i, /stt/i,
  /^moonshine/i, /^sensevoice/i];

// With the filter on, the speech models only, or every model when none looks like one.
export function shownModels(models: string[], speechOnly: boolean): string[] {
  if (!speechOnly) return models;
  const speech = models.filter((m) => STT_PATTERNS.some((p) => p.test(m)));
  return speech.length > 0 ? speech : models;
}

export type Fetcher = (url: string, init?: RequestInit & { timeoutMs?: number }) => Promise<Response>;

function authHeaders(key: string): Record<string, string> {
  return key ? { Authorization: `Bearer ${key}` } : {};
}

export function baseUrl(endpoint: unknown): string {
  const e = typeof endpoint === "string" && endpoint.trim() ? endpoint.trim() : DEFAULT_STT_ENDPOINT;
  return e.replace(/\/+$/, "");
}

// The model names a server lists: /v1/models' ids, else /api/tags' names; failures give none.
export async function fetchModels(base: string, key: string, fetcher: Fetcher): Promise<string[]> {
  const names = async (path: string, list: string, field: string) => {
    try {
      const res = await fetcher(base + path, { headers: authHeaders(key), timeoutMs: 5000 });
      if (!res.ok) return [];
      const body = (await res.json()) as Record<string, unknown>;
      const items = Array.isArray(body?.[list]) ? (body[list] as Record<string, unknown>[]) : [];
      return items.map((m) => m?.[field]).filter((v): v is string => typeof v === "string" && v !== "");
    } catch {
      return [];
    }
  };
  const ids = await names("/v1/models", "data", "id");
  return ids.length > 0 ? ids : names("/api/tags", "models", "name");
}

// One second of 16 kHz mono 16-bit silence as a WAV file (44-byte header, 32044 bytes).
export function silentWav(): Uint8Array {
  const bytes = new Uint8Array(32044);
  const v = new DataView(bytes.buffer);
  const text = (at: number, s: string) => [...s].forEach((c, i) => v.setUint8(at + i, c.charCodeAt(0)));
  text(0, "RIFF");
  v.setUint32(4, 32036, true);
  text(8, "WAVE");
  text(12, "fmt ");
  v.setUint32(16, 16, true);
  v.setUint16(20, 1, true);
  v.setUint16(22, 1, true);
  v.setUint32(24, 16000, true);
  v.setUint32(28, 32000, true);
  v.setUint16(32, 2, true);
  v.setUint16(34, 16, true);
  text(36, "data");
  v.setUint32(40, 32000, true);
  return bytes;
}

export type StepState = "pending" | "running" | "pass" | "fail" | "skip";
export interface Step {
  state: StepState;
  message: string;
}

export const STEP_LABELS = ["Endpoint reachable", "Auth valid", "Models loaded", "Test transcription"];
export const STEP_FAILURES = ["Connection failed", "Auth failed", "Models failed", "Transcription failed"];

// The four checks against the server; `report` hears every step change. Stops quietly once
// `signal` is aborted.
export async function runDiagnostics(o: { base: string; key: string; model: string; fetcher: Fetcher; signal: AbortSignal;
  now(): number; report(steps: Step[]): void }): Promise<Step[]> {
  const steps: Step[] = STEP_LABELS.map(() => ({ state: "pending", message: "" }));
  const set = (i: number, state: StepState, message: string) => {
    steps[i] = { state, message };
    if (!o.signal.aborted) o.report(steps.map((s) => ({ ...s })));
  };
  const failFrom = (i: number, message: string) => {
    set(i, "fail", message);
    for (let j = i + 1; j < steps.length; j++) set(j, "skip", "Skipped");
    return steps;
  };
  const get = (path: string) => o.fetcher(o.base + path, { headers: authHeaders(o.key), signal: o.signal });

  set(0, "running", "Connecting...");
  let reachable = true;
  try {
    await get("");
  } catch {
    try {
      await get("/v1/models");
    } catch {
      reachable = false;
    }
  }
  if (o.signal.aborted) return steps;
  if (!reachable) return failFrom(0, `Connection failed. Is the server running at ${o.base}?`);
  set(0, "pass", "Server reachable");

  set(1, "running", "Checking...");
  let count = 0;
  try {
    const res = await get("/v1/models");
    if (res.status === 401 || res.status === 403) return failFrom(1, `${res.status} Unauthorized. Check your API key.`);
    if (res.ok) {
      const body = (await res.json()) as { data?: { id?: unknown }[] };
      count = (Array.isArray(body?.data) ? body.data : []).filter((m) => m && m.id).length;
    }
    if (count === 0) {
      const tags = await get("/api/tags");
      if (tags.ok) {
        const body = (await tags.json()) as { models?: { name?: unknown }[] };
        count = (Array.isArray(body?.models) ? body.models : []).filter((m) => m && m.name).length;
      }
    }
  } catch {
    // Counting is best effort.
  }
  if (o.signal.aborted) return steps;
  set(1, "pass", o.key ? "API key accepted" : "No auth required");
  set(2, "pass", count > 0 ? `${count} ${count === 1 ? "model" : "models"} available` : "No models listed (you can still type a model name)");

  set(3, "running", "Sending test audio...");
  try {
    const form = new FormData();
    form.append("file", new Blob([silentWav() as BlobPart], { type: "audio/wav" }), "test.wav");
    form.append("model", o.model);
    form.append("response_format", "json");
    const started = o.now();
    const res = await o.fetcher(`${o.base}/v1/audio/transcriptions`, { method: "POST", body: form, headers: authHeaders(o.key), signal: o.signal });
    const latency = Math.round(o.now() - started);
    const body = await res.text();
    if (o.signal.aborted) return steps;
    if (!res.ok) return failFrom(3, `${res.status}: ${body.slice(0, 120) || "Request failed"}`);
    let text = "";
    try {
      const parsed = JSON.parse(body) as { text?: unknown };
      text = typeof parsed?.text === "string" ? parsed.text : "";
    } catch {
      text = "";
    }
    set(3, "pass", text ? `OK (${latency}ms): "${text.slice(0, 80)}"` : `OK (${latency}ms): empty transcription (silent audio)`);
  } catch (e) {
    if (o.signal.aborted) return steps;
    return failFrom(3, `Transcription failed: ${e instanceof Error && e.message ? e.message : "Unknown error"}`);
  }
  return steps;
}

// The header of the test panel once a test is done: all passed, else the first failed step's label.
export function diagnosticsSummary(steps: Step[]): string | null {
  const failed = steps.findIndex((s) => s.state === "fail");
  if (failed >= 0) return STEP_FAILURES[failed];
  return steps[3]?.state === "pass" ? "All checks passed" : null;
}

// ---- devices and languages ----

export function isInputDevice(name: string): boolean {
  return name.endsWith("(input)");
}

export function deviceLabel(name: string): string {
  return name.replace(/ \((input|output)\)$/, "");
}

export function levelWidth(level: number): number {
  return Math.min(100, 100 * level ** 3);
}

export function toggleEntry(list: string[], value: string): string[] {
  return list.includes(value) ? list.filter((v) => v !== value) : [...list, value];
}

export const LANGUAGES = ["english", "spanish", "french", "german", "italian", "portuguese", "russian", "japanese", "korean", "chinese",
  "arabic", "hindi", "dutch", "swedish", "indonesian", "finnish", "hebrew", "ukrainian", "greek", "malay", "czech", "romanian", "danish",
  "hungarian", "norwegian", "thai", "urdu", "croatian", "bulgarian", "lithuanian", "latin", "welsh", "slovak", "persian", "latvian",
  "bengali", "serbian", "azerbaijani", "slovenian", "estonian", "macedonian", "nepali", "mongolian", "bosnian", "kazakh", "albanian",
  "swahili", "galician", "marathi", "punjabi", "sinhala", "khmer", "afrikaans", "belarusian", "gujarati", "amharic", "yiddish", "lao",
  "uzbek", "faroese", "pashto", "maltese", "sanskrit", "luxembourgish", "myanmar", "tibetan", "tagalog", "assamese", "tatar", "hausa",
  "javanese", "turkish", "polish", "catalan", "malayalam"];
