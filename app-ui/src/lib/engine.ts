// Where the recording engine listens: the port in `window.__GLIMMERBOX_ENGINE_PORT__`, which
// the application (from the settings' port, and again after each engine start) or a test
// harness sets before the page's scripts run; localhost:3030 when unset.
declare global {
  interface Window {
    __GLIMMERBOX_ENGINE_PORT__?: number;
  }
}

// A loopback port set on the window, else `fallback`.
export function harnessPort(value: unknown, fallback: number): number {
  return typeof value === "number" && value > 0 && value < 65536 ? value : fallback;
}

function port(): number {
  return harnessPort(typeof window !== "undefined" ? window.__GLIMMERBOX_ENGINE_PORT__ : undefined, 3030);
}

export function engineUrl(path: string): string {
  return `http://localhost:${port()}${path}`;
}

export function engineWsUrl(path: string): string {
  return `ws://localhost:${port()}${path}`;
}

// JSON request to the engine. A non-success status fails with the body's `error`, or with
// "HTTP <status>" when it has none.
export async function engineJson<T>(path: string, init?: RequestInit): Promise<T> {
  const res = await fetch(engineUrl(path), {
    ...init,
    headers: { "Content-Type": "application/json", ...(init?.headers ?? {}) },
  });
  const text = await res.text();
  let body: unknown = null;
  try {
    body = text ? JSON.parse(text) : null;
  } catch {
    body = null;
  }
  if (!res.ok) {
    const err = body && typeof body === "object" && "error" in body ? String((body as { error: unknown }).error) : "";
    throw new Error(err || `HTTP ${res.status}`);
  }
  return body as T;
}

// POST of a JSON body (none when `body` is undefined) to the engine, as engineJson answers.
export function enginePost<T = unknown>(path: string, body?: unknown): Promise<T> {
  return engineJson<T>(path, { method: "POST", body: body === undefined ? undefined : JSON.stringify(body) });
}

// Whether the engine's own cloud sync runs (GET /sync/status); rejects when it cannot be reached.
export async function engineSyncEnabled(): Promise<boolean> {
  return (await engineJson<{ enabled?: unknown } | null>("/sync/status"))?.enabled === true;
}

// Sends one read query to the engine's raw SQL endpoint; the answer is a list of rows.
export function rawSql<T = Record<string, unknown>>(query: string, signal?: AbortSignal): Promise<T[]> {
  return engineJson<T[]>("/raw_sql", { method: "POST", body: JSON.stringify({ query }), signal });
}

// A signal that aborts after `ms`, or as soon as any of `others` aborts.
export function timeoutSignal(ms: number, ...others: (AbortSignal | undefined)[]): AbortSignal {
  const signals = [AbortSignal.timeout(ms), ...others.filter((s): s is AbortSignal => s !== undefined)];
  return AbortSignal.any(signals);
}

// The companion server listens on 11435; a test harness or an application whose server runs on
// another loopback port sets `window.__GLIMMERBOX_COMPANION_PORT__` before the page's scripts run.
declare global {
  interface Window {
    __GLIMMERBOX_COMPANION_PORT__?: number;
  }
}

export function companionPort(): number {
  return harnessPort(typeof window !== "undefined" ? window.__GLIMMERBOX_COMPANION_PORT__ : undefined, 11435);
}
