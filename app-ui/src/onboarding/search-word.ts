// The word the last onboarding step asks the user to search: one that the search window finds
// at that moment. Naming the welcome page's word to a user whose browser never showed the page
// sent them to a search that found nothing.
import { engine } from "../lib/engine";
import { recentScreenText } from "../search/use-search-data";
import { suggestionWords } from "../search/search-model";
import { keywordQuery } from "../timeline/search-store";

// The word of the welcome page (public/welcome.html) that the reading step's user looked at.
export const WELCOME_WORD = "entanglement";

// How many of the recent screen's words are tried before the step says there is none yet.
const TRIED_WORDS = 5;

export interface SearchWordDeps {
  // The recent screen text the search panel offers its suggestions from.
  recentText(): Promise<{ app_name?: string; text?: string }[]>;
  // Whether the search window's keyword search finds `word` now.
  finds(word: string): Promise<boolean>;
}

const DEFAULT_DEPS: SearchWordDeps = {
  recentText: recentScreenText,
  finds: async (word) => {
    try {
      const qs = keywordQuery(word, { limit: 1, offset: 0 }, new Date()).toString();
      const { data, response } = await engine.GET("/search/keyword", { querySerializer: () => qs, signal: AbortSignal.timeout(5000) });
      return response.ok && Array.isArray(data) && data.length > 0;
    } catch {
      return false;
    }
  },
};

// The welcome page's word when search finds it, else the first of the recent screen's words
// (as the search window suggests them, the longer first) that it finds; null when it finds
// none of them yet (nothing recorded, or only in the last minute, which search leaves out).
export async function findableWord(deps: SearchWordDeps = DEFAULT_DEPS): Promise<string | null> {
  if (await deps.finds(WELCOME_WORD)) return WELCOME_WORD;
  // A draw just under 1 leaves the ranking unshuffled; of those words the longer ones, which
  // find the moment they come from rather than every screen, are tried first.
  const words = suggestionWords(await deps.recentText(), () => 1 - Number.EPSILON);
  words.sort((a, b) => b.length - a.length);
  for (const word of words.slice(0, TRIED_WORDS)) {
    if (await deps.finds(word)) return word;
  }
  return null;
}
