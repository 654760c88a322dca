// What the search panel computes, apart from React: the query's mode and minimum length, the
// SQL of its facets, tags and frame lookups, the filters of the screen results and their chips,
// time and day labels, the suggestion words, the thumbnail highlight boxes and the ask-AI text.
import { daysAgo, formatDate, localDayKey } from "../lib/date-format";
import { storedSecond } from "../lib/stored-time";
import type { KeywordMatch } from "../timeline/search-store";

export type QueryMode = "tag" | "people" | "screen";

export const queryMode = (q: string): QueryMode => (q.startsWith("#") ? "tag" : q.startsWith("@") ? "people" : "screen");

// Han, Hangul, Hiragana and Katakana: one such character is already a searchable word.
const CJK = /[\u4E00-\u9FFF\u3400-\u4DBF\uAC00-\uD7AF\u3040-\u309F\u30A0-\u30FF]/;
export const hasCjk = (q: string) => CJK.test(q);

// A screen query long enough to search: one trimmed character with CJK in it, else two.
export function reachesMinimum(q: string): boolean {
  return queryMode(q) === "screen" && q.trim().length >= (hasCjk(q) ? 1 : 2);
}

// The words highlighted on the frames of a screen search; none for tags and people.
export function searchTerms(q: string): string[] {
  return queryMode(q) === "screen" ? q.split(/\s+/).filter((t) => t !== "") : [];
}

// The text after "#" or "@", trimmed: the name a tag or people query asks for.
export const modeText = (q: string) => q.slice(1).trim();

// ---- SQL sent to /raw_sql. Values enter as string literals with inner single quotes doubled.

export const sqlText = (s: string) => `'${s.replace(/'/g, "''")}'`;

// The query as one full-text phrase (its double quotes doubled), as an SQL string.
export const ftsPhrase = (q: string) => sqlText(`"${q.replace(/"/g, '""')}"`);

export const dayFacetSql = (q: string) =>
  "SELECT date(f.timestamp) AS day, MIN(f.timestamp) AS first_ts, COUNT(*) AS count FROM frames_fts " +
  `JOIN frames f ON f.id = frames_fts.id WHERE frames_fts MATCH ${ftsPhrase(q)} GROUP BY day ORDER BY day DESC LIMIT 30`;

export const TAG_LIST_SQL = "SELECT t.name AS name, COUNT(vt.vision_id) AS count FROM tags t JOIN vision_tags vt ON t.id = vt.tag_id " +
  "GROUP BY t.id ORDER BY count DESC LIMIT 10000";

export const taggedFramesSql = (names: string[]) =>
  "SELECT f.id AS frame_id, f.timestamp AS timestamp, f.app_name AS app_name, GROUP_CONCAT(DISTINCT t.name) AS tag_names " +
  "FROM vision_tags vt JOIN frames f ON vt.vision_id = f.id JOIN tags t ON t.id = vt.tag_id " +
  `WHERE t.name IN (${names.map(sqlText).join(", ")}) GROUP BY f.id ORDER BY f.timestamp DESC LIMIT 50`;

// The frame nearest to a transcript within 30 s either way: the text range narrows the search
// to the index, the julianday difference decides.
export function nearestFrameSql(timestamp: string): string | null {
  const t = new Date(timestamp).getTime();
  if (Number.isNaN(t)) return null;
  const at = sqlText(timestamp);
  return `SELECT id, app_name FROM frames WHERE timestamp >= '${storedSecond(Math.floor(t / 1000) * 1000 - 30_000)}' ` +
    `AND timestamp <= '${storedSecond(Math.ceil(t / 1000) * 1000 + 30_000)}' ` +
    `AND ABS(julianday(timestamp) - julianday(${at})) <= 30.0 / 86400 ORDER BY ABS(julianday(timestamp) - julianday(${at})) LIMIT 1`;
}

// ---- Facets and filters of the screen results.

