// Where the recording engine listens: the port in `window.__GLIMMERBOX_ENGINE_PORT__`, which
// the application (from the settings' port, and again after each engine start) or a test
// harness sets before the page's scripts run; localhost:3030 when unset.
import { listen } from "./bridge";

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

// The shell's event once the engine serves (after each start, with its port).
export const ENGINE_PORT_EVENT = "engine-port-changed";
const ENGINE_POLL_MS = 200;
const ENGINE_WAIT_MS = 60_000;

export interface EngineWaitDeps {
  // True when the engine answers on its port.
  probe(): Promise<boolean>;
  // Calls back on the shell's engine event; returns the unsubscription.
  onServing(callback: () => void): () => void;
  pollMs?: number;
  limitMs?: number;
}

// A wait for the engine, shared by every caller while it lasts. The window opens while the
// engine is still starting, so the page's first requests can find nothing listening: they wait
// here and are asked again as soon as the engine serves, instead of after their own back-off
// (seconds) or with an error on screen. Settles true on the shell's engine event or on the first
// answer of the probe (asked every pollMs, since an event sent while the page was still loading
// never reaches it), false after limitMs (the callers' own retries and errors then take over).
export function createEngineWait(deps: EngineWaitDeps): () => Promise<boolean> {
  let waiting: Promise<boolean> | null = null;
  return () => (waiting ??= new Promise<boolean>((resolve) => {
    let done = false;
    let poll: ReturnType<typeof setTimeout> | null = null;
    let limit: ReturnType<typeof setTimeout> | null = null;
    let off = () => {};
    const finish = (serving: boolean) => {
      if (done) return;
      done = true;
      if (poll) clearTimeout(poll);
      if (limit) clearTimeout(limit);
      off();
      waiting = null;
      resolve(serving);
    };
    off = deps.onServing(() => finish(true));
    if (done) {
      off();
      return;
    }
    limit = setTimeout(() => finish(false), deps.limitMs ?? ENGINE_WAIT_MS);
    const ask = () => {
      poll = null;
      deps.probe().then((up) => (up ? finish(true) : undefined), () => undefined).finally(() => {
        if (!done) poll = setTimeout(ask, deps.pollMs ?? ENGINE_POLL_MS);
      });
    };
    ask();
  }));
}

// The page's wait for its engine: GET /health, and the shell's event.
export const engineServing = createEngineWait({
  probe: () => fetch(engineUrl("/health"), { cache: "no-store" }).then(() => true, () => false),
  onServing: (callback) => {
    let off: (() => void) | null = null;
    let gone = false;
    void listen(ENGINE_PORT_EVENT, () => callback()).then((u) => (gone ? u() : (off = u)));
    return () => {
      gone = true;
      off?.();
    };
  },
});
