// The pipes and connections sections on an engine harness of their own: a private D-Bus session
// with an unlocked keyring (where the engine keeps connection secrets), the WhatsApp library's
// test stand-in in the data folder, a loopback stand-in for the Telegram API, one pipe installed
// and no coding agent (its install points at a closed loopback registry, so it fails at once).
// The shell's commands the panels call (files, calendars, remote sync) get the stand-in bridge's
// answers, and each check looks at what the page asked of the shell.
import { spawn, spawnSync } from "node:child_process";
import { cpSync, existsSync, mkdirSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { setTimeout as sleep } from "node:timers/promises";
import { bridgedContext, missing, startEngine } from "./harness.mjs";

const WHATSAPP_STUB = fileURLToPath(new URL("../../glimmerbox-connect/tests/whatsapp_stub/node_modules", import.meta.url));
const BOT_TOKEN = "4242:NeverInThePage";
const CURSOR_CONFIG = JSON.stringify({ mcpServers: { other: { command: "other-tool" } } });
const MCP_SPEC = "glimmerbox-mcp@2.2.166";
const NOW = Date.now();
const inHours = (h) => new Date(NOW + h * 3_600_000).toISOString();
const UPCOMING = [{ id: "standup", title: "Standup", start: inHours(1), end: inHours(1.5), startDisplay: "in 1 h", endDisplay: "in 1.5 h", attendees: ["ana@example.com"],
  location: null, calendarName: "Team feed", isAllDay: false, source: "ics" }];

const ANSWERS = {
  get_data_dir: "/tmp/glimmerbox-e2e-data",
  "plugin:fs|read_text_file": CURSOR_CONFIG,
  "plugin:fs|write_text_file": null,
  chatgpt_oauth_status: { logged_in: false, configured: true, setup_hint: null },
  remote_sync_discover_hosts: [{ host: "10.0.0.7", port: 2222, user: "ana", key_path: "~/.ssh/id_ed25519", source: "ssh_config" }],
  remote_sync_test: { error: "Permission denied (publickey)" },
  remote_sync_now: { ok: true },
  ics_calendar_get_entries: [],
  ics_calendar_test_url: 1,
  ics_calendar_save_entries: null,
  ics_calendar_get_upcoming: UPCOMING,
  // The MCP server package as the shell names it once the registry has it.
  mcp_package_check: { name: "glimmerbox-mcp", version: "2.2.166", package: MCP_SPEC, state: "available", reason: "", error: null },
};

// A process of ours in its own group, ended by its group id.
function own(program, args, env) {
  const child = spawn(program, args, { env, detached: true, stdio: ["pipe", "pipe", "ignore"] });
  return { child, stop: async () => { try { process.kill(-child.pid, "SIGTERM"); } catch {} } };
}

async function sessionWithKeyring(dir, cleanups) {
  const home = join(dir, "home");
  mkdirSync(home, { recursive: true });
  const bus = own("dbus-daemon", ["--session", "--nofork", "--print-address=1"], process.env);
  cleanups.push(bus.stop);
  const address = await new Promise((res, rej) => {
    let out = "";
    bus.child.stdout.on("data", (d) => {
      out += d;
      if (out.includes("\n")) res(out.split("\n")[0].trim());
    });
    bus.child.once("exit", () => rej(new Error("dbus-daemon ended")));
  });
  const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: address, HOME: home, XDG_DATA_HOME: join(home, "data"),
    XDG_CACHE_HOME: join(home, "cache"), XDG_RUNTIME_DIR: home };
  const keyring = own("gnome-keyring-daemon", ["--foreground", "--unlock", "--components=secrets"], env);
  cleanups.push(keyring.stop);
  keyring.child.stdin.end("keyring-password");
  for (let i = 0; i < 120; i++) {
    const asked = spawnSync("dbus-send", ["--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
      "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"], { env, encoding: "utf8" });
    if (asked.stdout?.includes("boolean true")) return env;
    await sleep(250);
  }
  throw new Error("the keyring did not appear on the session bus");
}

// Answers as the Telegram API would; remembers each request's path.
function serveTelegram() {
  const paths = [];
  const server = createServer((req, res) => {
    paths.push(req.url);
    req.resume();
    res.writeHead(200, { "Content-Type": "application/json" }).end('{"ok":true,"result":{}}');
  });
  return new Promise((res) => server.listen(0, "127.0.0.1", () => res({ url: `http://127.0.0.1:${server.address().port}`, paths,
    stop: async () => server.close() })));
}

