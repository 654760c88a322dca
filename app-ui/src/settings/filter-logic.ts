// The privacy section's filter rules: how a multi-select change is applied to the stored
// lists, the over-match warning of URL patterns, the recent items that feed the pickers and
// their options.
import { sqlNumber, sqlText, type SqlRow } from "../lib/engine";

export type FilterKey = "ignoredWindows" | "includedWindows" | "ignoredUrls";

// One entry per use: the first added entry is appended (and, for the two app lists, taken
// out of the other one, case-insensitively); else the first removed entry is removed.
export function applyFilterChange(settings: Record<string, unknown>, key: FilterKey, next: string[]): Partial<Record<FilterKey, string[]>> | null {
  const list = (k: FilterKey) => (Array.isArray(settings[k]) ? (settings[k] as string[]) : []);
  const stored = list(key);
  const lower = new Set(stored.map((v) => v.toLowerCase()));
  const added = next.find((v) => !lower.has(v.toLowerCase()));
  if (added !== undefined) {
    const out: Partial<Record<FilterKey, string[]>> = { [key]: [...stored, added] };
    const other: FilterKey | null = key === "ignoredWindows" ? "includedWindows" : key === "includedWindows" ? "ignoredWindows" : null;
    if (other) {
      const kept = list(other).filter((v) => v.toLowerCase() !== added.toLowerCase());
      if (kept.length !== list(other).length) out[other] = kept;
    }
    return out;
  }
  const removed = stored.find((v) => !next.includes(v));
  if (removed !== undefined) {
    const at = stored.indexOf(removed);
    return { [key]: stored.filter((_, i) => i !== at) };
  }
  return null;
}

const BROAD = new Set(["bank", "pay", "money", "finance"]);

export function overMatchingUrls(patterns: string[]): boolean {
  return patterns.some((p) => p.length < 5 || BROAD.has(p.toLowerCase()));
}

export function countText(n: number): string {
  return n >= 1000 ? `${(n / 1000).toFixed(1)}k` : String(n);
}

export type RecentKind = "window" | "url" | "app";

const WEEK = "timestamp > datetime('now', '-7 days')";

export const RECENT_QUERIES: Record<RecentKind, string> = {
  window: `SELECT app_name AS name, app_name, COUNT(*) AS count FROM frames WHERE ${WEEK} AND app_name IS NOT NULL AND app_name != '' GROUP BY app_name ORDER BY count DESC LIMIT 200`,
  url: `SELECT name, COUNT(*) AS count FROM (SELECT CASE WHEN browser_url LIKE 'https://%' OR browser_url LIKE 'http://%' THEN CASE WHEN instr(substr(browser_url, instr(browser_url, '://') + 3), '/') > 0 THEN substr(substr(browser_url, instr(browser_url, '://') + 3), 1, instr(substr(browser_url, instr(browser_url, '://') + 3), '/') - 1) ELSE substr(browser_url, instr(browser_url, '://') + 3) END ELSE browser_url END AS name FROM frames WHERE ${WEEK} AND browser_url IS NOT NULL AND browser_url != '') WHERE name != '' GROUP BY name ORDER BY count DESC LIMIT 100`,
  app: `SELECT app_name AS name, COUNT(*) AS count FROM frames WHERE ${WEEK} AND app_name IS NOT NULL AND app_name != '' GROUP BY app_name ORDER BY count DESC LIMIT 100`,
};

export interface RecentItem {
  name: string;
  count: number;
  app_name?: string;
}

const RECENT_TTL_MS = 300_000;
const recentCache = new Map<RecentKind, { at: number; items: RecentItem[] }>();

// The recent items of a kind, reused for 300 s across every user of the page.
export async function recentItems(kind: RecentKind, query: (sql: string) => Promise<SqlRow[]>, now = Date.now()): Promise<RecentItem[]> {
  const cached = recentCache.get(kind);
  if (cached && now - cached.at < RECENT_TTL_MS) return cached.items;
  try {
    const items = (await query(RECENT_QUERIES[kind])).flatMap((r): RecentItem[] => {
      const name = sqlText(r.name);
      const app = sqlText(r.app_name);
      return name === undefined ? [] : [{ name, count: sqlNumber(r.count) ?? 0, ...(app === undefined ? {} : { app_name: app }) }];
    });
    recentCache.set(kind, { at: now, items });
    return items;
  } catch (e) {
    console.error("failed to fetch items:", e);
    return [];
  }
}

export function clearRecentCache(): void {
  recentCache.clear();
}

export interface Option {
  value: string;
  label: string;
  icon?: "app" | "globe";
  iconUrl?: string;
  description?: string;
}

// Recent items by count, then the stored entries that are not among them.
export function filterOptions(items: RecentItem[], stored: string[], kind: "app" | "url", t: { captures: string; visits: string },
  iconUrl: (name: string) => string): Option[] {
  const sorted = [...items].sort((a, b) => b.count - a.count);
  const out: Option[] = sorted.map((i) => {
    const app = i.app_name && i.app_name !== i.name ? i.app_name : null;
    const description = kind === "app" ? [app, `${countText(i.count)} ${t.captures}`].filter(Boolean).join(" · ")
      : `${countText(i.count)} ${t.visits}`;
    return { value: i.name, label: i.name, icon: kind === "app" ? "app" : "globe", iconUrl: iconUrl(kind === "app" ? i.app_name || i.name : i.name),
      description };
  });
  const known = new Set(out.map((o) => o.value));
  for (const s of stored) if (!known.has(s)) out.push({ value: s, label: s, icon: kind === "app" ? "app" : "globe", iconUrl: iconUrl(s) });
  return out;
}
