// The chat view's side of the prefill hand-off: say "ready" at start and to every ping, apply
// payloads addressed to this window (or to none), and pick up a hand-off that a page of this
// window left in session storage before it switched to the chat.
import { useEffect, useRef } from "react";
import { emit, listen } from "./bridge";
import type { PrefillPayload } from "./chat-prefill";

export const PENDING_PREFILL_KEY = "pendingChatPrefill";
const STORED_PREFILL_DELAY_MS = 500;

// A stored entry as a payload; null for text that does not parse as a JSON object.
export function parseStoredPrefill(text: string | null): PrefillPayload | null {
  if (!text) return null;
  try {
    const v = JSON.parse(text);
    return v && typeof v === "object" && !Array.isArray(v) ? (v as PrefillPayload) : null;
  } catch {
    return null;
  }
}

export function isForWindow(payload: PrefillPayload, windowLabel: string): boolean {
  return !payload.targetWindow || payload.targetWindow === windowLabel;
}

interface StorageLike {
  getItem(key: string): string | null;
  removeItem(key: string): void;
}

// Starts the receiver of the window `windowLabel`; resolves to the function that stops it.
//
// A stored hand-off is re-sent addressed to this window: the shell delivers events to every
// window, and without an address a chat window open at the same time would apply it as well
// (and, with `autoSend`, send the message a second time).
export async function startPrefillReceiver(windowLabel: string, apply: (p: PrefillPayload) => void,
  storage: StorageLike | null = typeof sessionStorage !== "undefined" ? sessionStorage : null): Promise<() => void> {
  let stopped = false;
  const offs = await Promise.all([
    listen("chat-ping", () => {
      if (!stopped) emit("chat-ready").catch(() => undefined);
    }),
    listen<PrefillPayload | null>("chat-prefill", (e) => {
      const p = e.payload;
      if (stopped || !p || typeof p !== "object" || !isForWindow(p, windowLabel)) return;
      apply(p);
    }),
  ]);
  let timer: ReturnType<typeof setTimeout> | null = null;
  let stored: string | null = null;
  try {
    stored = storage?.getItem(PENDING_PREFILL_KEY) ?? null;
    if (stored !== null) storage?.removeItem(PENDING_PREFILL_KEY);
  } catch {
    stored = null;
  }
  const pending = parseStoredPrefill(stored);
  if (pending) {
    timer = setTimeout(() => {
      if (!stopped) emit("chat-prefill", { ...pending, targetWindow: pending.targetWindow ?? windowLabel }).catch(() => undefined);
    }, STORED_PREFILL_DELAY_MS);
  }
  emit("chat-ready").catch(() => undefined);
  return () => {
    stopped = true;
    if (timer) clearTimeout(timer);
    offs.forEach((off) => off());
  };
}

// The receiver for as long as the calling view is mounted; `apply` may change between renders.
export function useChatPrefillReceiver(windowLabel: string, apply: (p: PrefillPayload) => void) {
  const applyRef = useRef(apply);
  applyRef.current = apply;
  useEffect(() => {
    let stop: (() => void) | null = null;
    let gone = false;
    startPrefillReceiver(windowLabel, (p) => applyRef.current(p)).then((s) => {
      if (gone) s();
      else stop = s;
    });
    return () => {
      gone = true;
      stop?.();
    };
  }, [windowLabel]);
}
