import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { outsideMonitor, watchMonitorLeave } from "./monitor-leave";

const right = { position: { x: 1280, y: 0 }, size: { width: 2560, height: 1440 } };

describe("leaving the window's monitor", () => {
  it.each([
    [{ x: 1280, y: 0 }, false], [{ x: 3839, y: 1439 }, false], [{ x: 1279, y: 10 }, true], [{ x: 3840, y: 10 }, true],
    [{ x: 2000, y: 1440 }, true], [{ x: 2000, y: -1 }, true],
  ])("pointer %o is outside: %s", (p, outside) => expect(outsideMonitor(right, p)).toBe(outside));

  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  // A shell stand-in: the monitor answer, and a pointer the test moves; a poll may fail.
  function shell(monitor: unknown) {
    const state = { pointer: { x: 2000, y: 500 } as { x: number; y: number } | Error, calls: 0 };
    const call = vi.fn(async (cmd: string) => {
      if (cmd === "plugin:window|current_monitor") {
        if (monitor instanceof Error) throw monitor;
        return monitor;
      }
      state.calls++;
      if (state.pointer instanceof Error) throw state.pointer;
      return state.pointer;
    });
    return { state, call: call as never };
  }

  it("closes once, at the first poll that finds the pointer elsewhere, after a failed poll too", async () => {
    const { state, call } = shell(right);
    const onLeave = vi.fn();
    watchMonitorLeave(onLeave, call, 500);
    await vi.advanceTimersByTimeAsync(1600);
    expect(state.calls).toBe(3);
    expect(onLeave).not.toHaveBeenCalled();
    state.pointer = new Error("no pointer");
    await vi.advanceTimersByTimeAsync(500);
    state.pointer = { x: 100, y: 100 };
    await vi.advanceTimersByTimeAsync(500);
    expect(onLeave).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(2000);
    expect(onLeave).toHaveBeenCalledTimes(1);
    expect(state.calls).toBe(5);
  });

  it("stopping ends the polls; an unknown monitor logs and never polls", async () => {
    const a = shell(right);
    const onLeave = vi.fn();
    const stop = watchMonitorLeave(onLeave, a.call, 500);
    await vi.advanceTimersByTimeAsync(600);
    stop();
    a.state.pointer = { x: 0, y: 0 };
    await vi.advanceTimersByTimeAsync(2000);
    expect(onLeave).not.toHaveBeenCalled();

    const log = vi.spyOn(console, "log").mockImplementation(() => undefined);
    for (const monitor of [null, new Error("no window")]) {
      const b = shell(monitor);
      watchMonitorLeave(onLeave, b.call, 500);
      await vi.advanceTimersByTimeAsync(2000);
      expect(b.state.calls).toBe(0);
    }
    expect(log.mock.calls.map((c) => c[0])).toEqual(["Failed to init screen bounds check:", "Failed to init screen bounds check:"]);
    log.mockRestore();
  });
});
