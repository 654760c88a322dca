// The search window's page: the panel in its standalone form. A chosen result goes to the main
// window's timeline through the shell; the window closes itself on Escape, after a choice, and
// when it loses the focus to another window.
import { useCallback, useEffect, useRef, useState } from "react";
import { listen } from "../lib/bridge";
import { commands, type CommandResult } from "../lib/commands";
import { leaveHandOff } from "../lib/search-handoff";
import { SearchPanel } from "./search-panel";

const SEARCH_WINDOW = { Search: { query: null } };
const BLUR_GRACE_MS = 100;

export function SearchPage() {
  // The hand-off to the timeline is under way while the window closes: the close waits for it.
  const handing = useRef<Promise<unknown>>(Promise.resolve());
  // The shell re-shows an open window by naming its route again: the panel then starts afresh.
  const [opening, setOpening] = useState(0);

  const close = useCallback(() => {
    handing.current.finally(() => commands.closeWindow(SEARCH_WINDOW).catch(() => undefined));
  }, []);

  const navigate = useCallback((timestamp: string, frameId?: number, terms?: string[], resultsJson?: string, query?: string) => {
    leaveHandOff({ timestamp, frame_id: frameId ?? null, search_terms: terms ?? null, search_results_json: resultsJson ?? null,
      search_query: query ?? null });
    handing.current = (commands.searchNavigateToTimeline(timestamp, frameId, terms, resultsJson, query) as Promise<CommandResult>)
      .then((r) => {
        if (r.status === "error") console.error("failed to navigate to timeline:", r.error);
      })
      .catch((e) => console.error("failed to navigate to timeline:", e));
  }, []);

  useEffect(() => {
    // Focus moving within the window blurs it for a moment; only a lasting loss closes it.
    const onBlur = () => setTimeout(() => {
      if (!document.hasFocus()) close();
    }, BLUR_GRACE_MS);
    window.addEventListener("blur", onBlur);
    const off = listen("navigate", () => setOpening((n) => n + 1));
    return () => {
      window.removeEventListener("blur", onBlur);
      off.then((stop) => stop());
    };
  }, [close]);

  return (
    <div className="search-page">
      <SearchPanel key={opening} isOpen standalone onClose={close} onNavigateToTimestamp={navigate} />
    </div>
  );
}
