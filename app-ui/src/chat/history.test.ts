import { describe, expect, it } from "vitest";
import {
  chatMarkdown, ConversationSaver, conversationRecord, exportFileName, groupConversations, listConversations, migrateStoredConversations,
  readConversation, searchConversations, type ChatFiles, type Conversation,
} from "./history";
import type { ChatMessage } from "./types";

const msg = (i: number, over: Partial<ChatMessage> = {}): ChatMessage =>
  ({ id: String(i), role: i % 2 ? "assistant" : "user", content: `m${i}`, timestamp: i, ...over });

function memoryFiles(initial: Record<string, unknown> = {}): ChatFiles & { files: Map<string, unknown> } {
  const files = new Map<string, unknown>(Object.entries(initial));
  return {
    files,
    list: async () => [...files.values()],
    read: async (id) => files.get(id),
    write: async (id, r) => void files.set(id, JSON.parse(JSON.stringify(r))),
    remove: async (id) => void files.delete(id),
  };
}

describe("conversation records", () => {
  it("keep the last 100 messages, the first user message as title, and no display label", () => {
    const messages = Array.from({ length: 150 }, (_, i) => msg(i, i === 0 ? { content: "x".repeat(80), displayContent: "short" } : {}));
    const r = conversationRecord("c", messages, 500, 7);
    expect(r.messages).toHaveLength(100);
    expect(r.messages[0].id).toBe("50");
    expect(r.title).toBe("x".repeat(50));
    expect(r.createdAt).toBe(7);
    expect(r.updatedAt).toBe(500);
    expect(conversationRecord("c", messages.slice(0, 1), 1).messages[0]).not.toHaveProperty("displayContent");
    expect(conversationRecord("c", [], 1).title).toBe("New Chat");
  });

  it("save blocks closed and cut, and give empty contents their block texts", () => {
    const r = conversationRecord("c", [
      msg(1, { content: "", contentBlocks: [{ type: "thinking", text: "t", isThinking: true }, { type: "text", text: "a" }, { type: "text", text: "b" }] }),
      msg(3, { content: "", contentBlocks: [{ type: "tool", toolCall: { id: "1", toolName: "bash", args: {}, isRunning: true, result: "r".repeat(5000) } }] }),
    ], 1);
    expect(r.messages[0].content).toBe("a\nb");
    expect(r.messages[0].contentBlocks?.[0]).toEqual({ type: "thinking", text: "t", isThinking: false });
    expect(r.messages[1].content).toBe("(tool result)");
    const tool = r.messages[1].contentBlocks?.[0];
    expect(tool?.type === "tool" && [tool.toolCall.isRunning, tool.toolCall.result?.length]).toEqual([false, 4000]);
  });

  it("an older record's single image becomes a list; broken files are skipped and the list is newest first", async () => {
    const files = memoryFiles({
      a: { id: "a", title: "A", messages: [{ id: "1", role: "user", content: "hi", image: "data:x", timestamp: 1 }], createdAt: 1, updatedAt: 10 },
      b: { id: "b", title: "B", messages: [], createdAt: 1, updatedAt: 20 },
      junk: { nope: true },
    });
    const list = await listConversations(files);
    expect(list.map((c) => c.id)).toEqual(["b", "a"]);
    expect(list[1].messages[0].images).toEqual(["data:x"]);
    expect(readConversation("text")).toBeNull();
  });
});

describe("history panel", () => {
  it("groups against local midnight: 23:59 yesterday and 00:01 today", () => {
    const now = new Date(2026, 2, 10, 12, 0);
    const at = (d: number, h: number, m: number) => new Date(2026, 2, d, h, m).getTime();
    const c = (id: string, updatedAt: number): Conversation => ({ id, title: id, messages: [], createdAt: 0, updatedAt });
    const groups = groupConversations([c("t", at(10, 0, 1)), c("y", at(9, 23, 59)), c("w", at(5, 9, 0)), c("o", at(1, 9, 0))], now);
    expect(groups.map((g) => [g.name, g.items.map((i) => i.id)])).toEqual([["Today", ["t"]], ["Yesterday", ["y"]], ["Last 7 Days", ["w"]], ["Older", ["o"]]]);
  });

  it("searches titles and message contents ignoring case", () => {
    const list: Conversation[] = [
      { id: "1", title: "Standup", messages: [], createdAt: 0, updatedAt: 0 },
      { id: "2", title: "Other", messages: [msg(0, { content: "the BUDGET talk" })], createdAt: 0, updatedAt: 0 },
    ];
    expect(searchConversations(list, "budget").map((c) => c.id)).toEqual(["2"]);
    expect(searchConversations(list, "STAND").map((c) => c.id)).toEqual(["1"]);
    expect(searchConversations(list, " ")).toHaveLength(2);
  });
});

