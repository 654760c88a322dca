// The preset editor's connection test and model lists: four steps (endpoint, auth, models, a
// test message) against the provider itself, and the editor's model list per provider.
import type { AiPreset } from "../lib/settings-store";
import { ANTHROPIC_API, ANTHROPIC_MODELS, CHATGPT_MODELS, OPENAI_API, PI_MODELS } from "./ai-presets";

export type StepStatus = "pending" | "running" | "pass" | "fail" | "skip";
export interface Step { status: StepStatus; message: string; latencyMs?: number }
export type Steps = { endpoint: Step; auth: Step; models: Step; chat: Step };
export const STEP_NAMES = ["endpoint", "auth", "models", "chat"] as const;

export interface DiagDeps {
  fetch(url: string, init?: RequestInit): Promise<Response>;
  chatgptToken(): Promise<{ ok: true; token: string } | { ok: false; error: string }>;
  now(): number;
}

const OLLAMA = "http://localhost:11434";
const anthropicHeaders = (key: string) => ({ "x-api-key": key, "anthropic-version": "2023-06-01", "anthropic-dangerous-direct-browser-access": "true" });

export interface ModelEntry { id: string; name: string; provider: string }

function listingUrl(p: AiPreset): string {
  if (p.provider === "native-ollama") return `${OLLAMA}/api/tags`;
  if (p.provider === "openai" || p.provider === "openai-chatgpt") return `${OPENAI_API}/models`;
  return `${p.url.replace(/\/$/, "")}/models`;
}

// The JWT payload's account id claim, when the token carries one.
function accountId(token: string): string | null {
  try {
    const claims = JSON.parse(atob(token.split(".")[1].replace(/-/g, "+").replace(/_/g, "/")));
    const auth = claims["https://api.openai.com/auth"];
    return auth?.chatgpt_account_id ?? claims.chatgpt_account_id ?? null;
  } catch {
    return null;
  }
}

// Runs the four steps, reporting each change through `report`; `signal` aborts silently.
export async function runDiagnostics(p: AiPreset, deps: DiagDeps, report: (s: Steps) => void, signal?: AbortSignal): Promise<{ steps: Steps; models?: string[] }> {
  const steps: Steps = { endpoint: { status: "pending", message: "" }, auth: { status: "pending", message: "" }, models: { status: "pending", message: "" }, chat: { status: "pending", message: "" } };
  const set = (k: keyof Steps, s: Step) => {
    steps[k] = s;
    if (!signal?.aborted) report({ ...steps });
  };
  const failFrom = (k: keyof Steps, message: string) => {
    set(k, { status: "fail", message });
    for (const later of STEP_NAMES.slice(STEP_NAMES.indexOf(k) + 1)) set(later, { status: "skip", message: "Skipped" });
    return { steps };
  };
  const key = typeof p.apiKey === "string" ? p.apiKey : "";
  let headers: Record<string, string> = {};
  let token = "";
  if (p.provider === "openai-chatgpt") {
    try {
      const t = await deps.chatgptToken();
      if (!t.ok) return failFrom("auth", "Could not get ChatGPT token. Try signing out and back in.");
      token = t.token;
      headers = { Authorization: `Bearer ${token}` };
    } catch (e) {
      return failFrom("auth", `Could not get ChatGPT token: ${e instanceof Error ? e.message : String(e)}. You may need to rebuild the app.`);
    }
  } else if (p.provider === "anthropic" && key) headers = anthropicHeaders(key);
  else if (key) headers = { Authorization: `Bearer ${key}` };

  set("endpoint", { status: "running", message: "Connecting..." });
  let models: string[] | undefined;
  let skipChat = false;
  if (p.provider === "anthropic") {
    set("endpoint", { status: "pass", message: new URL(ANTHROPIC_API).host });
    set("auth", { status: "pass", message: "Will verify with chat" });
    set("models", { status: "pass", message: "Using known models" });
  } else {
    let res: Response;
    const started = deps.now();
    try {
      res = await deps.fetch(listingUrl(p), { headers, signal });
    } catch {
      if (signal?.aborted) return { steps };
      const hint = p.provider === "native-ollama" ? "Is Ollama running? Try: `ollama serve`"
        : p.provider === "custom" ? "the server did not answer this window, or it answers without CORS headers, which a page needs to read it. Check the URL; a server without CORS still works for the chat, which reaches it from the coding agent"
          : "Check your network connection";
      return failFrom("endpoint", `Connection failed: ${hint}`);
    }
    set("endpoint", { status: "pass", message: p.provider === "openai-chatgpt" ? "Reachable (OAuth)" : `GET ${res.status}`, latencyMs: deps.now() - started });
    if (p.provider === "openai-chatgpt" && (res.status === 401 || res.status === 403)) {
      set("auth", { status: "pass", message: "OAuth token present" });
      set("models", { status: "pass", message: "Using known models (API scope limited)" });
      skipChat = false;
    } else if (res.status === 401 || res.status === 403) {
      return failFrom("auth", `${res.status} Unauthorized. ${p.provider === "openai" ? "Check your key on platform.openai.com" : "Check your API key is valid and has credits"}`);
    } else if (!res.ok) {
      return failFrom("auth", `Unexpected status ${res.status}`);
    } else {
      set("auth", { status: "pass", message: "API key accepted" });
      set("models", { status: "running", message: "Loading..." });
      try {
        const body = await res.json();
        models = p.provider === "native-ollama" ? (body.models ?? []).map((m: { name: string }) => m.name) : (body.data ?? []).map((m: { id: string }) => m.id);
        if (!Array.isArray(models)) throw new Error("no list");
      } catch {
        return failFrom("models", "Failed to parse models response");
      }
      set("models", { status: "pass", message: `${models.length} ${models.length === 1 ? "model" : "models"} loaded` });
    }
  }
  if (skipChat) return { steps, models };
  set("chat", { status: "running", message: p.provider === "anthropic" ? "Sending test message" : "Sending test message..." });
  const started = deps.now();
  try {
    let url: string;
    let body: unknown;
    let extra: Record<string, string> = {};
    if (p.provider === "openai-chatgpt") {
      url = "https://chatgpt.com/backend-api/codex/responses";
      body = { model: p.model, instructions: "reply briefly", input: [{ role: "user", content: "say hi" }], store: false, stream: true };
      const account = accountId(token);
      extra = { "OpenAI-Beta": "responses=experimental", ...(account ? { "chatgpt-account-id": account } : {}) };
    } else {
      url = p.provider === "native-ollama" ? `${OLLAMA}/v1/chat/completions` : p.provider === "openai" ? `${OPENAI_API}/chat/completions`
        : p.provider === "anthropic" ? `${ANTHROPIC_API}/v1/messages` : `${p.url.replace(/\/$/, "")}/chat/completions`;
      body = { model: p.model, messages: [{ role: "user", content: "say hi" }], max_tokens: 50 };
    }
    const res = await deps.fetch(url, { method: "POST", headers: { ...headers, ...extra, "Content-Type": "application/json" }, body: JSON.stringify(body), signal });
    const ms = deps.now() - started;
    if (!res.ok) {
      const text = await res.text().catch(() => "");
      return failFrom("chat", `${res.status}: ${text.slice(0, 100) || "Request failed"}`);
    }
    let reply = "Stream started OK";
    if (p.provider !== "openai-chatgpt") {
      const j = await res.json();
      reply = (p.provider === "anthropic" ? j?.content?.[0]?.text : j?.choices?.[0]?.message?.content) ?? "";
      reply = reply.slice(0, 100) || "No response";
    }
    set("chat", { status: "pass", message: `OK (${ms}ms): "${reply}"`, latencyMs: ms });
  } catch (e) {
    if (signal?.aborted) return { steps };
    return failFrom("chat", `Chat request failed: ${(e instanceof Error && e.message) || "Unknown error"}`);
  }
  return { steps, models };
}

