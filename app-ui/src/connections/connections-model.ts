// The connections section's logic: the tile grid over the engine's integration registry, the
// registry form's values, the MCP entries handed to AI applications, the remote-sync target,
// and the calendar cards' texts.

import type { AnswerOf } from "../lib/command-answers";
import type { CommandResult } from "../lib/commands";
import type { EngineSchemas } from "../lib/engine";

// The engine's registry entries (GET /connections) and their fields.
export type FormField = EngineSchemas["IntegrationField"];
export type Integration = EngineSchemas["IntegrationEntry"];

export interface Tile {
  id: string;
  name: string;
  icon: string;
  connected: boolean;
}

export const FIXED_TILES: [string, string][] = [
  ["claude", "Claude Desktop"], ["cursor", "Cursor"], ["claude-code", "Claude Code"], ["chatgpt", "ChatGPT"],
  ["apple-intelligence", "Apple Intelligence"], ["apple-calendar", "Apple Calendar"], ["google-calendar", "Google Calendar"],
  ["ics-calendar", "ICS Calendar"], ["openclaw", "OpenClaw"], ["whatsapp", "WhatsApp"], ["anythingllm", "AnythingLLM"],
  ["ollama", "Ollama"], ["lmstudio", "LM Studio"], ["msty", "Msty"], ["obsidian", "Obsidian"], ["notion", "Notion"],
  ["linear", "Linear"], ["perplexity", "Perplexity"],
];

// The fixed tiles in their order, then every registry integration not among them. The
// registry's connected state wins for a fixed tile it also lists.
export function buildTiles(registry: Integration[], checks: { claude: boolean; cursor: boolean; chatgpt: boolean }): Tile[] {
  const byId = new Map(registry.map((r) => [r.id, r]));
  const own: Record<string, boolean> = { claude: checks.claude, cursor: checks.cursor, chatgpt: checks.chatgpt };
  const fixed = FIXED_TILES.map(([id, name]) => ({ id, name, icon: id, connected: byId.get(id)?.connected ?? own[id] ?? false }));
  const ids = new Set(FIXED_TILES.map(([id]) => id));
  return [...fixed, ...registry.filter((r) => !ids.has(r.id)).map((r) => ({ id: r.id, name: r.name, icon: r.icon, connected: r.connected }))];
}

export function filterTiles(tiles: Tile[], search: string): Tile[] {
  const q = search.trim().toLowerCase();
  return q ? tiles.filter((t) => t.name.toLowerCase().includes(q)) : tiles;
}

// The values to send: every field typed. A secret that is saved but left empty is not sent back
// (the engine never gives it to the page), so it must be typed again before a test.
export function formCredentials(fields: FormField[], values: Record<string, string>, secretsSet: ReadonlySet<string>):
  { credentials: Record<string, string> } | { missing: string } {
  const credentials: Record<string, string> = {};
  for (const f of fields) {
    const v = values[f.key] ?? "";
    if (f.secret && v === "" && secretsSet.has(f.key)) return { missing: f.label };
    if (v !== "") credentials[f.key] = v;
  }
  return { credentials };
}

// The chat's hand-off for a connection: the agent reads the connection at `connectionUrl` (the
// engine's address on its current port), which gives a program of this machine the saved
// values, secrets included.
export function tryInChatPrefill(integration: Integration, values: Record<string, string>, connectionUrl: string):
  { context: string; prompt: string } {
  const filled = integration.fields.filter((f) => (values[f.key] ?? "") !== "").map((f) => f.label);
  const context = `the user has the "${integration.name}" connection set up in the app.`
    + (filled.length ? ` configured credential fields: ${filled.join(", ")} (values not shown).` : "")
    + ` the connection API is available at GET ${connectionUrl} (returns the credentials, secrets included, to a program on this machine such as a curl call).\n\n`
    + (integration.description ?? "");
  const prompt = `try using my ${integration.name} connection — query it and do a small test interaction to verify it works end to end. `
    + "after that, suggest creating a pipe that uses this connection.";
  return { context, prompt };
}

// ---- WhatsApp ---------------------------------------------------------------------------------

export type WhatsAppStatus = { kind: "waiting" } | { kind: "qr"; qr: string } | { kind: "connected"; name: string; phone: string }
  | { kind: "error"; message: string } | { kind: "other" };

export function readWhatsAppStatus(status: EngineSchemas["WhatsAppStatusResponse"]["status"]): WhatsAppStatus {
  if (status === "waiting_for_qr") return { kind: "waiting" };
  if (typeof status === "object") {
    if ("qr_ready" in status) return { kind: "qr", qr: status.qr_ready.qr };
    if ("connected" in status) return { kind: "connected", name: status.connected.name, phone: status.connected.phone };
    if ("error" in status) return { kind: "error", message: status.error.message };
  }
  return { kind: "other" };
}

// ---- MCP entries ------------------------------------------------------------------------------

// The MCP server package as the shell names it and the registry answers for it (mcp_package_check):
// every entry the panels give an AI application runs this exact `spec` ("name@version"), never
// a bare name that whoever registers it later would run.
export interface McpPackage {
  spec: string;          // "" when the shell could not be asked
  state: "available" | "missing" | "unreachable" | "unchecked";
  reason: string;        // the sentence to show, "" when available
  detail: string | null; // the registry's or the transport's own words
}

export function readMcpPackage(answer: CommandResult<AnswerOf<"mcp_package_check">>): McpPackage {
  if (answer.status === "error") {
    return { spec: "", state: "unchecked", reason: "The MCP server package could not be checked.", detail: answer.error };
  }
  const a = answer.data;
  const reason = a.state === "available" ? "" : a.reason || `The MCP server ${a.package} cannot be fetched.`;
  return { spec: a.package, state: a.state, reason, detail: a.error?.trim() || null };
}

