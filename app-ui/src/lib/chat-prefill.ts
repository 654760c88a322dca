// Hands a payload to the chat window, open or not: show it, ping until a chat view says it is
// ready (at most 5 s), then send the payload addressed to that window.
import { emit, invoke, listen } from "./bridge";

export interface PrefillPayload {
  context?: string;
  prompt?: string;
  frameId?: string | number;
  autoSend?: boolean;
  source?: string;
  targetWindow?: string;
}

const READY_TIMEOUT_MS = 5000;

export async function sendChatPrefill(payload: Omit<PrefillPayload, "targetWindow">): Promise<void> {
  await invoke("show_window", { window: "Chat" }).catch(() => undefined);
  let ready!: () => void;
  const answered = new Promise<void>((r) => (ready = r));
  const off = await listen("chat-ready", () => ready());
  setTimeout(() => emit("chat-ping").catch(() => undefined), 50);
  await Promise.race([answered, new Promise((r) => setTimeout(r, READY_TIMEOUT_MS))]);
  off();
  await emit("chat-prefill", { ...payload, targetWindow: "chat" });
}

// The frame context the timeline sends with a question about a frame.
export function frameContext(app: string | undefined, window: string | undefined, timestamp: string | undefined, text: string): string {
  const cut = text.length >= 300 ? `${text.slice(0, 300)}…` : text;
  return `Context from timeline frame:\n${app || "?"} - ${window || "?"}\nTime: ${timestamp || "?"}\n\nText:\n${cut}`;
}