export async function pipesConnectionsChecks({ browser, check, base, harness, work, artifacts }) {
  for (const tool of ["dbus-daemon", "dbus-send", "gnome-keyring-daemon", "secret-tool", "node"]) {
    if (spawnSync("sh", ["-c", `command -v ${tool}`]).status !== 0) missing(tool);
  }
  const cleanups = [];
  try {
    const dir = join(work, "pipes-connections");
    const data = join(dir, "data");
    const control = join(dir, "stub-control");
    mkdirSync(join(data, "pipes", "day-notes"), { recursive: true });
    mkdirSync(control, { recursive: true });
    writeFileSync(join(data, "pipes", "day-notes", "pipe.md"), "---\nschedule: manual\nenabled: true\n---\n\nWrite down my day.\n");
    mkdirSync(join(data, "pipes", "old-notes"), { recursive: true });
    writeFileSync(join(data, "pipes", "old-notes", "pipe.md"), "---\nschedule: manual\n---\n\nAn old note.\n");
    cpSync(WHATSAPP_STUB, join(data, "node_modules"), { recursive: true });
    const env = await sessionWithKeyring(dir, cleanups);
    const telegram = await serveTelegram();
    cleanups.push(telegram.stop);
    const closedRegistry = "http://127.0.0.1:9";
    const engine = await startEngine(harness, data, { env: { ...env, GLIMMERBOX_TELEGRAM_API_URL: telegram.url, WHATSAPP_HTTP_PORT: "0",
      BAILEYS_STUB_DIR: control, NPM_CONFIG_REGISTRY: closedRegistry, BUN_CONFIG_REGISTRY: closedRegistry } });
    cleanups.push(engine.stop);
    const context = await bridgedContext(browser, engine.port, {}, null, { answers: ANSWERS });
    cleanups.push(async () => context.close());
    const page = await context.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(e.message));
    // Everything the page sent and received, for the secrets check.
    const traffic = [];
    page.on("request", (r) => traffic.push({ dir: "sent", url: r.url(), body: r.postData() ?? "" }));
    page.on("response", async (r) => {
      const body = await r.text().catch(() => "");
      traffic.push({ dir: "received", url: r.url(), body });
    });
    const bridgeCalls = (cmd) => page.evaluate((c) => window.__bridgeLog.filter((e) => e.cmd === c).map((e) => e.args), cmd);
    const openTile = async (id, panel) => {
      await page.locator(`[data-tile="${id}"]`).click();
      await page.locator(panel).waitFor({ timeout: 15_000 });
    };

    await check("the coding agent that failed to install keeps runs from starting and says why, above the list and on the run button", async () => {
      await page.goto(`${base}/home?section=pipes`);
      const banner = page.locator('[data-agent-state="failed"]');
      await banner.waitFor({ timeout: 60_000 });
      // One plain sentence; the registry's own answer only behind "details".
      const reason = await banner.locator(".agent-reason").textContent();
      // The registry here is a closed port: the sentence says it could not be reached.
      if (!/^The coding agent \S+ could not be installed: the package registry could not be reached\.$/.test(reason)) {
        throw new Error(`the agent's line reads "${reason}"`);
      }
      if (await banner.locator("[data-agent-detail]").count()) throw new Error("the registry's answer shows before details is pressed");
      await banner.locator('[data-action="agent-details"]').click();
      const detail = await banner.locator("[data-agent-detail]").textContent();
      if (!/ConnectionRefused|refused/i.test(detail)) throw new Error(`the details read "${detail}"`);
      const run = page.locator('.pipe-card[data-pipe="day-notes"] [data-action="run"]');
      await run.waitFor({ timeout: 15_000 });
      if (!(await run.isDisabled())) throw new Error("the run button is enabled");
      if ((await run.getAttribute("title")) !== reason) throw new Error(`the run button's tip is "${await run.getAttribute("title")}"`);
      await page.screenshot({ path: join(artifacts, "pipes-agent-missing.png") });
    });

    await check("a long list of pipes draws only the cards in view, reaches its last card by scrolling and streams a run's output live", async () => {
      const now = Date.now();
      const list = Array.from({ length: 120 }, (_, i) => ({ config: { name: `pipe-${String(i).padStart(3, "0")}`, schedule: "every 1h",
        enabled: true, connections: [] }, is_running: i === 0, last_run: null, last_success: true, last_error: null, raw_content: "",
        recent_executions: [{ id: i + 1, status: i === 0 ? "running" : "completed", trigger_type: "scheduled",
          started_at: new Date(now - 60_000).toISOString(), finished_at: null, duration_ms: 1000, error_type: null, error_message: null }] }));
      await page.route(/\/pipes\?include_executions=true$/, (route) => route.fulfill({ status: 200, contentType: "application/json",
        headers: { "Access-Control-Allow-Origin": "*" }, body: JSON.stringify({ data: list }) }));
      try {
        await page.goto(`${base}/home?section=pipes`);
        await page.locator('.pipe-list[data-total="120"] .pipe-card').first().waitFor({ timeout: 30_000 });
        const drawn = await page.locator(".pipe-card").count();
        if (drawn >= 60) throw new Error(`${drawn} of 120 cards are in the page`);
        // Many lines in one burst reach the running card's output box.
        await page.evaluate(() => {
          for (let i = 0; i < 50; i++) {
            window.glimmerbox.emit("pipe_event", { pipeName: "pipe-000", executionId: 1, event: { type: "raw_line", text: `line ${i}` } });
          }
        });
        await page.waitForFunction(() => document.querySelector('.pipe-card[data-pipe="pipe-000"] [data-live-output]')?.textContent.includes("line 49"),
          undefined, { timeout: 10_000 });
        for (let i = 0; i < 40 && !(await page.locator('.pipe-card[data-pipe="pipe-119"]').count()); i++) {
          await page.evaluate(() => { const el = document.querySelector("main.content"); el.scrollTop = el.scrollHeight; });
          await sleep(100);
        }
        const last = page.locator('.pipe-card[data-pipe="pipe-119"]');
        await last.waitFor({ timeout: 5_000 });
        const seen = await last.evaluate((el) => {
          const r = el.getBoundingClientRect();
          return r.bottom > 0 && r.top < innerHeight;
        });
        if (!seen) throw new Error("the last card is drawn outside the window");
        await page.screenshot({ path: join(artifacts, "pipes-long-list-end.png") });
      } finally {
        await page.unroute(/\/pipes\?include_executions=true$/);
      }
    });

    await check("deleting a pipe asks first: refused, the pipe stays; accepted, the engine removes it and its folder", async () => {
      const listed = async () => {
        const body = await (await fetch(`http://127.0.0.1:${engine.port}/pipes`)).json();
        return body.data.some((p) => p.config.name === "old-notes");
      };
      await page.goto(`${base}/home?section=pipes`);
      await page.locator(".pipes-search").fill("old-notes");
      const card = page.locator('.pipe-card[data-pipe="old-notes"]');
      await card.waitFor({ timeout: 30_000 });
      const asked = [];
      const answerWith = (accept) => page.once("dialog", (d) => {
        asked.push(d.message());
        void (accept ? d.accept() : d.dismiss());
      });
      const pressDelete = async () => {
        await card.locator('[data-action="menu"]').click();
        await card.locator('[data-action="delete"]').click();
      };
      answerWith(false);
      await pressDelete();
      for (let i = 0; i < 50 && asked.length === 0; i++) await sleep(100);
      if (asked[0] !== 'Delete the pipe "old-notes"? Its folder, prompt and run logs are removed.') {
        throw new Error(`the question was ${JSON.stringify(asked)}`);
      }
      await sleep(1000);
      if (!(await listed()) || !existsSync(join(data, "pipes", "old-notes", "pipe.md"))) throw new Error("a refused delete removed the pipe");
      if (!(await card.count())) throw new Error("a refused delete took the card away");
      answerWith(true);
      await pressDelete();
      await card.waitFor({ state: "detached", timeout: 15_000 });
      if (asked.length !== 2) throw new Error(`asked ${asked.length} times`);
      if (await listed()) throw new Error("the engine still lists the deleted pipe");
      if (existsSync(join(data, "pipes", "old-notes"))) throw new Error("the deleted pipe's folder is still there");
    });

    await page.goto(`${base}/home?section=connections`);
    await page.locator('[data-tile="whatsapp"]').waitFor({ timeout: 30_000 });

    await check("WhatsApp pairs from its panel: the code drawn as a QR, the scanned phone connected, disconnect ends the session", async () => {
      await openTile("whatsapp", '.whatsapp-panel[data-phase="idle"]');
      await page.locator(".whatsapp-panel button").click();
      const qr = page.locator('.whatsapp-panel[data-phase="pairing"] canvas[aria-label="WhatsApp QR Code"]');
      await qr.waitFor({ timeout: 30_000 });
      // A drawn code has dark and light modules.
      const tones = await qr.evaluate((c) => {
        const px = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
        let dark = 0, light = 0;
        for (let i = 0; i < px.length; i += 4) (px[i] < 128 && px[i + 3] > 0 ? dark++ : light++);
        return { dark, light, width: c.width };
      });
      if (tones.width < 21 || tones.dark === 0 || tones.light === 0) throw new Error(`the code is not drawn: ${JSON.stringify(tones)}`);
      await qr.scrollIntoViewIfNeeded();
      await page.screenshot({ path: join(artifacts, "connections-whatsapp-qr.png") });
      writeFileSync(join(control, "scan"), "");
      const connected = page.locator('.whatsapp-panel[data-phase="connected"]');
      await connected.waitFor({ timeout: 30_000 });
      const text = await connected.textContent();
      if (!text.includes("Ana (15551234567)")) throw new Error(`the connected panel reads "${text}"`);
      if (!existsSync(join(data, "whatsapp-session"))) throw new Error("no session was saved");
      await connected.locator("button").click();
      await page.locator('.whatsapp-panel[data-phase="idle"]').waitFor({ timeout: 15_000 });
      for (let i = 0; i < 40 && existsSync(join(data, "whatsapp-session")); i++) await sleep(250);
      if (existsSync(join(data, "whatsapp-session"))) throw new Error("the session folder is still there after disconnect");
    });

    await check("a saved secret is never read back: the form says it is set, a test asks for it again, the page's traffic never carries it", async () => {
      await openTile("telegram", '[data-form="telegram"]');
      const form = page.locator('[data-form="telegram"]');
      await form.locator('[data-field="bot_token"]').fill(BOT_TOKEN);
      await form.locator('[data-field="chat_id"]').fill("-100");
      const sentBefore = traffic.length;
      await form.locator('[data-action="test-save"]').click();
      await page.locator('[data-tile="telegram"][data-connected="true"]').waitFor({ timeout: 20_000 });
      if (telegram.paths.filter((p) => p === `/bot${BOT_TOKEN}/sendMessage`).length !== 1) throw new Error(`telegram saw ${telegram.paths}`);
      // Opened again, the form shows the plain field and only that the secret is set.
      await page.locator('[data-tile="telegram"]').click();
      await form.waitFor({ state: "detached" });
      await page.locator('[data-tile="telegram"]').click();
      await page.waitForFunction(() => document.querySelector('[data-form="telegram"] [data-field="chat_id"]')?.value === "-100",
        undefined, { timeout: 15_000 });
      const token = form.locator('[data-field="bot_token"]');
      if ((await token.inputValue()) !== "") throw new Error("the saved token was put back into its field");
      const placeholder = await token.getAttribute("placeholder");
      if (!placeholder.startsWith("saved")) throw new Error(`the token's field says "${placeholder}"`);
      await page.screenshot({ path: join(artifacts, "connections-secret-set.png") });
      // A test without the secret typed again sends nothing and asks for it.
      const tests = telegram.paths.length;
      await form.locator('[data-action="test-save"]').click();
      const error = await form.locator("[data-form-error]").textContent({ timeout: 5_000 });
      if (!error.includes("Bot Token")) throw new Error(`the form's error reads "${error}"`);
      await sleep(300);
      if (telegram.paths.length !== tests) throw new Error("a test ran without the secret");
      const leaks = traffic.filter((t, i) => t.body.includes(BOT_TOKEN) && !(t.dir === "sent" && i >= sentBefore && /\/connections\/telegram(\/test)?$/.test(t.url)));
      if (leaks.length) throw new Error(`the token went through ${leaks.map((l) => `${l.dir} ${l.url}`).join(", ")}`);
      const typed = traffic.filter((t) => t.dir === "sent" && t.body.includes(BOT_TOKEN)).length;
      if (typed !== 2) throw new Error(`the typed token was sent ${typed} times, not once to test and once to save`);
      const stored = spawnSync("secret-tool", ["lookup", "service", "glimmerbox-connections", "account", "telegram"], { env, encoding: "utf8" });
      if (!stored.stdout.includes(BOT_TOKEN)) throw new Error(`the keyring holds "${stored.stdout}"`);
    });

    await check("the Cursor panel adds our server to its configuration and keeps the servers already there", async () => {
      await openTile("cursor", '[data-action="cursor-connect"]');
      await page.locator('[data-action="cursor-connect"]').click();
      await page.waitForFunction(() => window.__bridgeLog.some((e) => e.cmd === "plugin:fs|write_text_file"), undefined, { timeout: 10_000 });
      const [written] = await bridgeCalls("plugin:fs|write_text_file");
      const servers = JSON.parse(written.contents).mcpServers ?? {};
      if (written.path !== "~/.cursor/mcp.json") throw new Error(`written to ${written.path}`);
      if (servers.other?.command !== "other-tool" || Object.keys(servers).length !== 2) throw new Error(`servers written: ${written.contents}`);
      if (servers.glimmerbox?.args?.join(" ") !== `-y ${MCP_SPEC}`) throw new Error(`our entry is not pinned: ${written.contents}`);
      await page.locator('[data-action="cursor-connect"][data-connected="yes"]').waitFor({ timeout: 5_000 });
      await page.screenshot({ path: join(artifacts, "connections-cursor.png") });
    });

    await check("connecting Claude Desktop on Linux says why it cannot and how to add the server by hand", async () => {
      await openTile("claude", '[data-action="claude-connect"]');
      await page.locator('[data-action="claude-connect"]').click();
      const dialog = page.locator('[role="alertdialog"]');
      await dialog.waitFor({ timeout: 10_000 });
      const text = await dialog.textContent();
      if (!text.includes("Claude Desktop is not available on this system") || !text.includes(`"${MCP_SPEC}"`)) {
        throw new Error(`the dialog reads: ${text}`);
      }
      await dialog.locator("button", { hasText: "OK" }).click();
    });

    await check("the ICS card tests a feed before keeping it and lists its upcoming events; the system calendar is not offered on Linux", async () => {
      await openTile("ics-calendar", '[data-panel="ics-calendar"]');
      const card = page.locator('[data-panel="ics-calendar"]');
      const feed = "https://calendar.example.com/team.ics";
      await card.locator('[data-field="ics-url"]').fill(feed);
      await card.locator('[data-field="ics-name"]').fill("Team feed");
      await card.locator('[data-action="ics-add"]').click();
      await card.locator(`[data-feed="${feed}"]`).waitFor({ timeout: 10_000 });
      await card.locator('[data-event="standup"]').waitFor({ timeout: 10_000 });
      const tested = await bridgeCalls("ics_calendar_test_url");
      const saved = await bridgeCalls("ics_calendar_save_entries");
      if (tested.length !== 1 || tested[0].url !== feed) throw new Error(`tested ${JSON.stringify(tested)}`);
      if (JSON.stringify(saved.at(-1)?.entries) !== JSON.stringify([{ name: "Team feed", url: feed, enabled: true }])) {
        throw new Error(`saved ${JSON.stringify(saved)}`);
      }
      if ((await card.getAttribute("data-connected")) !== "true") throw new Error("the card does not show the feed connected");
      await page.screenshot({ path: join(artifacts, "connections-ics.png") });
      if (await page.locator('[data-tile="apple-calendar"]').count()) {
        await page.locator('[data-tile="apple-calendar"]').click();
        await sleep(300);
        if (await page.locator('[data-panel="apple-calendar"]').count()) throw new Error("the system calendar card shows on Linux");
      }
    });

    await check("remote sync: a discovered host fills the target, a failed test shows the server's reason, sync now reports the last sync", async () => {
      await openTile("openclaw", '[data-panel="openclaw"]');
      const panel = page.locator('[data-panel="openclaw"]');
      await panel.locator("button", { hasText: "10.0.0.7" }).click();
      await panel.locator('[data-configured="true"], [data-target]').first().waitFor({ timeout: 10_000 });
      await panel.locator("button", { hasText: /test/i }).first().click();
      await panel.locator(".destructive", { hasText: "Permission denied (publickey)" }).waitFor({ timeout: 10_000 });
      const [tested] = await bridgeCalls("remote_sync_test");
      // The shape the application's sync commands decode: every field, the port and interval as numbers.
      const c = tested?.config ?? {};
      const shape = Object.keys(c).sort().join(",");
      if (shape !== "enabled,host,interval_minutes,key_path,port,remote_path,user" || c.host !== "10.0.0.7" || c.port !== 2222
        || c.user !== "ana" || c.key_path !== "~/.ssh/id_ed25519" || typeof c.interval_minutes !== "number" || typeof c.enabled !== "boolean") {
        throw new Error(`tested with ${JSON.stringify(tested)}`);
      }
      await panel.locator("button", { hasText: /sync now/i }).click();
      await panel.locator(".card-footer", { hasText: /last sync/i }).waitFor({ timeout: 10_000 });
      const [synced] = await bridgeCalls("remote_sync_now");
      if (synced?.dataDir !== "/tmp/glimmerbox-e2e-data") throw new Error(`synced ${JSON.stringify(synced)}`);
      await page.screenshot({ path: join(artifacts, "connections-remote-sync.png") });
    });

    await check("the pipes and connections pages raised no page error", async () => {
      if (errors.length) throw new Error(errors.join("; "));
    });
  } catch (e) {
    await check("the pipes and connections checks started", async () => { throw e; });
  } finally {
    for (const c of cleanups.reverse()) await c().catch(() => undefined);
  }
}
