import { describe, expect, it } from "vitest";
import { createTranslator } from "use-intl";
import en from "../i18n/en.json";
import { activityPhase, isShown, renderGroups, tokenEstimate, toolLabel, toolSummary } from "./render-model";
import type { ToolCall } from "./types";

const t = createTranslator({ locale: "en", messages: en, namespace: "chat.standalone" }) as unknown as (k: string, v?: Record<string, number>) => string;
const call = (toolName: string, args: Record<string, unknown> = {}, isRunning = false): ToolCall => ({ id: toolName, toolName, args, isRunning });

describe("message rendering model", () => {
  it("three reads, an edit and a command form one group summarised in order first seen", () => {
    const calls = [call("read", { path: "/a/x.ts" }), call("read"), call("edit", { path: "b.md" }), call("read"), call("bash", { command: "ls" })];
    const groups = renderGroups([{ type: "text", text: "  " }, ...calls.map((c) => ({ type: "tool" as const, toolCall: c })), { type: "text", text: "done" }]);
    expect(groups.map((g) => g.kind)).toEqual(["tools", "text"]);
    expect(groups[0].kind === "tools" && groups[0].calls).toHaveLength(5);
    expect(toolSummary(calls, t)).toBe("read 3 files, edited 1 file, ran 1 command");
    expect(toolSummary([call("web_fetch"), call("web_fetch")], t)).toBe("2 web_fetch");
  });

  it.each([
    [call("bash", { command: "x".repeat(70) }), `Ran \`${"x".repeat(60)}…\``],
    [call("bash"), "Ran command"],
    [call("read", { path: "/home/u/notes/today.md" }), "Read today.md"],
    [call("grep", { pattern: "TODO" }), "Searched for `TODO`"],
    [call("ls"), "Listed files"],
    [call("custom_tool"), "custom_tool"],
  ])("labels %#", (c, label) => expect(toolLabel(c, t)).toBe(label));

  it("hides empty and placeholder answers, and tells the activity phase from the last block", () => {
    expect(isShown({ id: "1", role: "assistant", content: "Processing...", timestamp: 0 })).toBe(false);
    expect(isShown({ id: "1", role: "assistant", content: "", contentBlocks: [{ type: "text", text: "" }], timestamp: 0 })).toBe(true);
    const m = (contentBlocks: never[]) => [{ id: "1", role: "assistant" as const, content: "", contentBlocks, timestamp: 0 }];
    expect(activityPhase(m([{ type: "thinking", text: "", isThinking: true }] as never[]))).toEqual({ kind: "thinking" });
    expect(activityPhase(m([{ type: "tool", toolCall: call("grep", {}, true) }] as never[]))).toEqual({ kind: "tool", name: "grep" });
    expect(activityPhase(m([{ type: "text", text: "hi" }] as never[]))).toEqual({ kind: "streaming" });
    expect([tokenEstimate(0), tokenEstimate(400), tokenEstimate(5000)]).toEqual([null, "100", "1.3k"]);
  });
});
