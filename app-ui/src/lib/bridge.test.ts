import { afterEach, describe, expect, it } from "vitest";
import { listenFromStart } from "./bridge";

describe("listening from the start of the page", () => {
  const callbacks = new Map<string, ((e: { event: string; payload: unknown }) => void)[]>();
  const fire = (event: string, payload: unknown) => (callbacks.get(event) ?? []).forEach((cb) => cb({ event, payload }));
  (globalThis as { window?: unknown }).window = {
    glimmerbox: {
      invoke: async () => null,
      emit: async () => null,
      listen: (event: string, cb: (e: { event: string; payload: unknown }) => void) => {
        callbacks.set(event, [...(callbacks.get(event) ?? []), cb]);
        return () => undefined;
      },
    },
  };
  afterEach(() => callbacks.clear());

  it("hands what came before the handler to it in order, then passes events straight on, and keeps them again once detached", async () => {
    const navigations = listenFromStart<string>("navigate");
    await Promise.resolve();
    fire("navigate", "/home?section=recording");
    fire("navigate", "/home?section=audio");
    fire("other", "/not-this");
    const seen: string[] = [];
    const detach = navigations.attach((r) => seen.push(r));
    expect(seen).toEqual(["/home?section=recording", "/home?section=audio"]);
    fire("navigate", "/home?section=privacy");
    expect(seen).toHaveLength(3);
    detach();
    fire("navigate", "/home?section=storage");
    expect(seen).toHaveLength(3);
    const again: string[] = [];
    navigations.attach((r) => again.push(r));
    expect(again).toEqual(["/home?section=storage"]);
  });
});