// The header's summary once the test is done.
export function diagnosticsSummary(s: Steps): string {
  if (s.chat.status === "pass") return "allPassed";
  const first = STEP_NAMES.find((k) => s[k].status === "fail");
  return first === "endpoint" ? "connectionFailed" : first === "auth" ? "authFailed" : first === "models" ? "modelsFailed" : "chatFailed";
}

// The editor's model list for a preset.
// `onError`: "openai" when OpenAI refused the key; "unreadable" when the custom server's list
// could not be read from this window (no answer, or an answer without CORS headers, which a page
// cannot read; the agent, which reaches the server itself, needs none).
export async function loadModels(p: AiPreset, deps: DiagDeps, onError?: (kind: "openai" | "unreadable") => void): Promise<ModelEntry[] | null> {
  const key = typeof p.apiKey === "string" ? p.apiKey : "";
  const entry = (provider: string) => (id: string, name = id) => ({ id, name, provider });
  try {
    switch (p.provider) {
      case "native-ollama": {
        const r = await deps.fetch(`${OLLAMA}/api/tags`);
        return ((await r.json()).models ?? []).map((m: { name: string }) => entry("ollama")(m.name));
      }
      case "openai": {
        const r = await deps.fetch(`${OPENAI_API}/models`, { headers: { Authorization: `Bearer ${key}` } });
        if (!r.ok) {
          onError?.("openai");
          return null;
        }
        return ((await r.json()).data ?? []).map((m: { id: string }) => entry("openai")(m.id));
      }
      case "custom": {
        try {
          const r = await deps.fetch(`${p.url.replace(/\/$/, "")}/models`, { headers: key ? { Authorization: `Bearer ${key}` } : {} });
          if (!r.ok) return null;
          return ((await r.json()).data ?? []).map((m: { id: string }) => entry("custom")(m.id));
        } catch {
          onError?.("unreadable");
          return [];
        }
      }
      case "anthropic": {
        const r = await deps.fetch(`${ANTHROPIC_API}/v1/models`, { headers: anthropicHeaders(key) });
        if (r.ok) return ((await r.json()).data ?? []).map((m: { id: string; display_name?: string }) => entry("anthropic")(m.id, m.display_name || m.id));
        return ANTHROPIC_MODELS.map((m) => entry("anthropic")(m));
      }
      case "openai-chatgpt": {
        const t = await deps.chatgptToken();
        if (t.ok) {
          const r = await deps.fetch(`${OPENAI_API}/models`, { headers: { Authorization: `Bearer ${t.token}` } });
          const ids = r.ok ? ((await r.json()).data ?? []).map((m: { id: string }) => m.id) : [];
          if (ids.length) return ids.map(entry("openai"));
        }
        return CHATGPT_MODELS.map((m) => entry("openai")(m));
      }
      case "pi": return PI_MODELS.map((m) => entry("glimmerbox")(m.id, m.name));
      default: return [];
    }
  } catch {
    return [];
  }
}