// Host name of a URL without a leading "www."; null when the URL does not parse.
export function hostOf(url: string | undefined | null): string | null {
  if (!url) return null;
  try {
    const host = new URL(url).hostname;
    return host ? host.replace(/^www\./, "") : null;
  } catch {
    return null;
  }
}

export interface Chip {
  key: string; // the filter's value
  label: string;
  count: number;
}

// Chips of the values `of` gives the results (those it gives none skipped), each with the
// number of results it has, largest first.
function countedChips(results: KeywordMatch[], of: (r: KeywordMatch) => string | null | undefined): Chip[] {
  const counts = new Map<string, number>();
  for (const r of results) {
    const key = of(r);
    if (key) counts.set(key, (counts.get(key) ?? 0) + 1);
  }
  return [...counts.entries()].sort((a, b) => b[1] - a[1]).map(([key, count]) => ({ key, label: key, count }));
}

// "h a" today, "yesterday h a" the day before, "MMM d" earlier.
export function dayLabel(d: Date, now: Date): string {
  const ago = daysAgo(d, now);
  return ago === 0 ? formatDate(d, "h a") : ago === 1 ? `yesterday ${formatDate(d, "h a")}` : formatDate(d, "MMM d");
}

// Chips of the local days that a list of (earliest moment, count) pairs falls on, newest
// first, at most 10; the key is the local date "yyyy-MM-dd" and the label that of the day's
// earliest moment.
export function dayChips(entries: { first: Date; count: number }[], now: Date): Chip[] {
  const days = new Map<string, { first: Date; count: number }>();
  for (const e of entries) {
    if (Number.isNaN(e.first.getTime())) continue;
    const key = localDayKey(e.first);
    const day = days.get(key);
    if (!day) days.set(key, { first: e.first, count: e.count });
    else {
      day.count += e.count;
      if (e.first < day.first) day.first = e.first;
    }
  }
  return [...days.entries()].sort((a, b) => (a[0] < b[0] ? 1 : a[0] > b[0] ? -1 : 0)).slice(0, 10)
    .map(([key, d]) => ({ key, label: dayLabel(d.first, now), count: d.count }));
}

export const dayFacet = (rows: { first_ts?: unknown; count?: unknown }[], now: Date) =>
  dayChips(rows.map((r) => ({ first: new Date(String(r.first_ts ?? "")), count: Number(r.count) || 0 })), now);

// The local day "yyyy-MM-dd" as the range a day search asks for.
export function dayRange(key: string): { start: Date; end: Date } {
  const [y, m, d] = key.split("-").map(Number);
  return { start: new Date(y, m - 1, d, 0, 0, 0, 0), end: new Date(y, m - 1, d, 23, 59, 59, 999) };
}

export interface ScreenFilters {
  app: string | null;
  site: string | null;
  day: string | null;
}

export const NO_FILTERS: ScreenFilters = { app: null, site: null, day: null };

const onDay = (timestamp: string, day: string) => localDayKey(new Date(timestamp)) === day;

export function filterResults(results: KeywordMatch[], f: ScreenFilters): KeywordMatch[] {
  return results.filter((r) => (f.app === null || r.app_name === f.app) && (f.site === null || hostOf(r.url) === f.site) &&
    (f.day === null || onDay(r.timestamp, f.day)));
}

// The app and site chips filter the loaded results, so they count the loaded results: a chip
// says how many cards choosing it shows, beside "all" with the number of loaded results. (Counts
// of every match in the database disagreed with both: they took in what the search leaves out,
// our own windows, the last minute, frames without the word's box, and matches not loaded yet.)
export function appChips(results: KeywordMatch[], day: string | null): Chip[] {
  return countedChips(day === null ? results : results.filter((r) => onDay(r.timestamp, day)), (r) => r.app_name);
}

