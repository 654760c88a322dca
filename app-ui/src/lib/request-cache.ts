// Short-lived in-memory cache of lists the pages fetch, shared by the components of one page.
// Nothing is persisted. `now` is injectable so that lifetimes can be tested without waiting.
export class RequestCache {
  private readonly entries = new Map<string, { data: unknown; storedAt: number; ttlMs: number }>();
  constructor(private readonly now: () => number = Date.now) {}

  get<T>(key: string): T | undefined {
    const e = this.entries.get(key);
    if (!e) return undefined;
    if (this.now() - e.storedAt > e.ttlMs) {
      this.entries.delete(key);
      return undefined;
    }
    return e.data as T;
  }

  getStale<T>(key: string): T | undefined {
    return this.entries.get(key)?.data as T | undefined;
  }

  isFresh(key: string): boolean {
    const e = this.entries.get(key);
    return !!e && this.now() - e.storedAt <= e.ttlMs;
  }

  set(key: string, data: unknown, ttlMs: number): void {
    this.entries.set(key, { data, storedAt: this.now(), ttlMs });
  }

  invalidate(key: string): void {
    this.entries.delete(key);
  }

  invalidatePrefix(prefix: string): void {
    for (const key of [...this.entries.keys()]) if (key.startsWith(prefix)) this.entries.delete(key);
  }
}

export const requestCache = new RequestCache();
export const CACHE_TTL = {
  pipesInstalled: 30_000,
  pipesStore: 300_000,
  connections: 30_000,
  memories: 60_000,
} as const;
