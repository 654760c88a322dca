// The search window's choice, left where the timeline window's page finds it when it starts.
// The shell forwards the choice as an event for a few moments only; a timeline window that the
// choice itself creates may not listen yet by then. Both pages share the web context's local
// storage, so the page reads the entry as it mounts; whoever takes it removes it.
export interface SearchHandOff {
  timestamp?: string;
  frame_id?: number | string | null;
  search_terms?: string[] | null;
  search_results_json?: string | null;
  search_query?: string | null;
}

const KEY = "pendingSearchNavigation";
// Older entries are left from a choice that found no timeline window, and are not followed.
export const HAND_OFF_FRESH_MS = 10_000;

export function leaveHandOff(handOff: SearchHandOff, now = Date.now()): void {
  try {
    localStorage.setItem(KEY, JSON.stringify({ ...handOff, at: now }));
  } catch {
    // Without storage the shell's event still carries the choice.
  }
}

export function dropHandOff(): void {
  try {
    localStorage.removeItem(KEY);
  } catch {
    // Nothing to drop.
  }
}

// The entry when it is fresh and well formed, removed either way.
export function takeHandOff(now = Date.now()): SearchHandOff | null {
  let text: string | null = null;
  try {
    text = localStorage.getItem(KEY);
    localStorage.removeItem(KEY);
  } catch {
    return null;
  }
  if (!text) return null;
  try {
    const entry = JSON.parse(text) as SearchHandOff & { at?: unknown };
    if (typeof entry?.timestamp !== "string" || typeof entry.at !== "number" || now - entry.at > HAND_OFF_FRESH_MS || entry.at > now) return null;
    const { at: _at, ...handOff } = entry;
    return handOff;
  } catch {
    return null;
  }
}
