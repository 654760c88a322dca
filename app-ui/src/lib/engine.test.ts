import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createEngineWait } from "./engine";

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

// A stand-in engine that starts answering once `up` is set, and a shell whose event can be sent.
function engine() {
  const state = { up: false, probes: 0, listeners: new Set<() => void>() };
  const wait = createEngineWait({
    probe: async () => {
      state.probes++;
      return state.up;
    },
    onServing: (callback) => {
      state.listeners.add(callback);
      return () => state.listeners.delete(callback);
    },
    pollMs: 200,
    limitMs: 5000,
  });
  const announce = () => [...state.listeners].forEach((l) => l());
  return { state, wait, announce };
}

describe("waiting for the engine", () => {
  it("settles once the engine answers, shared by every caller, and stops asking then", async () => {
    const { state, wait } = engine();
    const settled: boolean[] = [];
    wait().then((v) => settled.push(v));
    wait().then((v) => settled.push(v));
    await vi.advanceTimersByTimeAsync(1000);
    expect(settled).toEqual([]);
    state.up = true;
    await vi.advanceTimersByTimeAsync(200);
    expect(settled).toEqual([true, true]);
    const asked = state.probes;
    await vi.advanceTimersByTimeAsync(2000);
    expect(state.probes).toBe(asked);
    expect(state.listeners.size).toBe(0);
  });

  it("settles on the shell's event before the next probe", async () => {
    const { wait, announce } = engine();
    let settled: boolean | null = null;
    wait().then((v) => (settled = v));
    await vi.advanceTimersByTimeAsync(50);
    announce();
    await vi.advanceTimersByTimeAsync(0);
    expect(settled).toBe(true);
  });

  it("gives up after its limit with false, and a later wait starts afresh", async () => {
    const { state, wait } = engine();
    let settled: boolean | null = null;
    wait().then((v) => (settled = v));
    await vi.advanceTimersByTimeAsync(5000);
    expect(settled).toBe(false);
    state.up = true;
    await expect(wait()).resolves.toBe(true);
  });
});
