import { afterEach, describe, expect, it, vi } from "vitest";
import { commands, deletedRowCount } from "./commands";

type Invoke = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

function shell(invoke: Invoke) {
  const calls: { cmd: string; args?: Record<string, unknown> }[] = [];
  (globalThis as { window?: unknown }).window = {
    glimmerbox: {
      invoke: (cmd: string, args?: Record<string, unknown>) => {
        calls.push({ cmd, args });
        return invoke(cmd, args);
      },
      emit: async () => undefined,
      listen: () => () => {},
    },
  };
  return calls;
}

afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
});

describe("result conventions", () => {
  const cases: { name: string; reply: () => Promise<unknown>; plain: "value" | "rejects-text" | "rejects-error"; result: unknown }[] = [
    { name: "success", reply: async () => ({ monitors: 2 }), plain: "value", result: { status: "ok", data: { monitors: 2 } } },
    { name: "command returns nothing", reply: async () => undefined, plain: "value", result: { status: "ok", data: null } },
    { name: "command fails with its message", reply: () => Promise.reject("disk full"), plain: "rejects-text",
      result: { status: "error", error: "disk full" } },
    { name: "bridge itself fails", reply: () => Promise.reject(new Error("bridge down")), plain: "rejects-error", result: "throws" },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      shell(() => c.reply());
      // getHardwareCapability is plain, getMonitors uses the result convention.
      const plain = commands.getHardwareCapability();
      if (c.plain === "value") await expect(plain).resolves.toEqual(await c.reply());
      else if (c.plain === "rejects-text") await expect(plain).rejects.toBe("disk full");
      else await expect(plain).rejects.toThrow("bridge down");
      const result = commands.getMonitors();
      if (c.result === "throws") await expect(result).rejects.toThrow("bridge down");
      else await expect(result).resolves.toEqual(c.result);
    });
  }
});

describe("argument records", () => {
  it("maps positional parameters to the table's keys and sends none for commands without arguments", async () => {
    const calls = shell(async () => null);
    await commands.showWindow({ Home: { page: null } });
    await commands.showWindow("Main");
    await commands.copyFrameToClipboard("42");
    await commands.trainVoice("Ann", "2026-01-01T00:00:00Z", "2026-01-01T00:01:00Z");
    await commands.getMonitors();
    expect(calls).toEqual([
      { cmd: "show_window", args: { window: { Home: { page: null } } } },
      { cmd: "show_window", args: { window: "Main" } },
      { cmd: "copy_frame_to_clipboard", args: { frameId: 42 } },
      { cmd: "train_voice", args: { name: "Ann", startTime: "2026-01-01T00:00:00Z", endTime: "2026-01-01T00:01:00Z" } },
      { cmd: "get_monitors", args: undefined },
    ]);
  });

  it("the irregular method name reaches its command", async () => {
    const calls = shell(async () => "granted");
    await commands.checkAccessibilityPermissionCmd();
    expect(calls[0].cmd).toBe("check_accessibility_permission_cmd");
  });

  it("a command the shell does not have rejects, never resolves", async () => {
    shell((cmd) => Promise.reject(`unknown command: ${cmd}`));
    await expect(commands.getInstalledBrowsers()).rejects.toBe("unknown command: get_installed_browsers");
  });

  it("without a shell every call fails as a bridge failure", async () => {
    await expect(commands.getMonitors()).rejects.toThrow("not available");
  });
});

describe("deletedRowCount", () => {
  it.each([
    [{ frames_deleted: 1, ocr_deleted: 2, audio_transcriptions_deleted: 3, ui_events_deleted: 4 }, 10],
    ['{"frames_deleted":5,"ocr_deleted":0,"audio_transcriptions_deleted":1,"ui_events_deleted":0}', 6],
  ])("sums the four counts of %j", (data, sum) => {
    expect(deletedRowCount(data)).toBe(sum);
  });
});

vi.restoreAllMocks();
