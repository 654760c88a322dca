// The live support chat's requests and its stored conversation. The endpoint is the setting
// `supportChatUrl` (the product's web service); without one, or with one that would carry the
// user's token in the clear to another machine, nothing is sent.

export interface SupportMessage {
  from: string;
  body: string;
  timestamp: number;
}

export interface SupportConversation {
  conversationId: string | null;
  contactId: string | null;
}

export const CHAT_STATE_KEY = "intercom_chat_state";
const NONE: SupportConversation = { conversationId: null, contactId: null };

type Storage = Pick<globalThis.Storage, "getItem" | "setItem">;
type Fetch = (url: string, init?: RequestInit) => Promise<Response>;

const idOrNull = (v: unknown) => (typeof v === "string" && v ? v : null);

export function loadConversation(storage: Storage): SupportConversation {
  try {
    const parsed = JSON.parse(storage.getItem(CHAT_STATE_KEY) ?? "null") as Record<string, unknown> | null;
    if (!parsed || typeof parsed !== "object") return NONE;
    return { conversationId: idOrNull(parsed.conversationId), contactId: idOrNull(parsed.contactId) };
  } catch {
    return NONE;
  }
}

export interface SupportUser {
  token?: string | null;
  email?: string | null;
  name?: string | null;
}

export interface SupportDeps {
  endpoint: string;
  fetch: Fetch;
  storage: Storage;
  now: () => number;
}

async function post(deps: SupportDeps, token: string, body: Record<string, unknown>): Promise<Response> {
  return deps.fetch(`${deps.endpoint}/api/intercom`, {
    method: "POST",
    headers: { "Content-Type": "application/json", Authorization: `Bearer ${token}` },
    body: JSON.stringify(body),
  });
}

async function errorText(res: Response, fallback: string): Promise<string> {
  const answer = (await res.json().catch(() => null)) as { error?: unknown } | null;
  return typeof answer?.error === "string" && answer.error ? answer.error : fallback;
}

function readMessage(m: unknown): SupportMessage | null {
  if (!m || typeof m !== "object") return null;
  const r = m as Record<string, unknown>;
  return { from: String(r.from ?? "support"), body: typeof r.body === "string" ? r.body : "", timestamp: Number(r.timestamp) || 0 };
}

// The conversation's messages, or null when the service gave none (the list then stays).
export async function fetchMessages(deps: SupportDeps, token: string, conversationId: string): Promise<SupportMessage[] | null> {
  try {
    const res = await post(deps, token, { action: "get_messages", conversationId });
    if (!res.ok) return null;
    const answer = (await res.json()) as { messages?: unknown };
    if (!Array.isArray(answer?.messages)) return null;
    return answer.messages.map(readMessage).filter((m): m is SupportMessage => m !== null);
  } catch {
    return null;
  }
}

// Sends `body` (already trimmed): a reply in the stored conversation, else a new chat whose ids
// are stored. Resolves to the message list after the send; rejects with the service's error.
export async function sendSupportMessage(deps: SupportDeps, user: SupportUser & { token: string; email: string },
  conversation: SupportConversation, messages: SupportMessage[], body: string): Promise<{ conversation: SupportConversation; messages: SupportMessage[] }> {
  const mine: SupportMessage = { from: "user", body, timestamp: Math.floor(deps.now() / 1000) };
  if (conversation.conversationId) {
    const res = await post(deps, user.token, { action: "user_reply", conversationId: conversation.conversationId, body,
      contactId: conversation.contactId });
    if (!res.ok) throw new Error(await errorText(res, "failed to send reply"));
    return { conversation, messages: [...messages, mine] };
  }
  const res = await post(deps, user.token, { action: "start_chat", email: user.email, ...(user.name ? { name: user.name } : {}), body });
  if (!res.ok) throw new Error(await errorText(res, "failed to start chat"));
  const answer = (await res.json().catch(() => ({}))) as Record<string, unknown>;
  const started = { conversationId: idOrNull(answer.conversationId), contactId: idOrNull(answer.contactId) };
  try {
    deps.storage.setItem(CHAT_STATE_KEY, JSON.stringify(started));
  } catch {
    // a refused storage only costs the conversation after a reload
  }
  return { conversation: started, messages: [mine] };
}

// A support body arrives as HTML: only its text is shown. A parsed document is inert: its
// scripts never run and its images never load; the text of scripts and styles is no message.
export function htmlText(html: string): string {
  const doc = new DOMParser().parseFromString(html, "text/html");
  doc.querySelectorAll("script, style, template, noscript").forEach((e) => e.remove());
  return doc.body.textContent ?? "";
}
