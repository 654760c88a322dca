// Where the recording engine listens: the port in `window.__GLIMMERBOX_ENGINE_PORT__`, which
// the application (from the settings' port, and again after each engine start) or a test
// harness sets before the page's scripts run; localhost:3030 when unset.
import createClient from "openapi-fetch";
import { listen } from "./bridge";
import type { components, paths } from "./engine-api";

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

// The engine's answers are typed by its own OpenAPI document (engine-api.ts, generated from
// it at build time): every JSON request goes through this client, so a page reads an answer
// only in the shape the engine describes. Requests go to the port of the moment (the
// application moves it when the engine restarts on another one), hence the stand-in origin
// rewritten per request.
const CLIENT_ORIGIN = "http://engine.invalid";
export const engine = createClient<paths>({
  baseUrl: CLIENT_ORIGIN,
  fetch: async (request: Request) => {
    const body = request.method === "GET" || request.method === "HEAD" ? undefined : await request.text();
    return globalThis.fetch(engineUrl(request.url.slice(CLIENT_ORIGIN.length)), {
      method: request.method, headers: request.headers, body, signal: request.signal,
    });
  },
});

export type EngineSchemas = components["schemas"];

export interface ClientAnswer<T> {
  data?: T;
  error?: unknown;
  response: Response;
}

// The data of a client call. A non-success status fails with the body's `error`, or with
// "HTTP <status>" when it has none.
export async function engineData<T>(call: Promise<ClientAnswer<T>>): Promise<T> {
  const { data, error, response } = await call;
  if (!response.ok || data === undefined) {
    const text = error && typeof error === "object" && "error" in error ? String((error as { error: unknown }).error) : "";
    throw new Error(text || `HTTP ${response.status}`);
  }
  return data;
}

// Whether the engine's own cloud sync runs (GET /sync/status); rejects when it cannot be reached.
export async function engineSyncEnabled(): Promise<boolean> {
  return (await engineData(engine.GET("/sync/status"))).enabled === true;
}

// A row of the raw SQL endpoint: its columns as the query named them, values as SQLite gave them.
export type SqlRow = Record<string, unknown>;

// Sends one read query to the engine's raw SQL endpoint; the answer is a list of rows.
export function rawSql(query: string, signal?: AbortSignal): Promise<SqlRow[]> {
  return engineData(engine.POST("/raw_sql", { body: { query }, signal }));
}

// A column read as text or number; undefined when the row holds something else there.
export const sqlText = (v: unknown): string | undefined => (typeof v === "string" ? v : undefined);
export const sqlNumber = (v: unknown): number | undefined => (typeof v === "number" ? v : undefined);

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
