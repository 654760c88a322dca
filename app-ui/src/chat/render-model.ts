// What the message list derives from the messages before drawing them: which messages show, the
// rendering groups of an answer's blocks, tool-call labels and summaries, the activity phase
// and the token estimate.
import type { ChatMessage, ContentBlock, ToolCall } from "./types";
import { PROCESSING } from "./types";

export const isShown = (m: ChatMessage) =>
  !(m.role === "assistant" && ((m.content === PROCESSING && !m.contentBlocks?.length) || (!m.content && !m.contentBlocks?.length)));

export type RenderGroup =
  | { kind: "text"; text: string }
  | { kind: "thinking"; block: Extract<ContentBlock, { type: "thinking" }> }
  | { kind: "tools"; calls: ToolCall[] };

export function renderGroups(blocks: ContentBlock[]): RenderGroup[] {
  const out: RenderGroup[] = [];
  for (const b of blocks) {
    if (b.type === "tool") {
      const last = out[out.length - 1];
      if (last?.kind === "tools") last.calls.push(b.toolCall);
      else out.push({ kind: "tools", calls: [b.toolCall] });
    } else if (b.type === "text") {
      if (b.text.trim()) out.push({ kind: "text", text: b.text });
    } else {
      out.push({ kind: "thinking", block: b });
    }
  }
  return out;
}

type T = (key: string, values?: Record<string, number>) => string;

const baseName = (path: unknown) => String(path ?? "").split(/[\\/]/).pop() || "";

export function toolLabel(call: ToolCall, t: T): string {
  const a = call.args;
  switch (call.toolName) {
    case "bash": {
      const cmd = typeof a.command === "string" ? a.command : "";
      return cmd ? `${t("toolRan")} \`${cmd.length > 60 ? `${cmd.slice(0, 60)}…` : cmd}\`` : `${t("toolRan")} ${t("toolCommand")}`;
    }
    case "read": return `${t("toolRead")} ${baseName(a.path)}`;
    case "edit": return `${t("toolEdited")} ${baseName(a.path)}`;
    case "write": return `${t("toolWrote")} ${baseName(a.path)}`;
    case "grep": return `${t("toolSearched")} \`${typeof a.pattern === "string" ? a.pattern : "pattern"}\``;
    case "find":
    case "ls": return t("toolListed");
    default: return call.toolName;
  }
}

const SUMMARY_KEYS: Record<string, string> = { read: "toolSummaryRead", edit: "toolSummaryEdited", write: "toolSummaryWrote", bash: "toolSummaryRan", grep: "toolSummarySearched" };

export function toolSummary(calls: ToolCall[], t: T): string {
  const counts = new Map<string, number>();
  for (const c of calls) counts.set(c.toolName, (counts.get(c.toolName) ?? 0) + 1);
  return [...counts].map(([name, n]) => (SUMMARY_KEYS[name] ? t(SUMMARY_KEYS[name], { count: n }) : `${n} ${name}`)).join(", ");
}

export type Phase = { kind: "thinking" } | { kind: "tool"; name: string } | { kind: "streaming" } | { kind: "analyzing" };

export function activityPhase(messages: ChatMessage[]): Phase {
  const last = [...messages].reverse().find((m) => m.role === "assistant");
  const block = last?.contentBlocks?.[last.contentBlocks.length - 1];
  if (block?.type === "thinking" && block.isThinking) return { kind: "thinking" };
  if (block?.type === "tool" && block.toolCall.isRunning) return { kind: "tool", name: block.toolCall.toolName };
  if (block?.type === "text" && block.text) return { kind: "streaming" };
  return { kind: "analyzing" };
}

// "123" or, from 1000 on, "1.2k".
export function tokenEstimate(chars: number): string | null {
  const n = Math.round(chars / 4);
  if (n <= 0) return null;
  return n >= 1000 ? `${(n / 1000).toFixed(1)}k` : String(n);
}
