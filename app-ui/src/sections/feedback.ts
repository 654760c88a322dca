// The help section's feedback attachments: the recent chat history with personal details taken
// out, the picked screenshot's size, the last minutes of recording merged by the engine.
import { engine, engineData, rawSql, sqlText } from "../lib/engine";

const HISTORY_LIMIT = 204800;
const HISTORY_CONVERSATIONS = 5;
export const HISTORY_HEADER = "\n\n=== Pi Chat History (PII redacted) ===\n";

// Applied in this order: a card number must not be half eaten by the phone rule, so digit runs
// are bounded on both sides.
const REDACTIONS: [RegExp, string][] = [
  [/[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}/g, "[EMAIL]"],
  [/(?<![\d+])(?:\+\d{1,3}[-.\s]?)?(?:\([2-9]\d{2}\)|[2-9]\d{2})[-.\s]?\d{3}[-.\s]?\d{4}(?!\d)/g, "[PHONE]"],
  [/(?<!\d)\d{3}-\d{2}-\d{4}(?!\d)/g, "[SSN]"],
  [/(?<!\d)\d{4}[-\s]?\d{4}[-\s]?\d{4}[-\s]?\d{4}(?!\d)/g, "[CARD]"],
  [/\b(api[_-]?key|sk|pk|key|token|secret|password)[_-]?\s*[:=]\s*\S{8,}/gi, "$1=[REDACTED]"],
  [/Bearer\s+[A-Za-z0-9\-._~+/]{20,}=*/g, "Bearer [REDACTED]"],
  [/(?<![\d.])(?:\d{1,3}\.){3}\d{1,3}(?![\d.]*\d)/g, "[IP]"],
  [/(\/Users\/|C:\\Users\\|\/home\/)[^/\\\s]+/g, "$1[USER]"],
];

export function redactPersonal(text: string): string {
  return REDACTIONS.reduce((out, [pattern, by]) => out.replace(pattern, (match, ...groups) => {
    if (by === "[IP]" && (match === "127.0.0.1" || match === "0.0.0.0")) return match;
    return by.replace("$1", typeof groups[0] === "string" ? groups[0] : "");
  }), text);
}

interface RawConversation {
  id?: unknown;
  title?: unknown;
  updatedAt?: unknown;
  messages?: unknown;
}

function conversationBlock(c: RawConversation): string {
  const title = typeof c.title === "string" && c.title ? c.title : String(c.id);
  const when = new Date(Number(c.updatedAt) || 0).toISOString();
  const messages = Array.isArray(c.messages) ? c.messages : [];
  const lines = messages.map((m: { role?: unknown; content?: unknown }) =>
    `[${String(m?.role)}] ${typeof m?.content === "string" ? m.content : JSON.stringify(m?.content)}`);
  return `\n--- ${title} (${when}) ---\n${lines.join("\n")}`;
}

// The newest conversations of the history list, each whole, while they fit in the limit.
export function chatHistoryBlock(list: unknown[]): string {
  const conversations = list
    .filter((c): c is RawConversation => !!c && typeof c === "object" && typeof (c as RawConversation).id === "string")
    .sort((a, b) => (Number(b.updatedAt) || 0) - (Number(a.updatedAt) || 0))
    .slice(0, HISTORY_CONVERSATIONS);
  let body = "";
  for (const c of conversations) {
    const block = conversationBlock(c);
    if (body.length + block.length > HISTORY_LIMIT) break;
    body += block;
  }
  return redactPersonal(HISTORY_HEADER + body);
}

export const SCREENSHOT_MAX_WIDTH = 1920;
// A picked file larger than this is refused before it is decoded.
export const SCREENSHOT_MAX_BYTES = 25 * 1024 * 1024;
// Decoding a picture this large would hold gigabytes; such a file is refused too.
const SCREENSHOT_MAX_PIXELS = 80_000_000;

export function screenshotSize(width: number, height: number): { width: number; height: number } {
  if (width <= SCREENSHOT_MAX_WIDTH) return { width, height };
  return { width: SCREENSHOT_MAX_WIDTH, height: Math.max(1, Math.round((height * SCREENSHOT_MAX_WIDTH) / width)) };
}

// The picked image as a JPEG data URL at quality 0.8, at most 1920 pixels wide.
export async function screenshotFromFile(file: Blob): Promise<string> {
  if (!file.type.startsWith("image/")) throw new Error("the picked file is not an image");
  if (file.size > SCREENSHOT_MAX_BYTES) throw new Error("the picked image is larger than 25 MB");
  const bitmap = await createImageBitmap(file);
  try {
    if (bitmap.width * bitmap.height > SCREENSHOT_MAX_PIXELS) throw new Error("the picked image has too many pixels");
    const size = screenshotSize(bitmap.width, bitmap.height);
    const canvas = document.createElement("canvas");
    canvas.width = size.width;
    canvas.height = size.height;
    const ctx = canvas.getContext("2d");
    if (!ctx) throw new Error("no drawing context");
    ctx.drawImage(bitmap, 0, 0, size.width, size.height);
    return canvas.toDataURL("image/jpeg", 0.8);
  } finally {
    bitmap.close();
  }
}

// A data URL's bytes and content type, for the upload.
export function dataUrlBlob(dataUrl: string): Blob {
  const match = /^data:([^;,]+);base64,(.*)$/.exec(dataUrl);
  if (!match) throw new Error("not a data URL");
  return new Blob([Uint8Array.from(atob(match[2]), (c) => c.charCodeAt(0))], { type: match[1] });
}

// The newest six chunks (about five minutes) merged into one video; resolves to its path.
export async function captureLastMinutes(): Promise<string> {
  const rows = await rawSql("SELECT * FROM video_chunks ORDER BY id DESC LIMIT 6").catch(() => {
    throw new Error("failed to fetch video chunks");
  });
  const paths = rows.map((r) => sqlText(r.file_path)).filter((p): p is string => !!p);
  const merged = await engineData(engine.POST("/experimental/frames/merge", { body: { video_paths: paths } })).catch(() => {
    throw new Error("failed to merge video chunks");
  });
  if (!merged.video_path) throw new Error("failed to merge video chunks");
  return merged.video_path;
}
