import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { frameContext, sendChatPrefill, type PrefillPayload } from "./chat-prefill";
import { PENDING_PREFILL_KEY, startPrefillReceiver } from "./chat-prefill-receiver";

// A shell whose events reach every listener, as every window hears them. `onShow` runs when a
// window is shown (a test starts that window's receiver there).
function shell(answerPing: boolean, onShow: (window: string) => void = () => {}) {
  const listeners = new Map<string, Set<(e: { event: string; payload: unknown }) => void>>();
  const log: string[] = [];
  const fire = (event: string, payload: unknown) => listeners.get(event)?.forEach((cb) => cb({ event, payload }));
  (globalThis as { window?: unknown }).window = {
    glimmerbox: {
      invoke: async (cmd: string, args: { window?: string }) => {
        log.push(`${cmd} ${JSON.stringify(args)}`);
        if (cmd === "show_window" && args.window) onShow(args.window);
      },
      emit: async (event: string, payload: unknown) => {
        log.push(`emit ${event} ${JSON.stringify(payload ?? null)}`);
        if (event === "chat-ping" && answerPing) setTimeout(() => fire("chat-ready", null), 10);
        fire(event, payload);
      },
      listen: (event: string, cb: (e: { event: string; payload: unknown }) => void) => {
        if (!listeners.has(event)) listeners.set(event, new Set());
        listeners.get(event)!.add(cb);
        return () => listeners.get(event)!.delete(cb);
      },
    },
  };
  return log;
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  vi.useRealTimers();
  delete (globalThis as { window?: unknown }).window;
});

describe("chat prefill hand-off", () => {
  it("a chat that answers the ping gets the payload at once, addressed to the chat window", async () => {
    const log = shell(true);
    const sent = sendChatPrefill({ prompt: "hi" });
    await vi.advanceTimersByTimeAsync(100);
    await sent;
    expect(log).toEqual(['show_window {"window":"Chat"}', "emit chat-ping null",
      'emit chat-prefill {"prompt":"hi","targetWindow":"chat"}']);
  });

  it("without an answer the payload is sent after 5 s all the same", async () => {
    const log = shell(false);
    const sent = sendChatPrefill({ context: "c" });
    await vi.advanceTimersByTimeAsync(4900);
    expect(log.some((l) => l.startsWith("emit chat-prefill"))).toBe(false);
    await vi.advanceTimersByTimeAsync(200);
    await sent;
    expect(log.at(-1)).toBe('emit chat-prefill {"context":"c","targetWindow":"chat"}');
  });

  it("frame context cuts the text at 300 characters", () => {
    expect(frameContext("Code", undefined, "t", "x".repeat(301))).toBe(`Context from timeline frame:\nCode - ?\nTime: t\n\nText:\n${"x".repeat(300)}…`);
    expect(frameContext(undefined, "w", undefined, "short")).toBe("Context from timeline frame:\n? - w\nTime: ?\n\nText:\nshort");
  });
});

function memoryStorage(entries: Record<string, string> = {}) {
  const m = new Map(Object.entries(entries));
  return { getItem: (k: string) => m.get(k) ?? null, removeItem: (k: string) => void m.delete(k), has: (k: string) => m.has(k) };
}

describe("chat prefill receiver", () => {
  it("a chat window opened by the hand-off answers the ping and gets the payload well within 5 s", async () => {
    const got: PrefillPayload[] = [];
    const stops: Promise<() => void>[] = [];
    // The window takes 300 ms to load after it is shown.
    const log = shell(false, (w) => void setTimeout(() => stops.push(startPrefillReceiver(w.toLowerCase(), (p) => got.push(p), null)), 300));
    const sent = sendChatPrefill({ prompt: "what was I doing?", autoSend: false });
    await vi.advanceTimersByTimeAsync(400);
    await sent;
    expect(got).toEqual([{ prompt: "what was I doing?", autoSend: false, targetWindow: "chat" }]);
    expect(log.filter((l) => l.startsWith("emit chat-ready"))).toHaveLength(1);
    (await Promise.all(stops)).forEach((stop) => stop());
  });

  it("answers every ping and applies only payloads for its own window or for none", async () => {
    const log = shell(false);
    const home: PrefillPayload[] = [];
    const stop = await startPrefillReceiver("home", (p) => home.push(p), null);
    await window.glimmerbox!.emit("chat-ping");
    await window.glimmerbox!.emit("chat-ping");
    await window.glimmerbox!.emit("chat-prefill", { prompt: "for the chat window", targetWindow: "chat" });
    await window.glimmerbox!.emit("chat-prefill", { prompt: "for anyone" });
    await window.glimmerbox!.emit("chat-prefill", "not a payload");
    expect(home).toEqual([{ prompt: "for anyone" }]);
    // One ready at start and one per ping.
    expect(log.filter((l) => l === "emit chat-ready null")).toHaveLength(3);
    stop();
    await window.glimmerbox!.emit("chat-ping");
    await window.glimmerbox!.emit("chat-prefill", { prompt: "after stop" });
    expect(log.filter((l) => l === "emit chat-ready null")).toHaveLength(3);
    expect(home).toHaveLength(1);
  });

  it("a stored hand-off is removed and reaches this window's chat 500 ms after it starts, not another window's", async () => {
    shell(false);
    const storage = memoryStorage({ [PENDING_PREFILL_KEY]: JSON.stringify({ context: "pipe output", source: "pipe" }) });
    const home: PrefillPayload[] = [];
    const chatWindow: PrefillPayload[] = [];
    const stopChat = await startPrefillReceiver("chat", (p) => chatWindow.push(p), memoryStorage());
    const stopHome = await startPrefillReceiver("home", (p) => home.push(p), storage);
    expect(storage.has(PENDING_PREFILL_KEY)).toBe(false);
    await vi.advanceTimersByTimeAsync(499);
    expect(home).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(home).toEqual([{ context: "pipe output", source: "pipe", targetWindow: "home" }]);
    expect(chatWindow).toEqual([]);
    stopHome();
    stopChat();
  });

  it.each(["{not json", "[1,2]", "null", ""])("a stored entry %j is dropped without a prefill", async (text) => {
    const log = shell(false);
    const storage = memoryStorage({ [PENDING_PREFILL_KEY]: text });
    const stop = await startPrefillReceiver("home", () => undefined, storage);
    await vi.advanceTimersByTimeAsync(1000);
    expect(log.some((l) => l.startsWith("emit chat-prefill"))).toBe(false);
    expect(storage.has(PENDING_PREFILL_KEY)).toBe(false);
    stop();
  });
});
