// The composer's "@" tags: the built-in and application tags the popup offers, the parse of the
// input into active filters (time ranges, content type, application, speaker), and the edits
// that remove a filter's tag again. The tags stay in the text sent; the agent reads them.

export type TagCategory = "time" | "content" | "app" | "speaker";

export interface FilterTag {
  tag: string;
  description: string;
  category: TagCategory;
  appName?: string;
}

export const BUILT_IN_TAGS: FilterTag[] = [
  { tag: "@today", description: "today's activity", category: "time" },
  { tag: "@yesterday", description: "yesterday", category: "time" },
  { tag: "@last-week", description: "past 7 days", category: "time" },
  { tag: "@last-hour", description: "past hour", category: "time" },
  { tag: "@audio", description: "audio/meetings only", category: "content" },
  { tag: "@screen", description: "screen text only", category: "content" },
  { tag: "@input", description: "UI events (clicks, keys)", category: "content" },
];

const ALIASES: Record<string, string> = {
  chrome: "Google Chrome", slack: "Slack", vscode: "Code", code: "Code", terminal: "Terminal", zoom: "zoom.us",
  teams: "Microsoft Teams", discord: "Discord", figma: "Figma", notion: "Notion", obsidian: "Obsidian", safari: "Safari",
  firefox: "Firefox", arc: "Arc", cursor: "Cursor", finder: "Finder", mail: "Mail", messages: "Messages", spotify: "Spotify",
  twitter: "Twitter", x: "Twitter", linear: "Linear", github: "GitHub Desktop", postman: "Postman", iterm: "iTerm", warp: "Warp",
};

// Tags of the ten most recorded applications: lower case, a-z and 0-9 only, made unique.
export function appTags(names: string[]): FilterTag[] {
  const seen = new Set<string>();
  return names.slice(0, 10).map((name) => {
    const base = name.toLowerCase().replace(/[^a-z0-9]/g, "") || "app";
    let tag = base;
    for (let n = 2; seen.has(tag); n++) tag = `${base}${n}`;
    seen.add(tag);
    return { tag: `@${tag}`, description: name, category: "app" as const, appName: name };
  });
}

export interface TimeRange {
  start: Date;
  end: Date;
  label: string;
}

export interface ParsedFilters {
  timeRanges: TimeRange[];
  contentType: "audio" | "screen" | "input" | null;
  appName: string | null;
  speaker: string | null;
}

const TIME_PATTERNS: { re: RegExp; label: string; range(now: Date): [Date, Date] }[] = [
  { re: /@today\b/gi, label: "today", range: (n) => [day(n, 0), n] },
  { re: /@yesterday\b/gi, label: "yesterday", range: (n) => [day(n, -1), new Date(day(n, 0).getTime() - 1)] },
  { re: /@last[- ]?week\b/gi, label: "last week", range: (n) => [day(n, -7), n] },
  { re: /@this[- ]?morning\b/gi, label: "this morning", range: (n) => { const six = at(n, 6); const noon = at(n, 12); return [six, n < noon ? n : noon]; } },
  { re: /@last[- ]?hour\b/gi, label: "last hour", range: (n) => [new Date(n.getTime() - 3600_000), n] },
];
const CONTENT_PATTERNS: { re: RegExp; type: ParsedFilters["contentType"] }[] = [
  { re: /@audio\b/gi, type: "audio" },
  { re: /@(screen|ocr|vision)\b/gi, type: "screen" },
  { re: /@(input|clicks|events)\b/gi, type: "input" },
];
const SPEAKER_STOP = new Set(["today", "yesterday", "selection", "audio", "screen", "ocr"]);

function day(now: Date, offset: number) {
  return new Date(now.getFullYear(), now.getMonth(), now.getDate() + offset);
}
function at(now: Date, hour: number) {
  return new Date(now.getFullYear(), now.getMonth(), now.getDate(), hour);
}
const tagRe = (key: string) => new RegExp(`@${key.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}\\b`, "i");

// `apps` maps an app tag (no "@", lower case) to its application name.
export function parseFilters(text: string, apps: Record<string, string>, now = new Date()): ParsedFilters {
  const out: ParsedFilters = { timeRanges: [], contentType: null, appName: null, speaker: null };
  for (const p of TIME_PATTERNS) {
    if (new RegExp(p.re.source, "i").test(text)) {
      const [start, end] = p.range(now);
      out.timeRanges.push({ start, end, label: p.label });
    }
  }
  for (const p of CONTENT_PATTERNS) if (new RegExp(p.re.source, "i").test(text)) out.contentType = p.type;
  const appKey = Object.keys(apps).find((k) => tagRe(k).test(text));
  if (appKey) out.appName = apps[appKey];
  else {
    const alias = Object.keys(ALIASES).find((k) => tagRe(k).test(text));
    if (alias) out.appName = ALIASES[alias];
  }
  const quoted = /@"([^"]+)"/.exec(text);
  if (quoted) out.speaker = quoted[1].trim();
  else {
    for (const m of text.matchAll(/@([A-Z][a-zA-Z]+)(?=[ ,]|$)/g)) {
      const w = m[1].toLowerCase();
      if (SPEAKER_STOP.has(w) || w in ALIASES || w in apps) continue;
      out.speaker = m[1];
      break;
    }
  }
  return out;
}

const tidy = (s: string) => s.replace(/\s+/g, " ").trim();

export function removeTimeFilter(text: string, label: string): string {
  const p = TIME_PATTERNS.find((x) => x.label === label);
  return p ? tidy(text.replace(p.re, "")) : text;
}
export function removeContentFilter(text: string): string {
  return tidy(CONTENT_PATTERNS.reduce((t, p) => t.replace(p.re, ""), text));
}
export function removeAppFilter(text: string, apps: Record<string, string>): string {
  const key = Object.keys(apps).find((k) => tagRe(k).test(text)) ?? Object.keys(ALIASES).find((k) => tagRe(k).test(text));
  return key ? tidy(text.replace(new RegExp(tagRe(key).source, "gi"), "")) : text;
}
export function removeSpeakerFilter(text: string, name: string): string {
  const esc = name.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
  return tidy(text.replace(new RegExp(`@"${esc}"|@${esc}\\b`, "g"), ""));
}

// The speaker tag a popup or popover offers for a name.
export const speakerTag = (name: string) => (name.includes(" ") ? `@"${name}"` : `@${name}`);

// The "@" word just before the caret, when the popup should be open.
export function popupFilter(text: string, caret: number): string | null {
  const m = /@(\w*)$/.exec(text.slice(0, caret));
  return m ? m[1] : null;
}

// Inserts `tag` for the "@" word before the caret; answers the new text and caret.
export function insertTag(text: string, caret: number, tag: string): { text: string; caret: number } {
  const before = text.slice(0, caret);
  const at = before.lastIndexOf("@");
  const head = `${before.slice(0, at)}${tag} `;
  return { text: head + text.slice(caret), caret: head.length };
}

export function popupEntries(filter: string, tags: FilterTag[], speakers: FilterTag[]): FilterTag[] {
  const f = filter.toLowerCase();
  const order: TagCategory[] = ["time", "content", "app", "speaker"];
  const matching = tags.filter((t) => !f || t.tag.toLowerCase().includes(f) || t.description.toLowerCase().includes(f));
  return [...matching, ...speakers].sort((a, b) => order.indexOf(a.category) - order.indexOf(b.category));
}
