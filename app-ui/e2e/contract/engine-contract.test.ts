// The pages and the engine on one contract, checked against the engine itself: the engine
// harness on a seeded day serves every route the pages call; each is asked what the pages ask
// (their own client, their arguments) and each answer is checked against the engine's document,
// the one the pages' types are generated from. The pages' own logic then runs on the real
// answers where a seam was broken: installed template pipes, and a speaker named with nothing
// similar to spread to.
//
// Environment: GLIMMERBOX_GENERATE_DB, GLIMMERBOX_ENGINE_HARNESS (programs), GLIMMERBOX_SQLITE_VEC_PATH
// and GLIMMERBOX_SQLITE_EXT_PATH (the extensions the stock sqlite3 shell needs to seed speakers).
import { spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { answerDeparture, loadDocument, routeOf } from "../../scripts/engine-contract.mjs";
import { seedDay, startEngine } from "../harness.mjs";
import { engine, engineData, rawSql } from "../../src/lib/engine";
import { pipeLists } from "../../src/lib/pipes";
import { assignSpeaker, searchSpeakers } from "../../src/timeline/speaker-assign";
import type { ToastInput } from "../../src/lib/toast";

const doc = loadDocument();
const inCi = !["", "false", undefined].includes(process.env.CI);
const tools = {
  generateDb: process.env.GLIMMERBOX_GENERATE_DB,
  harness: process.env.GLIMMERBOX_ENGINE_HARNESS,
  vec: process.env.GLIMMERBOX_SQLITE_VEC_PATH,
  ext: process.env.GLIMMERBOX_SQLITE_EXT_PATH,
};
const missing = Object.entries(tools).filter(([, p]) => !p || !existsSync(p)).map(([n]) => n);
if (spawnSync("sqlite3", ["-version"]).status !== 0) missing.push("sqlite3");
// Outside CI a missing program skips the suite; under CI it fails.
const suite = missing.length && !inCi ? describe.skip : describe;

const work = mkdtempSync(join(tmpdir(), "glimmerbox-contract-"));
let stop = async () => {};

// A voice sample of the speaker tables: 512 floats, one of them 1.
const voice = (axis: number) => {
  const v = new Float32Array(512);
  v[axis] = 1;
  return `X'${Buffer.from(v.buffer).toString("hex")}'`;
};

// Two speakers with different voices, and one chunk of the first one's speech; and apart from
// them a speaker (905) whose voice two other unnamed speakers (906, 907) share, each with a
// chunk of speech.
function seedSpeakers(dataDir: string) {
  const chunk = (id: number, speaker: number, text: string) => `
    INSERT INTO audio_chunks (id, file_path, timestamp) VALUES (${id}, '${dataDir}/data/voice-${id}.mp4', '2026-01-01T10:00:00+00:00');
    INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription, device, is_input_device, speaker_id)
      VALUES (${id}, 0, '2026-01-01T10:00:00+00:00', '${text}', 'mic (input)', 1, ${speaker});`;
  const sql = `
    INSERT INTO speakers (id, name) VALUES (901, NULL), (902, 'Zed'), (905, NULL), (906, NULL), (907, NULL);
    INSERT INTO speaker_embeddings (embedding, speaker_id) VALUES (${voice(0)}, 901), (${voice(7)}, 902),
      (${voice(3)}, 905), (${voice(3)}, 906), (${voice(3)}, 907);
    ${chunk(9001, 901, "the quarterly numbers look good")}
    ${chunk(9002, 905, "shall we move the launch")}
    ${chunk(9003, 906, "the launch can move a week")}
    ${chunk(9004, 907, "a week works for marketing")}`;
  const r = spawnSync("sqlite3", ["-cmd", `.load ${tools.vec}`, "-cmd", `.load ${tools.ext}`, join(dataDir, "db.sqlite")],
    { input: sql, encoding: "utf8" });
  if (r.status !== 0) throw new Error(`seeding speakers failed: ${r.stderr}`);
}

// Every request of the pages' client, with its route and answer, for the table's checks.
const seen: { method: string; path: string; status: number; departure: string | null }[] = [];
const realFetch = globalThis.fetch;

suite("the engine's answers to the pages' requests", () => {
  beforeAll(async () => {
    if (missing.length) throw new Error(`missing: ${missing.join(", ")}`);
    const dataDir = join(work, "data");
    seedDay(tools.generateDb, dataDir, 40, 20);
    seedSpeakers(dataDir);
    const started = await startEngine(tools.harness, dataDir);
    stop = started.stop;
    // The pages reach the engine on the port the application sets on their window.
    (globalThis as { window?: unknown }).window = { __GLIMMERBOX_ENGINE_PORT__: started.port };
    globalThis.fetch = async (input: RequestInfo | URL, init?: RequestInit) => {
      const response = await realFetch(input, init);
      const url = new URL(typeof input === "string" ? input : input instanceof URL ? input.href : input.url);
      const method = (init?.method ?? "GET").toUpperCase();
      let departure: string | null = null;
      if (response.ok && response.headers.get("content-type")?.includes("json")) {
        departure = await answerDeparture(doc, method, url.pathname, await response.clone().json());
      }
      seen.push({ method, path: url.pathname, status: response.status, departure });
      return response;
    };
  }, 120_000);

  afterAll(async () => {
    globalThis.fetch = realFetch;
    await stop();
    rmSync(work, { recursive: true, force: true });
  });

  it("serves the document the pages' types were generated from", async () => {
    const served = await (await realFetch(`http://127.0.0.1:${(globalThis as { window: { __GLIMMERBOX_ENGINE_PORT__: number } }).window
      .__GLIMMERBOX_ENGINE_PORT__}/openapi.json`)).json();
    expect(served).toEqual(doc);
  });

  // The pages' requests, each as a page sends it (their client, their arguments); what the
  // seeded day cannot make succeed is asked too, and its answer is then the route's refusal.
  const today = new Date();
  const hourAgo = new Date(Date.now() - 3_600_000).toISOString();
  const requests: [string, () => Promise<unknown>][] = [
    ["GET /health", () => engine.GET("/health")],
    ["GET /search (screen text of a day)", () => engine.GET("/search", { params: { query: { content_type: "ocr", limit: 100, offset: 0,
      start_time: hourAgo, end_time: today.toISOString() } } })],
    ["GET /search (typed input)", () => engine.GET("/search", { params: { query: { content_type: "input", q: "the", limit: 20, offset: 0 } } })],
    ["GET /search (a person's transcripts)", () => engine.GET("/search", { params: { query: { content_type: "audio", speaker_name: "Zed",
      limit: 30, offset: 0 } } })],
    ["GET /search/keyword", () => engine.GET("/search/keyword", { querySerializer: () => `query=the&offset=0&fuzzy_match=true&group=false&end_time=${encodeURIComponent(today.toISOString())}&limit=24` })],
    ["POST /raw_sql", () => rawSql("SELECT id, timestamp FROM frames ORDER BY timestamp DESC LIMIT 3")],
    ["GET /speakers/search", () => engine.GET("/speakers/search", { params: { query: { name: "Z" } } })],
    ["POST /speakers/hallucination", () => engine.POST("/speakers/hallucination", { body: { speaker_id: 902 } })],
    ["POST /tags/vision/batch", () => engine.POST("/tags/vision/batch", { body: { frame_ids: [1, 2] } })],
    ["POST /tags/vision/1", () => engine.POST("/tags/{content_type}/{id}", { params: { path: { content_type: "vision", id: 1 } }, body: { tags: ["contract"] } })],
    ["DELETE /tags/vision/1", () => engine.DELETE("/tags/{content_type}/{id}", { params: { path: { content_type: "vision", id: 1 } }, body: { tags: ["contract"] } })],
    ["GET /frames/1/text", () => engine.GET("/frames/{frame_id}/text", { params: { path: { frame_id: 1 }, query: {} } })],
    ["GET /frames/1/context", () => engine.GET("/frames/{frame_id}/context", { params: { path: { frame_id: 1 } } })],
    ["GET /frames/1/metadata", () => engine.GET("/frames/{frame_id}/metadata", { params: { path: { frame_id: 1 } } })],
    ["GET /frames/next-valid", () => engine.GET("/frames/next-valid", { params: { query: { frame_id: 1, direction: "forward", limit: 50 } } })],
    ["GET /meetings", () => engine.GET("/meetings", { params: { query: { limit: 100 } } })],
    ["POST /meetings/start", () => engine.POST("/meetings/start", { body: { app: "manual", title: null, attendees: null } })],
    ["POST /meetings/stop", () => engine.POST("/meetings/stop")],
    ["GET /memories", () => engine.GET("/memories", { params: { query: { limit: 100 } } })],
    ["GET /pipes", () => engine.GET("/pipes")],
    ["GET /pipes?include_executions=true", () => engine.GET("/pipes", { params: { query: { include_executions: true } } })],
    ["GET /pipes/:id/logs", () => engine.GET("/pipes/{id}/logs", { params: { path: { id: "obsidian-sync" } } })],
    ["GET /pipes/:id/executions", () => engine.GET("/pipes/{id}/executions", { params: { path: { id: "obsidian-sync" }, query: { limit: 20 } } })],
    ["POST /pipes/:id/config", () => engine.POST("/pipes/{id}/config", { params: { path: { id: "obsidian-sync" } }, body: { schedule: "manual" } })],
    ["POST /pipes/:id/enable", () => engine.POST("/pipes/{id}/enable", { params: { path: { id: "obsidian-sync" } }, body: { enabled: false } })],
    ["POST /pipes/:id/stop", () => engine.POST("/pipes/{id}/stop", { params: { path: { id: "obsidian-sync" } } })],
    ["GET /pipes/store", () => engine.GET("/pipes/store", { params: { query: { sort: "popular" } } })],
    ["GET /connections", () => engine.GET("/connections")],
    ["GET /connections/:id", () => engine.GET("/connections/{id}", { params: { path: { id: "telegram" } } })],
    ["GET /connections/whatsapp/status", () => engine.GET("/connections/whatsapp/status")],
    ["GET /sync/status", () => engine.GET("/sync/status")],
    ["GET /archive/status", () => engine.GET("/archive/status")],
    ["GET /data/device-storage", () => engine.GET("/data/device-storage")],
    ["GET /power", () => engine.GET("/power")],
    ["POST /power", () => engine.POST("/power", { body: { mode: "auto" } })],
    ["POST /data/delete-range (a range with nothing in it)", () => engine.POST("/data/delete-range", { body: { start: "2001-01-01T00:00:00Z",
      end: "2001-01-01T00:01:00Z" } })],
  ];
  it.each(requests)("%s answers what the document says", async (_name, ask) => {
    const before = seen.length;
    await ask();
    const mine = seen.slice(before);
    expect(mine.length).toBeGreaterThan(0);
    for (const r of mine) {
      expect(r.status, `${r.method} ${r.path}`).toBeLessThan(300);
      expect(r.departure).toBeNull();
    }
  });

  // Every route a page names through the client is asked above, so no page reads an answer
  // this suite has not checked against the document.
  it("asks every route the pages call", () => {
    const pages = resolve(import.meta.dirname, "../../src");
    const files = (dir: string): string[] => readdirSync(dir).flatMap((n) => {
      const p = join(dir, n);
      return statSync(p).isDirectory() ? files(p) : /\.tsx?$/.test(n) && !n.includes(".test.") ? [p] : [];
    });
    const called = new Set<string>();
    for (const f of files(pages)) {
      for (const m of readFileSync(f, "utf8").matchAll(/engine\.(GET|POST|PUT|DELETE)\("([^"]+)"/g)) called.add(`${m[1]} ${m[2]}`);
    }
    const asked = new Set(seen.map((r) => `${r.method} ${routeOf(doc, r.method, r.path) ?? r.path}`));
    // Routes that change the machine beyond the test (installing, pairing, publishing, deleting
    // pipes or connections, running pipes, archive set-up with an account) are checked by the
    // document's own tests and the pipes and connections suites, not asked here.
    const notAsked = new Set(["POST /pipes/install", "POST /pipes/store/install", "POST /pipes/store/publish", "GET /pipes/store/{slug}",
      "DELETE /pipes/store/{slug}", "POST /pipes/store/{slug}/review", "POST /pipes/{id}/run", "DELETE /pipes/{id}",
      "PUT /connections/{id}", "DELETE /connections/{id}", "POST /connections/{id}/test", "POST /connections/whatsapp/pair",
      "POST /connections/whatsapp/disconnect", "POST /archive/init", "POST /archive/configure", "POST /archive/run",
      "PUT /meetings/{id}", "DELETE /meetings/{id}", "POST /meetings/merge", "POST /meetings/bulk-delete", "DELETE /memories/{id}",
      "POST /experimental/frames/merge", "POST /frames/{frame_id}/text", "POST /speakers/reassign", "POST /speakers/undo-reassign"]);
    const unasked = [...called].filter((c) => !asked.has(c) && !notAsked.has(c));
    expect(unasked).toEqual([]);
  });

  it("lists the installed template pipes the way the chat's cards and the menus read them", async () => {
    const { data } = await engineData(engine.GET("/pipes"));
    const flagged = data.filter((p) => p.config.template === true).map((p) => p.config.name);
    expect(flagged.length).toBeGreaterThan(0);
    expect(pipeLists(data).templatePipes.map((t) => t.name)).toEqual(flagged);
  });

  it("names a speaker and, with no similar voice, says nothing similar was found", async () => {
    const toasts: ToastInput[] = [];
    const t = (key: string, values?: Record<string, string | number>) => (values ? `${key} ${JSON.stringify(values)}` : key);
    const named = await assignSpeaker(9001, "Ann", t, (x) => toasts.push(x));
    expect(named?.new_speaker_name).toBe("Ann");
    await expect.poll(() => toasts.length, { timeout: 10_000 }).toBe(2);
    expect(toasts[1].description).toBe("timeline.speaker.noSimilar");
    expect(toasts[1].action).toBeUndefined();
    expect((await searchSpeakers("An", new AbortController().signal)).map((s) => s.name)).toContain("Ann");
    // The spread's own request was answered in the document's shape as well.
    expect(seen.filter((r) => r.path === "/speakers/reassign").map((r) => [r.status, r.departure])).toEqual([[200, null], [200, null]]);
  });

  // The spread and its undo as the engine answers them: the toast counts the other speakers'
  // samples it moved, and the undo the transcripts the engine restored, which are back with
  // their speakers.
  it("names a speaker whose voice two others share, and undoes the spread", async () => {
    const toasts: ToastInput[] = [];
    const t = (key: string, values?: Record<string, string | number>) => (values ? `${key} ${JSON.stringify(values)}` : key);
    expect((await assignSpeaker(9002, "Bea", t, (x) => toasts.push(x)))?.new_speaker_name).toBe("Bea");
    await expect.poll(() => toasts.length, { timeout: 10_000 }).toBe(2);
    expect(toasts[1].title).toBe('timeline.speaker.foundSimilar {"count":2}');
    const speakerOf = async (chunk: number) =>
      (await rawSql(`SELECT speaker_id FROM audio_transcriptions WHERE audio_chunk_id = ${chunk} LIMIT 1`))[0]?.speaker_id;
    const bea = await speakerOf(9002);
    expect([await speakerOf(9003), await speakerOf(9004)]).toEqual([bea, bea]);
    toasts[1].action!.onClick();
    await expect.poll(() => toasts.length, { timeout: 10_000 }).toBe(3);
    const undo = seen.filter((r) => r.path === "/speakers/undo-reassign");
    expect(undo.map((r) => [r.status, r.departure])).toEqual([[200, null]]);
    // The chunk named and the two absorbed speakers' transcripts, as the spread listed them.
    expect(toasts[2]).toEqual({ title: "timeline.speaker.undone", description: 'timeline.speaker.restored {"count":3}' });
    expect([await speakerOf(9002), await speakerOf(9003), await speakerOf(9004)]).toEqual([bea, 906, 907]);
  });
});