// The 8 hosts (without "www.") with the most loaded results.
export function siteChips(results: KeywordMatch[]): Chip[] {
  return countedChips(results, (r) => hostOf(r.url)).slice(0, 8);
}

// ---- Labels.

// "h:mm a" today, "yesterday h:mm a" the day before, "MMM d h:mm a" earlier; null when the
// time does not parse.
export function timeLabel(timestamp: string, now: Date): string | null {
  const d = new Date(timestamp);
  if (!timestamp || Number.isNaN(d.getTime())) return null;
  const ago = daysAgo(d, now);
  const time = formatDate(d, "h:mm a");
  return ago === 0 ? time : ago === 1 ? `yesterday ${time}` : `${formatDate(d, "MMM d")} ${time}`;
}

// ---- Suggestions for an empty query, from the last day's screen text.

export const STOP_WORDS = new Set(("the a an and or but in on at to for of with by from is it this that was are be has had have not no do " +
  "does did will can could would should may might shall if so as he she we they you my your his her its our their me him us them am " +
  "been being were what which who whom when where why how all each every both few more most other some such than too very just about " +
  "above after again also any because before between here there then these those through under until while into over only own same " +
  "still now com www http https html css div span class true false null undefined var let const function return import export default " +
  "type interface void png jpg svg gif src img alt width height style font size color").split(" "));

const capitalised = (w: string) => w.charAt(0).toUpperCase() + w.slice(1).toLowerCase();

function skipped(lower: string): boolean {
  return STOP_WORDS.has(lower) || /[bcdfghjklmnpqrstvwxyz]{5}/.test(lower) || /(.)\1{3}/u.test(lower);
}

// Up to 8 words worth searching: frequent but not everywhere, capitalised ones first; the 20
// best are shuffled with `random` so the offer changes; apps fill up when words are few.
export function suggestionWords(items: { app_name?: string; text?: string }[], random: () => number = Math.random): string[] {
  const apps = new Map<string, { name: string; count: number }>();
  const words = new Map<string, { shown: string; count: number; capital: boolean }>();
  for (const item of items) {
    if (item.app_name) {
      const key = item.app_name.toLowerCase();
      const app = apps.get(key);
      if (app) app.count++;
      else apps.set(key, { name: item.app_name, count: 1 });
    }
    for (const m of (item.text ?? "").matchAll(/\p{L}+/gu)) {
      const word = m[0];
      if (word.length < 3 || word.length > 25) continue;
      const lower = word.toLowerCase();
      if (skipped(lower)) continue;
      const isCapital = word === capitalised(word) && word !== lower;
      const seen = words.get(lower);
      if (!seen) words.set(lower, { shown: isCapital ? word : lower, count: 1, capital: isCapital });
      else {
        seen.count++;
        if (isCapital && !seen.capital) Object.assign(seen, { shown: word, capital: true });
      }
    }
  }
  const cap = Math.max(0.6 * items.length, 5);
  const ranked = [...words.entries()].filter(([lower, w]) => !apps.has(lower) && w.count < cap).map(([, w]) => w)
    .sort((a, b) => Number(b.capital) - Number(a.capital) || b.count - a.count);
  const best = ranked.slice(0, 20);
  for (let i = best.length - 1; i > 0; i--) {
    const j = Math.floor(random() * (i + 1));
    [best[i], best[j]] = [best[j], best[i]];
  }
  const out = best.slice(0, 8).map((w) => w.shown);
  if (out.length < 8) {
    for (const app of [...apps.values()].sort((a, b) => b.count - a.count)) {
      if (out.length >= 8) break;
      if (!out.some((w) => w.toLowerCase() === app.name.toLowerCase())) out.push(app.name);
    }
  }
  return out;
}

// ---- Cards.

export interface Bounds {
  left: number;
  top: number;
  width: number;
  height: number;
}

