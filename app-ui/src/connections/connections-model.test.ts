import { describe, expect, it } from "vitest";
import {
  attendeesText, buildTiles, feedName, filterTiles, formCredentials, hostLabel, intervalValue, lmStudioLink, orderHosts, parseTarget,
  readSyncSettings, readWhatsAppStatus, shortUrl, syncConfig, targetChip, upcomingRows, withMcpServer, SYNC_DEFAULTS, type CalendarEvent,
  claudeCodeCommand, mcpConfig, mcpServerEntry, readMcpPackage,
  type Integration,
} from "./connections-model";

const integration = (id: string, name: string, connected = false): Integration => ({ id, name, icon: id, fields: [], connected });

describe("the tile grid", () => {
  it("shows a registry entry with a fixed tile's id once, in place, with the registry's state", () => {
    const tiles = buildTiles([integration("notion", "Notion", true), integration("slack", "Slack"), integration("cursor", "Cursor", false)],
      { claude: true, cursor: true, chatgpt: false });
    expect(tiles.filter((t) => t.id === "notion")).toEqual([{ id: "notion", name: "Notion", icon: "notion", connected: true }]);
    expect(tiles.findIndex((t) => t.id === "notion")).toBe(15);
    expect(tiles.at(-1)?.id).toBe("slack");
    expect(tiles.find((t) => t.id === "claude")?.connected).toBe(true);
    // The registry's value replaces the check's.
    expect(tiles.find((t) => t.id === "cursor")?.connected).toBe(false);
  });

  it("keeps the calendars and any registry name with the search text", () => {
    const tiles = buildTiles([integration("calendly", "Calendly")], { claude: false, cursor: false, chatgpt: false });
    expect(filterTiles(tiles, "cal").map((t) => t.id)).toEqual(["apple-calendar", "google-calendar", "ics-calendar", "calendly"]);
    expect(filterTiles(tiles, "  ")).toHaveLength(tiles.length);
  });
});

describe("the registry form", () => {
  const fields = [
    { key: "topic_url", label: "Topic URL", secret: false },
    { key: "api_key", label: "API Key", secret: true },
  ];
  it.each([
    ["typed values are sent, empty ones left out", { topic_url: "https://x/t", api_key: "" }, [], { credentials: { topic_url: "https://x/t" } }],
    ["a saved secret left empty must be typed again", { topic_url: "https://x/t" }, ["api_key"], { missing: "API Key" }],
    ["a saved secret typed again is sent", { api_key: "k" }, ["api_key"], { credentials: { api_key: "k" } }],
  ])("%s", (_n, values, set, expected) => {
    expect(formCredentials(fields, values as Record<string, string>, new Set(set))).toEqual(expected);
  });

  it.each([
    ["waiting_for_qr", { kind: "waiting" }],
    [{ qr_ready: { qr: "CODE" } }, { kind: "qr", qr: "CODE" }],
    [{ connected: { name: "Ann", phone: "+1" } }, { kind: "connected", name: "Ann", phone: "+1" }],
    [{ error: { message: "gone" } }, { kind: "error", message: "gone" }],
    ["disconnected", { kind: "other" }],
  ])("the WhatsApp status %j reads %j", (status, read) => expect(readWhatsAppStatus(status)).toEqual(read));
});

