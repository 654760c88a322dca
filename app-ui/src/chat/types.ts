// The chat's message model: what the session builds from the agent's events, what the history
// files hold and what the message list draws.

export interface ToolCall {
  id: string;
  toolName: string;
  args: Record<string, unknown>;
  isRunning: boolean;
  result?: string;
  isError?: boolean;
}

export type ContentBlock =
  | { type: "text"; text: string }
  | { type: "thinking"; text: string; isThinking: boolean; durationMs?: number }
  | { type: "tool"; toolCall: ToolCall };

export interface ChatMessage {
  id: string;
  role: "user" | "assistant";
  content: string;
  displayContent?: string;
  images?: string[];
  contentBlocks?: ContentBlock[];
  timestamp: number;
}

// The content of an answer that has produced nothing yet.
export const PROCESSING = "Processing...";

// The agent session the chat always talks to.
export const CHAT_SESSION = "chat";
