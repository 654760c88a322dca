import { describe, expect, it } from "vitest";
import type { AiPreset } from "../lib/settings-store";
import { diagnosticsSummary, loadModels, runDiagnostics, type DiagDeps } from "./diagnostics";

const preset = (over: Partial<AiPreset>): AiPreset =>
  ({ id: "p", provider: "custom", url: "http://127.0.0.1:9/v1", model: "m", maxContextChars: 1, defaultPreset: false, prompt: "", ...over });

// Answers by URL; a missing URL throws like a refused connection.
function deps(answers: Record<string, [number, unknown]>, seen: string[] = []): DiagDeps {
  return {
    fetch: async (url, init) => {
      seen.push(`${init?.method ?? "GET"} ${url}`);
      const a = answers[url];
      if (!a) throw new TypeError("Failed to fetch");
      return new Response(typeof a[1] === "string" ? a[1] : JSON.stringify(a[1]), { status: a[0] });
    },
    chatgptToken: async () => ({ ok: false, error: "signed out" }),
    now: () => 0,
  };
}

describe("connection test", () => {
  it("passes all four steps against a working custom server", async () => {
    const seen: string[] = [];
    const d = deps({
      "http://127.0.0.1:9/v1/models": [200, { data: [{ id: "a" }, { id: "b" }] }],
      "http://127.0.0.1:9/v1/chat/completions": [200, { choices: [{ message: { content: "hi there" } }] }],
    }, seen);
    const out = await runDiagnostics(preset({ apiKey: "k" }), d, () => undefined);
    expect(Object.values(out.steps).map((s) => s.message)).toEqual(["GET 200", "API key accepted", "2 models loaded", 'OK (0ms): "hi there"']);
    expect(out.models).toEqual(["a", "b"]);
    expect(diagnosticsSummary(out.steps)).toBe("allPassed");
    expect(seen).toEqual(["GET http://127.0.0.1:9/v1/models", "POST http://127.0.0.1:9/v1/chat/completions"]);
  });

  it.each([
    ["an unreachable server", {}, "endpoint", "Connection failed: the server did not answer this window, or it answers without CORS headers, which a page needs to read it. Check the URL; a server without CORS still works for the chat, which reaches it from the coding agent"],
    ["a refused key", { "http://127.0.0.1:9/v1/models": [401, "no"] }, "auth", "401 Unauthorized. Check your API key is valid and has credits"],
    ["a broken listing", { "http://127.0.0.1:9/v1/models": [200, "not json"] }, "models", "Failed to parse models response"],
    ["a failing chat", { "http://127.0.0.1:9/v1/models": [200, { data: [] }], "http://127.0.0.1:9/v1/chat/completions": [500, "x".repeat(150)] }, "chat", `500: ${"x".repeat(100)}`],
  ] as const)("stops at the first failure: %s, later steps skipped", async (_n, answers, step, message) => {
    const out = await runDiagnostics(preset({}), deps(answers as never), () => undefined);
    expect(out.steps[step]).toEqual({ status: "fail", message });
    const later = (["endpoint", "auth", "models", "chat"] as const).slice(["endpoint", "auth", "models", "chat"].indexOf(step) + 1);
    for (const k of later) expect(out.steps[k].status).toBe("skip");
  });

  it("a custom provider whose /models answers 404 gives no list, so a typed model stays usable", async () => {
    expect(await loadModels(preset({}), deps({ "http://127.0.0.1:9/v1/models": [404, ""] }))).toBeNull();
    expect((await loadModels(preset({ provider: "anthropic" }), deps({})))?.map((m) => m.id)).toEqual([]);
    expect((await loadModels(preset({ provider: "pi" }), deps({})))?.[0]).toEqual({ id: "MiniMax-M2.1", name: "MiniMax-M2.1 (fast)", provider: "glimmerbox" });
  });

  it("a custom server the page cannot read (no CORS headers look like no answer) says so instead of an empty list", async () => {
    const said: string[] = [];
    expect(await loadModels(preset({}), deps({}), (kind) => said.push(kind))).toEqual([]);
    expect(said).toEqual(["unreadable"]);
  });
});