describe("MCP configuration", () => {
  const spec = "glimmerbox-mcp@2.2.166";
  const entry = { command: "npx", args: ["-y", spec] };
  it("adds our pinned server and keeps the others", () => {
    const added = withMcpServer(JSON.stringify({ theme: "dark", mcpServers: { other: { command: "x" }, glimmerbox: { command: "old" } } }), spec);
    const text = "text" in added ? added.text : "";
    expect(JSON.parse(text)).toEqual({ theme: "dark", mcpServers: { other: { command: "x" }, glimmerbox: entry } });
    expect(text).toContain('\n  "mcpServers"');
  });
  it.each([["no file", null], ["an empty file", "  \n"]])("writes our server alone for %s", (_n, text) => {
    const added = withMcpServer(text, spec);
    expect("text" in added && JSON.parse(added.text)).toEqual({ mcpServers: { glimmerbox: entry } });
  });
  it.each([["invalid JSON", "{not json", /not valid JSON/], ["a list", "[1]", /not hold a JSON object/]])(
    "refuses to write over %s, and says why", (_n, text, why) => {
      const added = withMcpServer(text, spec);
      expect("refused" in added && added.refused).toMatch(why);
    });
  // An entry written before versions were pinned (a bare name whoever registers it later runs)
  // is not ours, and neither is another version.
  it.each([
    [{ mcpServers: { glimmerbox: entry } }, "pinned"],
    [{ mcpServers: { glimmerbox: { command: "npx", args: ["-y", "glimmerbox-mcp"] } } }, "other"],
    [{ mcpServers: { glimmerbox: { command: "npx", args: ["-y", "glimmerbox-mcp@1.0.0"] } } }, "other"],
    [{ mcpServers: { other: entry } }, "none"],
  ])("reads %j as %s", (config, state) => expect(mcpServerEntry(JSON.stringify(config), spec)).toBe(state));
  it("gives every application the same pinned command", () => {
    expect(atob(lmStudioLink(spec).split("config=")[1])).toBe(`{"command":"npx","args":["-y","${spec}"]}`);
    expect(claudeCodeCommand(spec)).toBe(`claude mcp add glimmerbox -- npx -y ${spec}`);
    expect(mcpConfig(spec)).toEqual({ mcpServers: { glimmerbox: entry } });
  });
  it.each([
    [{ status: "ok" as const, data: { name: "glimmerbox-mcp", version: "2.2.166", package: spec, state: "available" as const, reason: "", error: null } },
      { spec, state: "available", reason: "", detail: null }],
    [{ status: "ok" as const, data: { name: "glimmerbox-mcp", version: "2.2.166", package: spec, state: "unreachable" as const,
      reason: `The MCP server ${spec} cannot be fetched: the package registry could not be reached.`, error: "connection refused" } },
      { spec, state: "unreachable", reason: `The MCP server ${spec} cannot be fetched: the package registry could not be reached.`, detail: "connection refused" }],
    [{ status: "error" as const, error: "no such command" },
      { spec: "", state: "unchecked", reason: "The MCP server package could not be checked.", detail: "no such command" }],
  ])("reads the shell's answer %j", (answer, read) => expect(readMcpPackage(answer)).toEqual(read));
});

describe("the remote-sync target", () => {
  it.each([
    ["ann@box.example", { user: "ann", host: "box.example" }],
    ["box.example", { host: "box.example" }],
    ["a@b@c", { user: "a", host: "b@c" }],
  ])("%s configures %j", (text, change) => expect(parseTarget(text)).toEqual(change));

  it.each([["22", "ann@box"], ["2222", "ann@box:2222"]])("port %s shows the chip %s", (port, chip) => {
    expect(targetChip({ ...SYNC_DEFAULTS, user: "ann", host: "box", port })).toBe(chip);
  });

  it("sends the port as a number, 22 when it is not one, and reads the interval field", () => {
    expect(syncConfig({ ...SYNC_DEFAULTS, port: "x" }).port).toBe(22);
    expect(syncConfig({ ...SYNC_DEFAULTS, port: "2200" })).toMatchObject({ port: 2200, key_path: "~/.ssh/id_rsa", remote_path: "~/glimmerbox-data" });
    expect([intervalValue("abc"), intervalValue("0"), intervalValue("15")]).toEqual([5, 1, 15]);
    expect(readSyncSettings("{broken")).toEqual(SYNC_DEFAULTS);
    expect(readSyncSettings('{"host":"h"}')).toEqual({ ...SYNC_DEFAULTS, host: "h" });
  });

  it("lists the SSH configuration's hosts first and labels each", () => {
    const hosts = orderHosts([{ host: "10.0.0.2", port: 2222, source: "known_hosts" }, { host: "vps.example", port: 22, user: "me", alias: "vps",
      source: "ssh_config" }]);
    expect(hosts.map(hostLabel)).toEqual(["me@vps (vps.example)", "10.0.0.2:2222 (known_hosts)"]);
  });
});

describe("calendar cards", () => {
  const ev = (i: number, allDay = false): CalendarEvent => ({ id: String(i), title: `e${i}`, start: "", end: "", startDisplay: "", attendees: [],
    calendarName: "", isAllDay: allDay });
  it("shows five rows of six events without the all-day one", () => {
    const rows = upcomingRows([ev(1), ev(2, true), ev(3), ev(4), ev(5), ev(6)]);
    expect(rows.map((r) => r.id)).toEqual(["1", "3", "4", "5", "6"]);
  });
  it.each([[["a", "b", "c", "d", "e"], "a, b, c +2"], [["a", "b", "c"], "a, b, c"]])("attendees %j read %s", (a, t) => expect(attendeesText(a)).toBe(t));
  it("cuts a long URL at 50 characters and names a webcal feed by its host", () => {
    const url = `https://example.com/${"x".repeat(40)}`;
    expect(shortUrl(url)).toBe(`${url.slice(0, 50)}...`);
    expect(shortUrl("https://a.b/c")).toBe("https://a.b/c");
    expect(feedName("webcal://cal.example.org/feed.ics", "")).toBe("cal.example.org");
    expect(feedName("webcal://cal.example.org/feed.ics", " Work ")).toBe("Work");
  });
});
