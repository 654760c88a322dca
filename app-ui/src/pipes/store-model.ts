// The pipe store's records as the pages read them: a registry answer normalised, the data a pipe
// may reach, the texts of counts and dates, and the secrets taken out of a pipe before it is
// published.
export const DATA_KINDS = [
  ["ocr", "Screen text (OCR)"],
  ["audio", "Audio transcripts"],
  ["input", "Keyboard input"],
  ["raw_sql", "Raw SQL"],
  ["frames", "Screenshots"],
  ["connections", "Connections"],
] as const;
export type DataKind = (typeof DATA_KINDS)[number][0];
export type KindState = "allowed" | "denied" | "unset";

export type StorePermissions = Partial<Record<`allow_${DataKind}` | `deny_${DataKind}`, boolean>> & {
  time_range?: string;
  day_restrictions?: string[];
};

export interface StoreReview {
  id?: string | number;
  rating: number;
  author?: string;
  created_at?: string;
  comment?: string;
}

export interface StorePipe {
  slug: string;
  title: string;
  author: string;
  author_id: string | null;
  author_verified: boolean;
  rating: number;
  review_count: number;
  install_count: number;
  version: string;
  updated_at: string | null;
  category: string;
  source: string | null;
  description: string;
  icon: string;
  featured: boolean;
  permissions?: StorePermissions | null;
  reviews: StoreReview[];
  readme_md?: string;
  full_description?: string;
  [key: string]: unknown;
}

export const WRENCH = "\u{1F527}";

const str = (v: unknown): string | undefined => (typeof v === "string" && v !== "" ? v : undefined);
const num = (v: unknown): number | undefined => (typeof v === "number" && Number.isFinite(v) ? v : undefined);

export function normalizeStorePipe(raw: Record<string, unknown>): StorePipe {
  const slug = str(raw.slug) ?? "";
  return {
    ...raw,
    slug,
    title: str(raw.title) ?? (slug || "untitled pipe"),
    author: str(raw.author) ?? str(raw.author_name) ?? "",
    author_id: str(raw.author_id) ?? (typeof raw.author_id === "number" ? String(raw.author_id) : null),
    author_verified: raw.author_verified === true,
    rating: num(raw.rating) ?? num(raw.avg_rating) ?? 0,
    review_count: num(raw.review_count) ?? 0,
    install_count: num(raw.install_count) ?? 0,
    version: str(raw.version) ?? (typeof raw.version === "number" ? String(raw.version) : "0"),
    updated_at: str(raw.updated_at) ?? str(raw.created_at) ?? null,
    category: str(raw.category) ?? "other",
    source: str(raw.source) ?? str(raw.source_md) ?? null,
    description: str(raw.description) ?? "",
    icon: str(raw.icon) ?? WRENCH,
    featured: raw.featured === true,
    permissions: raw.permissions && typeof raw.permissions === "object" ? (raw.permissions as StorePermissions) : null,
    reviews: Array.isArray(raw.reviews) ? (raw.reviews as StoreReview[]) : [],
  };
}

// The list in a store answer: `data`, else `pipes`, else the answer itself when it is a list.
export function storeList(body: unknown): Record<string, unknown>[] {
  const b = body as { data?: unknown; pipes?: unknown } | null;
  const list = Array.isArray(b?.data) ? b!.data : Array.isArray(b?.pipes) ? b!.pipes : Array.isArray(body) ? body : [];
  return (list as unknown[]).filter((e): e is Record<string, unknown> => !!e && typeof e === "object");
}

export function kindState(p: StorePermissions | null | undefined, kind: DataKind): KindState {
  if (!p) return "unset";
  if (p[`deny_${kind}`] === true) return "denied";
  if (p[`allow_${kind}`] === true) return "allowed";
  if (p[`allow_${kind}`] === false) return "denied";
  return "unset";
}