export const mcpEntry = (spec: string) => ({ command: "npx", args: ["-y", spec] });
export const mcpConfig = (spec: string) => ({ mcpServers: { glimmerbox: mcpEntry(spec) } });
export const claudeCodeCommand = (spec: string) => `claude mcp add glimmerbox -- npx -y ${spec}`;

// An MCP configuration file's text with our server added or replaced (a missing or empty file
// holds only ours) and every other member kept. A file that is not a JSON object is the user's
// own, which writing ours over would lose: refused, with the reason.
export function withMcpServer(text: string | null, spec: string): { text: string } | { refused: string } {
  let config: Record<string, unknown> = {};
  if (text && text.trim()) {
    let parsed: unknown;
    try {
      parsed = JSON.parse(text);
    } catch (e) {
      return { refused: `it is not valid JSON (${e instanceof Error ? e.message : String(e)})` };
    }
    if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) return { refused: "it does not hold a JSON object" };
    config = parsed as Record<string, unknown>;
  }
  const servers = config.mcpServers && typeof config.mcpServers === "object" && !Array.isArray(config.mcpServers)
    ? (config.mcpServers as Record<string, unknown>) : {};
  return { text: JSON.stringify({ ...config, mcpServers: { ...servers, glimmerbox: mcpEntry(spec) } }, null, 2) };
}

// Our server's entry in a configuration file's text: none, the one that runs `spec`, or another
// (an unpinned name, another version, a command of the user's).
export function mcpServerEntry(text: string | null, spec: string): "none" | "pinned" | "other" {
  let entry: unknown;
  try {
    entry = JSON.parse(text ?? "")?.mcpServers?.glimmerbox;
  } catch {
    return "none";
  }
  if (!entry) return "none";
  return JSON.stringify(entry) === JSON.stringify(mcpEntry(spec)) ? "pinned" : "other";
}

export function lmStudioLink(spec: string): string {
  return `lmstudio://add_mcp?name=glimmerbox&config=${btoa(JSON.stringify(mcpEntry(spec)))}`;
}

// ---- Remote sync ------------------------------------------------------------------------------

export interface SyncSettings {
  host: string;
  port: string;
  user: string;
  keyPath: string;
  remotePath: string;
  intervalMinutes: number;
  enabled: boolean;
}

export const SYNC_DEFAULTS: SyncSettings = { host: "", port: "22", user: "", keyPath: "~/.ssh/id_rsa", remotePath: "~/glimmerbox-data",
  intervalMinutes: 5, enabled: false };

export function readSyncSettings(stored: string | null): SyncSettings {
  try {
    const v = stored ? JSON.parse(stored) : {};
    return v && typeof v === "object" ? { ...SYNC_DEFAULTS, ...v } : { ...SYNC_DEFAULTS };
  } catch {
    return { ...SYNC_DEFAULTS };
  }
}

export function syncConfig(s: SyncSettings) {
  const port = Number.parseInt(s.port, 10);
  return { host: s.host, port: Number.isNaN(port) ? 22 : port, user: s.user, key_path: s.keyPath, remote_path: s.remotePath,
    interval_minutes: s.intervalMinutes, enabled: s.enabled };
}

// "user@host": split at the first "@"; without one, the host alone.
export function parseTarget(text: string): Partial<SyncSettings> {
  const at = text.indexOf("@");
  return at < 0 ? { host: text } : { user: text.slice(0, at), host: text.slice(at + 1) };
}

export function intervalValue(text: string): number {
  const n = Number.parseInt(text, 10);
  return Number.isNaN(n) ? 5 : Math.max(1, n);
}

export const targetChip = (s: SyncSettings) => `${s.user}@${s.host}${s.port !== "22" ? `:${s.port}` : ""}`;

export interface DiscoveredHost {
  host: string;
  port: number;
  user?: string;
  key_path?: string;
  alias?: string;
  source: string;
}

// The SSH configuration's hosts first, the others in the shell's order.
export function orderHosts(hosts: DiscoveredHost[]): DiscoveredHost[] {
  return [...hosts.filter((h) => h.source === "ssh_config"), ...hosts.filter((h) => h.source !== "ssh_config")];
}

export function hostLabel(h: DiscoveredHost): string {
  const user = h.user ? `${h.user}@` : "";
  return h.alias ? `${user}${h.alias} (${h.host})` : `${user}${h.host}${h.port !== 22 ? `:${h.port}` : ""} (${h.source})`;
}

// ---- Calendars --------------------------------------------------------------------------------

export interface CalendarEvent {
  id: string;
  title: string;
  start: string;
  end: string;
  startDisplay: string;
  attendees: string[];
  calendarName: string;
  isAllDay: boolean;
}

export const upcomingRows = (events: CalendarEvent[]) => events.filter((e) => !e.isAllDay).slice(0, 5);

export function attendeesText(attendees: string[]): string {
  const shown = attendees.slice(0, 3).join(", ");
  return attendees.length > 3 ? `${shown} +${attendees.length - 3}` : shown;
}

export const isNow = (e: CalendarEvent, now: number) => Date.parse(e.start) <= now && now <= Date.parse(e.end);

export const shortUrl = (url: string) => (url.length > 50 ? `${url.slice(0, 50)}...` : url);

// The name of a new feed: the one typed, else the URL's host (webcal read as https).
export function feedName(url: string, typed: string): string {
  if (typed.trim()) return typed.trim();
  try {
    return new URL(url.replace(/^webcal:\/\//i, "https://")).hostname;
  } catch {
    return url;
  }
}
