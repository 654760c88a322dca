// The pages' one way to the desktop shell: invoke a named command, emit an event to every
// window, listen to events. The shell injects `window.glimmerbox` into its own pages only; the
// end-to-end tests inject a stand-in with the same three functions.
//
// A command failure rejects with the shell's error text (a string). A failure of the bridge
// itself (no shell, a broken reply) rejects with an Error object: callers tell the two apart.

export interface ShellEvent<T = unknown> {
  event: string;
  payload: T;
}

interface BridgeApi {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  emit(event: string, payload?: unknown): Promise<unknown>;
  listen(event: string, callback: (e: ShellEvent) => void): () => void;
}

declare global {
  interface Window {
    glimmerbox?: BridgeApi;
  }
}

function bridge(): BridgeApi {
  const api = typeof window !== "undefined" ? window.glimmerbox : undefined;
  if (!api) throw new Error("the desktop shell is not available");
  return api;
}

export async function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  return (await bridge().invoke(cmd, args)) as T;
}

export async function emit(event: string, payload?: unknown): Promise<void> {
  await bridge().emit(event, payload);
}

// Resolves to the function that stops listening. Without a shell nothing is ever heard.
export async function listen<T = unknown>(event: string, callback: (e: ShellEvent<T>) => void): Promise<() => void> {
  const api = typeof window !== "undefined" ? window.glimmerbox : undefined;
  if (!api) return () => {};
  return api.listen(event, callback as (e: ShellEvent) => void);
}

// Listens from the moment the page's script runs, before the component that handles `event`
// has mounted (it may wait seconds for the settings on a busy machine): what arrives meanwhile
// is kept and handed to the handler, in order, when it attaches. One handler at a time.
export function listenFromStart<T = unknown>(event: string): { attach(handler: (payload: T) => void): () => void } {
  let handler: ((payload: T) => void) | null = null;
  const early: T[] = [];
  void listen<T>(event, (e) => (handler ? handler(e.payload) : early.push(e.payload)));
  return {
    attach(h) {
      handler = h;
      early.splice(0).forEach(h);
      return () => {
        if (handler === h) handler = null;
      };
    },
  };
}