export function isUnrestricted(p: StorePermissions | null | undefined): boolean {
  if (!p) return true;
  return !p.deny_ocr && !p.deny_audio && !p.deny_input && p.allow_raw_sql !== false && p.allow_frames !== false;
}

// The store query: the search text, the category unless "All", the sort.
export function storeQuery(q: string, category: string, sort: string): string {
  const params = new URLSearchParams();
  if (q) params.set("q", q);
  if (category !== "All") params.set("category", category.toLowerCase());
  params.set("sort", sort);
  return params.toString();
}

export function installCountText(n: number): string {
  return n >= 1000 ? `${(n / 1000).toFixed(1)}k` : String(n);
}

export function relativeDate(date: string | null | undefined, now: number): string {
  const t = date ? Date.parse(date) : NaN;
  if (Number.isNaN(t)) return "unknown";
  const days = Math.floor((now - t) / 86_400_000);
  if (days < 1) return "today";
  if (days === 1) return "yesterday";
  if (days < 30) return `${days}d ago`;
  if (days < 365) return `${Math.floor(days / 30)}mo ago`;
  return `${Math.floor(days / 365)}y ago`;
}

export const filledStars = (rating: number) => [1, 2, 3, 4, 5].map((i) => i <= Math.round(rating));

// The readme of a store pipe: its own, else its source past the front matter, else its texts.
export function readmeOf(p: StorePipe): string {
  if (p.readme_md) return p.readme_md;
  if (p.source) {
    if (!p.source.startsWith("---")) return p.source;
    const end = p.source.indexOf("---", 3);
    return end < 0 ? p.source : p.source.slice(end + 3).trim();
  }
  return p.full_description || p.description || "";
}

// A pipe.md without its front matter: a leading block from a "---" line to the next "---" line
// and the line breaks after it.
export function withoutFrontMatter(text: string): string {
  return text.replace(/^---[^\n]*\n[\s\S]*?\n---[^\n]*(\r?\n)*/, "").trim();
}

// The preview's first 15 lines and how many more there are.
export function previewLines(text: string): { lines: string[]; more: number } {
  const all = withoutFrontMatter(text).split("\n");
  return { lines: all.slice(0, 15), more: Math.max(0, all.length - 15) };
}

// Pattern by pattern; the count grows by one for each pattern that changed the text.
const SECRET_PATTERNS: [RegExp, (m: string, ...g: string[]) => string][] = [
  [/(sk-ant-)[A-Za-z0-9_-]{20,}/g, (_m, p) => `${p}***REDACTED***`],
  [/(sk-)[A-Za-z0-9]{20,}/g, (_m, p) => `${p}***REDACTED***`],
  [/(ghp_)[A-Za-z0-9]{36,}/g, (_m, p) => `${p}***REDACTED***`],
  [/(gho_)[A-Za-z0-9]{36,}/g, (_m, p) => `${p}***REDACTED***`],
  [/(xoxb-)[A-Za-z0-9-]+/g, (_m, p) => `${p}***REDACTED***`],
  [/(xoxp-)[A-Za-z0-9-]+/g, (_m, p) => `${p}***REDACTED***`],
  [/(AIza)[A-Za-z0-9_-]{30,}/g, (_m, p) => `${p}***REDACTED***`],
  [/(AKIA)[A-Z0-9]{16,}/g, (_m, p) => `${p}***REDACTED***`],
  [/Bearer\s+ey[A-Za-z0-9._-]+/g, () => "Bearer ***REDACTED***"],
  [/((?:API_KEY|SECRET|TOKEN|PASSWORD|CREDENTIALS)\s*[=:]\s*["']?)[A-Za-z0-9_-]{8,}(["']?)/gi, (_m, p, q) => `${p}***REDACTED***${q}`],
];

export function redactSecrets(text: string): { text: string; count: number } {
  let count = 0;
  for (const [re, to] of SECRET_PATTERNS) {
    const next = text.replace(re, to as (m: string, ...g: string[]) => string);
    if (next !== text) count++;
    text = next;
  }
  return { text, count };
}
