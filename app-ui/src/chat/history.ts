// Conversations saved as files: the record written for a conversation, reading older records,
// the history panel's grouping and search, the Markdown export, and the one-time move of the
// conversations an older version kept in the settings store. File access is an interface (the
// shell's chat_history_* commands in the application, a map in tests).
import { blockTexts } from "./protocol";
import type { ChatMessage, ContentBlock } from "./types";

export interface Conversation {
  id: string;
  title: string;
  messages: ChatMessage[];
  createdAt: number;
  updatedAt: number;
}

export interface ChatFiles {
  list(): Promise<unknown[]>;
  read(id: string): Promise<unknown>;
  write(id: string, record: Conversation): Promise<void>;
  remove(id: string): Promise<void>;
}

const KEPT_MESSAGES = 100;
const TITLE_CHARS = 50;
const SAVED_RESULT_CHARS = 4000;

const savedBlock = (b: ContentBlock): ContentBlock =>
  b.type === "tool"
    ? { type: "tool", toolCall: { ...b.toolCall, isRunning: false, ...(b.toolCall.result !== undefined ? { result: b.toolCall.result.slice(0, SAVED_RESULT_CHARS) } : {}) } }
    : b.type === "thinking" ? { ...b, isThinking: false } : b;

function savedMessage(m: ChatMessage): ChatMessage {
  const texts = blockTexts(m.contentBlocks);
  const content = m.content || (m.contentBlocks?.length ? (texts.length ? texts.join("\n") : "(tool result)") : "");
  const out: ChatMessage = { id: m.id, role: m.role, content, timestamp: m.timestamp };
  if (m.contentBlocks?.length) out.contentBlocks = m.contentBlocks.map(savedBlock);
  if (m.images?.length) out.images = m.images;
  return out;
}

export function conversationRecord(id: string, messages: ChatMessage[], now: number, createdAt?: number): Conversation {
  const first = messages.find((m) => m.role === "user");
  return {
    id,
    title: first ? first.content.slice(0, TITLE_CHARS) : "New Chat",
    messages: messages.slice(-KEPT_MESSAGES).map(savedMessage),
    createdAt: createdAt ?? now,
    updatedAt: now,
  };
}

// Writes the shown conversation's record each time an answer ends, one write at a time and in
// the order asked. A new conversation gets its id when its first save is asked, not when that
// write returns: a writer slowed by a busy disk would otherwise let the next answer's save pick
// another id (a second file for one conversation), or land an older record after a newer one.
export class ConversationSaver {
  private id: string | null = null;
  private written = new Set<string>();
  private queue: Promise<unknown> = Promise.resolve();

  constructor(private readonly files: ChatFiles, private readonly newId: () => string = () => crypto.randomUUID()) {}

  // The conversation the next save writes; null until a new one is first saved.
  get current(): string | null {
    return this.id;
  }

  // The view now shows conversation `id` (opened from the history), or a new one (null).
  follow(id: string | null) {
    this.id = id;
    if (id) this.written.add(id);
  }

  // Resolves with the id once this record is written (after every save asked before it).
  save(messages: ChatMessage[], now: number): Promise<string> {
    const id = this.id ?? this.newId();
    this.id = id;
    const run = this.queue.then(async () => {
      // A file written before keeps its creation time; a new one is not asked for.
      const existing = this.written.has(id) ? readConversation(await this.files.read(id).catch(() => null)) : null;
      await this.files.write(id, conversationRecord(id, messages, now, existing?.createdAt));
      this.written.add(id);
      return id;
    });
    this.queue = run.catch(() => undefined);
    return run;
  }
}

