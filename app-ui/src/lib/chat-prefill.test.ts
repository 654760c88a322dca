import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { frameContext, sendChatPrefill } from "./chat-prefill";

function shell(answerPing: boolean) {
  const listeners = new Map<string, Set<(e: { event: string; payload: unknown }) => void>>();
  const log: string[] = [];
  const fire = (event: string, payload: unknown) => listeners.get(event)?.forEach((cb) => cb({ event, payload }));
  (globalThis as { window?: unknown }).window = {
    glimmerbox: {
      invoke: async (cmd: string, args: unknown) => void log.push(`${cmd} ${JSON.stringify(args)}`),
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
