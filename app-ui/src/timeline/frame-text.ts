// Text positions of a frame from the engine, shared by the frame viewer and the highlights:
// one LRU cache of 100 entries per page. An empty answer asks the engine to run OCR on demand
// once, 600 ms later.
import { useEffect, useState } from "react";
import { engine } from "../lib/engine";
import type { TextPosition } from "./text-layout";

export class LruCache<V> {
  private readonly map = new Map<string, V>();
  constructor(private readonly limit: number) {}
  get(key: string): V | undefined {
    const v = this.map.get(key);
    if (v !== undefined) {
      this.map.delete(key);
      this.map.set(key, v);
    }
    return v;
  }
  set(key: string, value: V): void {
    this.map.delete(key);
    if (this.map.size >= this.limit) this.map.delete(this.map.keys().next().value as string);
    this.map.set(key, value);
  }
  clear(): void {
    this.map.clear();
  }
}

const textCache = new LruCache<TextPosition[]>(100);
export const clearFrameTextCache = () => textCache.clear();

const OCR_DELAY_MS = 600;

// A failed request's message: the answer's `error` when it has one, else the status and what failed.
function failure(res: Response, error: unknown, what: string): Error {
  const said = error && typeof error === "object" && "error" in error ? error.error : undefined;
  return new Error(typeof said === "string" && said ? said : `HTTP ${res.status}: ${what}`);
}

const sleep = (ms: number, signal: AbortSignal) => new Promise<void>((resolve, reject) => {
  const timer = setTimeout(resolve, ms);
  signal.addEventListener("abort", () => {
    clearTimeout(timer);
    reject(signal.reason);
  }, { once: true });
});

// The text positions of a frame, from the cache or the engine. An empty answer asks for OCR on
// demand 600 ms later; what it finds, even nothing, is cached, and its failure counts as
// nothing found. Only a failure of the first request rejects.
export async function loadFrameText(frameId: string, query: string | undefined, signal: AbortSignal): Promise<TextPosition[]> {
  const key = query ? `${frameId}:${query}` : frameId;
  const hit = textCache.get(key);
  if (hit) return hit;
  const params = { path: { frame_id: Number(frameId) }, query: query ? { query } : {} };
  const first = await engine.GET("/frames/{frame_id}/text", { params, signal });
  if (!first.response.ok || !first.data) throw failure(first.response, first.error, "Failed to fetch text data");
  const found = first.data.text_positions;
  if (found.length) {
    textCache.set(key, found);
    return found;
  }
  await sleep(OCR_DELAY_MS, signal);
  try {
    const ocr = await engine.POST("/frames/{frame_id}/text", { params: { path: params.path }, signal });
    if (!ocr.response.ok || !ocr.data) throw failure(ocr.response, ocr.error, "On-demand OCR failed");
    const positions = ocr.data.text_positions;
    textCache.set(key, positions);
    return positions;
  } catch (e) {
    if (signal.aborted) throw e;
    return [];
  }
}

// The loader as a hook: fetches whenever the frame id (or the query) changes, cancelling the
// request of the last one; a frame id of none clears everything.
export function useFrameText(frameId: string | null, query?: string) {
  const [positions, setPositions] = useState<TextPosition[]>([]);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [nonce, setNonce] = useState(0);
  useEffect(() => {
    setError(null);
    if (!frameId) {
      setPositions([]);
      setLoading(false);
      return;
    }
    const abort = new AbortController();
    setLoading(true);
    loadFrameText(frameId, query, abort.signal)
      .then((p) => {
        setPositions(p);
        setLoading(false);
      })
      .catch((e: unknown) => {
        if (abort.signal.aborted) return;
        setError(e instanceof Error && e.message ? e.message : "Failed to fetch text data");
        setPositions([]);
        setLoading(false);
      });
    return () => abort.abort();
  }, [frameId, query, nonce]);
  return { positions, loading, error, refetch: () => setNonce((n) => n + 1) };
}