// A record as read from a file or the store; null for something that is no conversation.
export function readConversation(v: unknown): Conversation | null {
  if (!v || typeof v !== "object") return null;
  const r = v as Record<string, unknown>;
  if (typeof r.id !== "string" || !Array.isArray(r.messages)) return null;
  const messages = (r.messages as Record<string, unknown>[]).filter((m) => m && typeof m === "object").map((m) => {
    const out = { ...m } as unknown as ChatMessage & { image?: string };
    if (typeof out.image === "string" && !out.images) out.images = [out.image];
    delete out.image;
    out.content = typeof out.content === "string" ? out.content : "";
    return out;
  });
  return {
    id: r.id, title: typeof r.title === "string" ? r.title : "New Chat", messages,
    createdAt: Number(r.createdAt) || 0, updatedAt: Number(r.updatedAt) || 0,
  };
}

export async function listConversations(files: ChatFiles): Promise<Conversation[]> {
  const raw = await files.list().catch(() => [] as unknown[]);
  return raw.map(readConversation).filter((c): c is Conversation => c !== null).sort((a, b) => b.updatedAt - a.updatedAt);
}

// A watched pipe's messages are never saved.
export const holdsPipeRun = (messages: ChatMessage[]) => messages.some((m) => m.id.startsWith("pipe-"));

export function searchConversations(list: Conversation[], query: string): Conversation[] {
  const q = query.trim().toLowerCase();
  if (!q) return list;
  return list.filter((c) => c.title.toLowerCase().includes(q) || c.messages.some((m) => m.content.toLowerCase().includes(q)));
}

export type GroupName = "Today" | "Yesterday" | "Last 7 Days" | "Older";

// Groups by `updatedAt` against local midnight of `now`; empty groups are left out.
export function groupConversations(list: Conversation[], now: Date): { name: GroupName; items: Conversation[] }[] {
  const midnight = new Date(now.getFullYear(), now.getMonth(), now.getDate()).getTime();
  const day = 24 * 3600 * 1000;
  const groups: { name: GroupName; items: Conversation[] }[] = [
    { name: "Today", items: [] }, { name: "Yesterday", items: [] }, { name: "Last 7 Days", items: [] }, { name: "Older", items: [] },
  ];
  for (const c of list) {
    const g = c.updatedAt >= midnight ? 0 : c.updatedAt >= midnight - day ? 1 : c.updatedAt >= midnight - 7 * day ? 2 : 3;
    groups[g].items.push(c);
  }
  return groups.filter((g) => g.items.length > 0);
}

export function chatMarkdown(messages: ChatMessage[], formatTime: (ms: number) => string = (ms) => new Date(ms).toLocaleString()): string {
  return messages
    .map((m) => `### ${m.role === "user" ? "**User**" : "**Assistant**"} — ${formatTime(m.timestamp)}\n\n${m.content}`)
    .join("\n\n---\n\n");
}

export const exportFileName = (now: Date) => `glimmerbox-chat-${now.toISOString().slice(0, 19).replace(/[:.]/g, "-")}.md`;

export interface ChatHistorySettings {
  activeConversationId?: string | null;
  historyEnabled?: boolean;
  conversations?: unknown[];
  _migratedToFiles?: boolean;
}

// Moves conversations kept in the settings store to files, once. Answers the new settings
// object when something was moved (the caller saves it), else null.
export async function migrateStoredConversations(files: ChatFiles, history: ChatHistorySettings | undefined,
  log: (...a: unknown[]) => void = console.log): Promise<ChatHistorySettings | null> {
  const old = history?.conversations ?? [];
  if (old.length === 0 || history?._migratedToFiles) return null;
  log(`[chat-storage] migrating ${old.length} conversations from store.bin to ~/.brindlewood/chats/`);
  for (const raw of old) {
    const c = readConversation(raw);
    if (!c) continue;
    try {
      await files.write(c.id, c);
    } catch (e) {
      log("[chat-storage] failed to migrate conversation", c.id, e);
    }
  }
  return {
    activeConversationId: history?.activeConversationId ?? null,
    historyEnabled: history?.historyEnabled ?? true,
    conversations: [],
    _migratedToFiles: true,
  };
}