// Boxes (percentages of the thumbnail) over the 3 smallest text positions holding a term;
// none when even the smallest covers more than 0.15 of the frame (a whole-screen block says
// nothing about where the word is).
export function thumbnailBoxes(positions: { text: string; bounds: Bounds }[], terms: string[]): Bounds[] {
  const wanted = terms.map((t) => t.trim().toLowerCase()).filter((t) => t !== "");
  if (!wanted.length) return [];
  const hits = positions.filter((p) => wanted.some((t) => p.text.toLowerCase().includes(t)))
    .sort((a, b) => a.bounds.width * a.bounds.height - b.bounds.width * b.bounds.height);
  if (!hits.length || hits[0].bounds.width * hits[0].bounds.height > 0.15) return [];
  return hits.slice(0, 3).map(({ bounds: b }) => ({
    left: Math.max(0, b.left - 0.005) * 100, top: Math.max(0, b.top - 0.008) * 100,
    width: (b.width + 0.01) * 100, height: (b.height + 0.016) * 100,
  }));
}

// The context handed to the chat for a screen result.
export function askAiContext(r: KeywordMatch): string {
  const when = new Date(r.timestamp).toLocaleString(undefined, { dateStyle: "long", timeStyle: "medium" });
  return `Context from search result:\n${r.app_name ?? ""} - ${r.window_name ?? ""}\nTime: ${when}\n\nText:\n${r.text ?? ""}`;
}

// The keyboard selection in the three-column grid: Left and Right one card, Up and Down a row.
export function gridStep(index: number, key: string, count: number): number {
  const step = key === "ArrowRight" ? 1 : key === "ArrowLeft" ? -1 : key === "ArrowDown" ? 3 : key === "ArrowUp" ? -3 : 0;
  return count === 0 ? 0 : Math.max(0, Math.min(count - 1, index + step));
}

// The standalone window is as high as what it shows: the input alone, or input and results.
export const STANDALONE_WIDTH = 680;
// The search window's height: the results' full height when there is anything to show, else
// what the input and the lines under it (the suggestion chips) take, at least the input's 80 px.
export const STANDALONE_HEIGHT = { input: 80, full: 580 };
export const standaloneHeight = (hasContent: boolean, natural = 0) =>
  hasContent ? STANDALONE_HEIGHT.full : Math.min(STANDALONE_HEIGHT.full, Math.max(STANDALONE_HEIGHT.input, Math.ceil(natural)));

// ---- People.

export interface Speaker {
  id: number;
  name: string;
}

export function namedSpeakers(rows: unknown, limit: number): Speaker[] {
  if (!Array.isArray(rows)) return [];
  return rows.filter((s): s is Speaker => !!s && typeof s.name === "string" && s.name.trim() !== "").slice(0, limit)
    .map((s) => ({ id: s.id, name: s.name }));
}

export interface Transcript {
  timestamp: string;
  transcription: string;
  device_name: string;
  is_input: boolean;
  speaker_name: string;
  duration_secs: number;
}

// An audio item of /search with the defaults of missing fields.
export function transcriptOf(c: Record<string, unknown> | undefined, person: string): Transcript {
  const speaker = c?.speaker_name ?? (c?.speaker as { name?: unknown } | undefined)?.name;
  return {
    timestamp: typeof c?.timestamp === "string" ? c.timestamp : "",
    transcription: typeof c?.transcription === "string" ? c.transcription : "",
    device_name: typeof c?.device_name === "string" ? c.device_name : "",
    is_input: typeof c?.is_input === "boolean" ? c.is_input : true,
    speaker_name: typeof speaker === "string" ? speaker : person,
    duration_secs: typeof c?.duration_secs === "number" ? c.duration_secs : 0,
  };
}

// Tag names holding the typed text after "#" (all of them when it is empty).
export function matchingTags(tags: { name: string; count: number }[], q: string): { name: string; count: number }[] {
  const wanted = modeText(q).toLowerCase();
  return tags.filter((t) => t.name.toLowerCase().includes(wanted));
}