describe("export", () => {
  it("writes each message under its role and time, separated by rules", () => {
    expect(chatMarkdown([msg(0, { content: "q" }), msg(1, { content: "a" })], (ms) => `T${ms}`))
      .toBe("### **User** — T0\n\nq\n\n---\n\n### **Assistant** — T1\n\na");
    expect(exportFileName(new Date(Date.UTC(2026, 0, 2, 3, 4, 5, 678)))).toBe("glimmerbox-chat-2026-01-02T03-04-05.md");
  });
});

describe("moving stored conversations to files", () => {
  it("writes each once, then marks the settings migrated", async () => {
    const files = memoryFiles();
    const logs: unknown[] = [];
    const stored = { activeConversationId: "x", conversations: [{ id: "x", title: "X", messages: [], createdAt: 1, updatedAt: 2 }] };
    const next = await migrateStoredConversations(files, stored, (...a) => logs.push(a[0]));
    expect([...files.files.keys()]).toEqual(["x"]);
    expect(next).toEqual({ activeConversationId: "x", historyEnabled: true, conversations: [], _migratedToFiles: true });
    expect(logs[0]).toBe("[chat-storage] migrating 1 conversations from store.bin to ~/.brindlewood/chats/");
    expect(await migrateStoredConversations(files, { ...stored, _migratedToFiles: true })).toBeNull();
  });
});

describe("saving the shown conversation", () => {
  // Files whose writes wait until let go, as on a busy disk; each write is kept in the order it landed.
  function slowFiles() {
    const base = memoryFiles();
    const landed: { id: string; count: number }[] = [];
    const held: (() => void)[] = [];
    return {
      ...base, landed, held,
      write: (id: string, r: Conversation) => new Promise<void>((done) => held.push(() => {
        landed.push({ id, count: r.messages.length });
        void base.write(id, r).then(done);
      })),
    };
  }
  const settle = () => new Promise((r) => setTimeout(r, 0));

  it("gives a second answer that ends while the first write is on its way the same file, written after it", async () => {
    const files = slowFiles();
    let ids = 0;
    const saver = new ConversationSaver(files, () => `c${++ids}`);
    const first = saver.save([msg(0), msg(1)], 10);
    expect(saver.current).toBe("c1");
    const second = saver.save([msg(0), msg(1), msg(2), msg(3)], 20);
    // Let go of every write as it comes, the later one possibly first.
    for (let i = 0; i < 10; i++) {
      await settle();
      files.held.splice(0).reverse().forEach((go) => go());
    }
    expect(await first).toBe("c1");
    expect(await second).toBe("c1");
    expect([...files.files.keys()]).toEqual(["c1"]);
    expect(files.landed).toEqual([{ id: "c1", count: 2 }, { id: "c1", count: 4 }]);
    const saved = readConversation(files.files.get("c1"))!;
    expect(saved.messages).toHaveLength(4);
    expect(saved.createdAt).toBe(10);
  });

  it("writes to the conversation it follows, a new one after a new chat, and goes on after a failed write", async () => {
    const files = memoryFiles({ old: conversationRecord("old", [msg(0)], 5) });
    let ids = 0;
    const saver = new ConversationSaver(files, () => `n${++ids}`);
    saver.follow("old");
    await saver.save([msg(0), msg(1)], 50);
    expect(readConversation(files.files.get("old"))).toMatchObject({ createdAt: 5, updatedAt: 50 });
    saver.follow(null);
    const write = files.write;
    files.write = async () => { throw new Error("disk full"); };
    await expect(saver.save([msg(2)], 60)).rejects.toThrow("disk full");
    files.write = write;
    expect(await saver.save([msg(2), msg(3)], 70)).toBe("n1");
    expect(readConversation(files.files.get("n1"))).toMatchObject({ createdAt: 70, updatedAt: 70 });
  });
});
