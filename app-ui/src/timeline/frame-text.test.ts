import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { engineFetch, reply } from "../../scripts/engine-contract.mjs";
import { clearFrameTextCache, loadFrameText, LruCache } from "./frame-text";

const pos = (text: string) => ({ text, confidence: 1, bounds: { left: 0, top: 0, width: 0.1, height: 0.1 } });
// The answer of GET and POST /frames/:id/text.
const found = (frame_id: number, text_positions: unknown[]) => ({ frame_id, text_positions });

describe("frame text cache", () => {
  it("drops the least recently used entry when full; a read counts as use", () => {
    const c = new LruCache<number>(2);
    c.set("a", 1);
    c.set("b", 2);
    c.get("a");
    c.set("c", 3);
    expect([c.get("a"), c.get("b"), c.get("c")]).toEqual([1, undefined, 3]);
  });
});

describe("frame text loader", () => {
  // Answers GET and POST of /frames/:id/text from `answers` (status and body; a success must be
  // an answer the engine gives) and counts calls.
  let calls: string[] = [];
  const serve = (answers: Record<string, [number, unknown]>) => {
    calls = [];
    vi.stubGlobal("fetch", engineFetch(async (method: string, path: string) => {
      calls.push(`${method} ${path.split("?")[0]}`);
      const [status, body] = answers[method];
      return reply(status, body);
    }));
  };
  beforeEach(() => {
    clearFrameTextCache();
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });
  const load = async (id: string, query?: string) => {
    const p = loadFrameText(id, query, new AbortController().signal);
    p.catch(() => undefined); // the test awaits it after the clock moved
    await vi.advanceTimersByTimeAsync(700);
    return p;
  };

  it("found positions are cached per frame and query", async () => {
    serve({ GET: [200, found(7, [pos("hello")])] });
    expect(await load("7", "hello")).toEqual([pos("hello")]);
    await load("7", "hello");
    await load("7");
    expect(calls).toEqual(["GET /frames/7/text", "GET /frames/7/text"]);
  });

  it("an empty answer runs OCR on demand 600 ms later and caches what it finds, even nothing", async () => {
    serve({ GET: [200, found(8, [])], POST: [200, found(8, [])] });
    const p = loadFrameText("8", undefined, new AbortController().signal);
    await vi.advanceTimersByTimeAsync(599);
    expect(calls).toEqual(["GET /frames/8/text"]);
    await vi.advanceTimersByTimeAsync(1);
    expect(await p).toEqual([]);
    await load("8");
    expect(calls).toEqual(["GET /frames/8/text", "POST /frames/8/text"]);
  });

  it.each([
    ["the answer's error", [404, { error: "Frame not found" }], "Frame not found"],
    ["else the status", [500, {}], "HTTP 500: Failed to fetch text data"],
  ] as const)("a failed request rejects with %s", async (_name, answer, message) => {
    serve({ GET: answer as [number, unknown] });
    await expect(load("9")).rejects.toThrow(message);
  });

  it("a failed OCR counts as nothing found, not as an error", async () => {
    serve({ GET: [200, found(10, [])], POST: [500, { error: "no picture" }] });
    expect(await load("10")).toEqual([]);
  });
});
