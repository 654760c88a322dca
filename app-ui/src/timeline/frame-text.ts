// Text positions of a frame from the engine, shared by the frame viewer and the highlights:
// one LRU cache of 100 entries per page. An empty answer asks the engine to run OCR on demand
// once, 600 ms later.
import { useEffect, useState } from "react";
import { engineJson } from "../lib/engine";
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

export function useFrameText(frameId: string | null, query?: string) {
  const [positions, setPositions] = useState<TextPosition[]>([]);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [nonce, setNonce] = useState(0);
  useEffect(() => {
    if (!frameId) {
      setPositions([]);
      return;
    }
    const key = query ? `${frameId}:${query}` : frameId;
    const hit = textCache.get(key);
    if (hit) {
      setPositions(hit);
      return;
    }
    const abort = new AbortController();
    let ocrTimer: ReturnType<typeof setTimeout> | null = null;
    const path = `/frames/${encodeURIComponent(frameId)}/text${query ? `?query=${encodeURIComponent(query)}` : ""}`;
    setLoading(true);
    setError(null);
    engineJson<{ text_positions?: TextPosition[] }>(path, { signal: abort.signal })
      .then((body) => {
        const found = body?.text_positions ?? [];
        if (found.length) {
          textCache.set(key, found);
          setPositions(found);
          setLoading(false);
          return;
        }
        ocrTimer = setTimeout(() => {
          engineJson<{ text_positions?: TextPosition[] }>(path, { method: "POST", signal: abort.signal })
            .then((b) => {
              const p = b?.text_positions ?? [];
              textCache.set(key, p);
              setPositions(p);
            })
            .catch(() => setPositions([]))
            .finally(() => setLoading(false));
        }, 600);
      })
      .catch((e: unknown) => {
        if (abort.signal.aborted) return;
        setError(e instanceof Error ? e.message : String(e));
        setPositions([]);
        setLoading(false);
      });
    return () => {
      abort.abort();
      if (ocrTimer) clearTimeout(ocrTimer);
    };
  }, [frameId, query, nonce]);
  return { positions, loading, error, refetch: () => setNonce((n) => n + 1) };
}
