import { readdirSync, readFileSync } from "node:fs";
import { join, relative } from "node:path";
import { afterEach, describe, expect, it } from "vitest";
import { copyAndSay, copyFrameImage, copyText } from "./clipboard";
import { COMMAND_TABLE } from "./command-table";
import { useToastStore } from "./toast";

function shell(reply: (cmd: string) => Promise<unknown>) {
  (globalThis as { window?: unknown }).window = {
    glimmerbox: { invoke: (cmd: string) => reply(cmd), emit: async () => undefined, listen: () => () => {} },
  };
}

afterEach(() => {
  delete (globalThis as { window?: unknown }).window;
  useToastStore.setState({ toasts: [] });
});

const lastToast = () => useToastStore.getState().toasts.at(-1);

describe("a copy says copied only when the clipboard holds it", () => {
  // The shell answers a failed copy with its message, which the commands' result record
  // resolves with: the copy must still fail.
  it.each([
    ["the shell sets the clipboard", () => Promise.resolve(null), "copied", undefined],
    ["the shell refuses", () => Promise.reject("failed to set clipboard: no clipboard on this display"), "copy failed",
      "failed to set clipboard: no clipboard on this display"],
    ["the bridge breaks", () => Promise.reject(new Error("the reply was not JSON")), "copy failed", "the reply was not JSON"],
  ])("when %s", async (_n, reply, title, description) => {
    shell(reply);
    const copied = await copyAndSay(copyText("key-123"), { title: "copied" });
    expect(copied).toBe(title === "copied");
    expect(lastToast()).toMatchObject({ title, ...(description ? { description, variant: "destructive" } : {}) });
  });

  it("a frame picture the engine cannot give is not copied", async () => {
    shell(() => Promise.reject("failed to fetch frame: request to http://localhost:3030/frames/7 failed: connection refused"));
    await expect(copyFrameImage(7)).rejects.toThrow("failed to fetch frame");
  });

  it("outside the shell a window without a clipboard fails rather than pretends", async () => {
    (globalThis as { window?: unknown }).window = {};
    await expect(copyText("x")).rejects.toThrow("no clipboard");
  });
});

// The one road: no page module but lib/clipboard.ts reaches the shell's clipboard commands (by
// their names or their binding methods) or the browser's clipboard, so none can read a failed
// copy as done. The commands are the binding table's own rows.
describe("every copy goes through lib/clipboard.ts", () => {
  const rows = Object.entries(COMMAND_TABLE).filter(([, [command]]) => command.endsWith("_to_clipboard"));
  const names = rows.flatMap(([method, [command]]) => [command, `.${method}(`]).concat(["navigator.clipboard"]);
  const root = join(import.meta.dirname, "..");
  const sources = (dir: string): string[] => readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const path = join(dir, e.name);
    if (e.isDirectory()) return sources(path);
    return /\.tsx?$/.test(e.name) && !e.name.includes(".test.") ? [path] : [];
  });

  it("no other module names the clipboard commands or the browser's clipboard", () => {
    expect(rows.length).toBeGreaterThanOrEqual(3);
    const own = new Set(["lib/clipboard.ts", "lib/commands.ts", "lib/command-table.ts", "lib/command-answers.ts"].map((f) => join(root, f)));
    const offenders = sources(root).filter((f) => !own.has(f)).flatMap((f) => {
      const text = readFileSync(f, "utf8");
      return names.filter((n) => text.includes(n)).map((n) => `${relative(root, f)}: ${n}`);
    });
    expect(offenders).toEqual([]);
  });
});
