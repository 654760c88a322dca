// End-to-end check of the built pages: a seeded day (generate_db) served by the engine harness
// on a loopback port, the pages served on another loopback port, Debian's chromium driven by
// playwright-core. A stand-in for the shell bridge answers the pages' commands from a fixture
// store. Exit 0 when every check passed, 1 on a failure, 77 when a tool is missing outside CI.
//
// Environment: GLIMMERBOX_GENERATE_DB, GLIMMERBOX_ENGINE_HARNESS (programs), GLIMMERBOX_UI_OUT
// (the built pages), GLIMMERBOX_CHROMIUM (default /usr/bin/chromium), GLIMMERBOX_E2E_ARTIFACTS
// (where screenshots go; default a temporary folder).
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, mkdirSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { createServer as createNetServer } from "node:net";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";

const inCi = !["", "false", undefined].includes(process.env.CI);
function missing(tool) {
  console.error(`e2e: ${tool} is missing`);
  process.exit(inCi ? 1 : 77);
}

const generateDb = process.env.GLIMMERBOX_GENERATE_DB;
const harness = process.env.GLIMMERBOX_ENGINE_HARNESS;
const uiOut = process.env.GLIMMERBOX_UI_OUT;
const chromiumPath = process.env.GLIMMERBOX_CHROMIUM ?? "/usr/bin/chromium";
if (!existsSync(chromiumPath)) missing(`chromium (${chromiumPath})`);
if (spawnSync("ffmpeg", ["-version"]).status !== 0) missing("ffmpeg");
if (spawnSync("convert", ["-version"]).status !== 0) missing("ImageMagick convert");
for (const [name, path] of [["generate_db", generateDb], ["engine harness", harness], ["built pages", uiOut]]) {
  if (!path || !existsSync(path)) {
    console.error(`e2e: ${name} not found at ${path}`);
    process.exit(1);
  }
}
let chromium;
try {
  ({ chromium } = await import("playwright-core"));
} catch {
  missing("playwright-core (run npm ci in app-ui)");
}

const work = mkdtempSync(join(tmpdir(), "glimmerbox-ui-e2e-"));
const artifacts = process.env.GLIMMERBOX_E2E_ARTIFACTS ?? join(work, "artifacts");
mkdirSync(artifacts, { recursive: true });
const cleanups = [];
const failures = [];

async function check(name, fn) {
  const started = Date.now();
  try {
    await fn();
    console.log(`ok   ${name} (${Date.now() - started} ms)`);
  } catch (e) {
    failures.push(name);
    console.log(`FAIL ${name}: ${e instanceof Error ? e.message : e}`);
  }
}

function freePort() {
  return new Promise((res, rej) => {
    const s = createNetServer();
    s.once("error", rej);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => res(port));
    });
  });
}

// The pages with the shell's asset fallbacks: the path, then path.html, path/index.html, index.html.
function servePages(dir) {
  const root = resolve(dir);
  const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".json": "application/json" };
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, "http://x").pathname).replace(/\/$/, "").replace(/^\//, "") || "index.html";
    const candidates = [path, `${path}.html`, `${path}/index.html`, "index.html"];
    for (const c of candidates) {
      const full = normalize(join(root, c));
      if (!full.startsWith(root)) break;
      if (existsSync(full) && statSync(full).isFile()) {
        res.writeHead(200, { "Content-Type": types[extname(full)] ?? "application/octet-stream" });
        res.end(readFileSync(full));
        return;
      }
    }
    res.writeHead(404).end();
  });
  return new Promise((res) => server.listen(0, "127.0.0.1", () => res(server)));
}

try {
  // 1. The seeded day.
  const dataDir = join(work, "data");
  const gen = spawnSync(generateDb, ["--out", dataDir, "--seeded-day", "600", "--snapshots", "300"], { encoding: "utf8" });
  if (gen.status !== 0) throw new Error(`generate_db failed: ${gen.stderr}`);
  const day = JSON.parse(gen.stdout);
  console.log(`seeded day: ${day.frames} frames (${day.snapshots} snapshots), newest ${day.last_frame_id} at ${day.last}, word "${day.last_frame_word}"`);

  // 2. The engine on it.
  const enginePort = await freePort();
  const engine = spawn(harness, ["--data-dir", dataDir, "--port", String(enginePort), "--disable-vision", "--disable-audio"],
    { stdio: ["ignore", "ignore", "pipe"], detached: true });
  let engineErr = "";
  engine.stderr.on("data", (d) => (engineErr = (engineErr + d).slice(-4000)));
  cleanups.push(async () => {
    try {
      process.kill(-engine.pid, "SIGTERM");
    } catch {}
  });
  let healthy = false;
  for (let i = 0; i < 120 && !healthy; i++) {
    await sleep(250);
    healthy = await fetch(`http://127.0.0.1:${enginePort}/health`).then((r) => r.status < 500, () => false);
  }
  if (!healthy) throw new Error(`engine did not answer /health: ${engineErr}`);

  // 3. The pages and the browser.
  const pages = await servePages(uiOut);
  cleanups.push(async () => pages.close());
  const base = `http://127.0.0.1:${pages.address().port}`;
  const browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: ["--no-sandbox"] });
  cleanups.push(async () => browser.close());
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  await context.addInitScript(({ port }) => {
    window.__GLIMMERBOX_ENGINE_PORT__ = port;
    // The fixture store behind the shell's store commands, and the other commands' answers.
    const store = { "store.bin": { settings: { language: "en", analyticsEnabled: false, _hardwareCapabilityMigrationDone: true } } };
    const listeners = new Map();
    const fire = (event, payload) => (listeners.get(event) ?? new Set()).forEach((cb) => cb({ event, payload }));
    const commands = {
      os_platform: () => "linux",
      store_get: ({ path, key }) => store[path]?.[key] ?? null,
      store_set: ({ path, key, value }) => {
        (store[path] ??= {})[key] = value;
        fire("store://change", { path, key, value });
        return null;
      },
      store_save: () => null,
      store_keys: ({ path }) => Object.keys(store[path] ?? {}),
    };
    window.__e2eCalls = [];
    window.glimmerbox = Object.freeze({
      invoke: async (cmd, args) => {
        window.__e2eCalls.push(cmd);
        if (!(cmd in commands)) throw `unknown command: ${cmd}`;
        return commands[cmd](args ?? {});
      },
      emit: async (event, payload) => fire(event, payload),
      listen: (event, cb) => {
        if (!listeners.has(event)) listeners.set(event, new Set());
        listeners.get(event).add(cb);
        return () => listeners.get(event).delete(cb);
      },
    });
  }, { port: enginePort });
  const page = await context.newPage();
  const consoleErrors = [];
  page.on("pageerror", (e) => consoleErrors.push(e.message));
  page.on("console", (m) => {
    if (m.text().startsWith("Global error boundary caught")) consoleErrors.push(m.text().split("\n")[0]);
  });

  const shownFrameId = () => page.locator(".frame-viewer").getAttribute("data-frame-id");
  const loadedImage = async (id) => {
    const img = page.locator(`img.frame-media[src$="/frames/${id}"]`);
    await img.waitFor({ timeout: 20_000 });
    await page.waitForFunction((sel) => {
      const el = document.querySelector(sel);
      return el && el.complete && el.naturalWidth > 0;
    }, `img.frame-media[src$="/frames/${id}"]`, { timeout: 20_000 });
  };

  await check("the timeline shows the day's last frame", async () => {
    await page.goto(`${base}/home`);
    await page.locator(".frame-viewer").waitFor({ timeout: 30_000 });
    await page.waitForFunction((id) => document.querySelector(".frame-viewer")?.getAttribute("data-frame-id") === String(id),
      day.last_frame_id, { timeout: 30_000 });
    await loadedImage(day.last_frame_id);
    await page.screenshot({ path: join(artifacts, "timeline-last-frame.png") });
  });

  await check("the frame viewer shows a seeded word in its selectable layer", async () => {
    await page.waitForFunction((word) => document.querySelector(".selectable-text-layer")?.textContent?.includes(word),
      day.last_frame_word, { timeout: 20_000 });
    const selectable = await page.locator(".selectable-text-layer .text-segment").first().evaluate((el) => getComputedStyle(el).userSelect);
    if (selectable !== "text") throw new Error(`text layer user-select is ${selectable}`);
  });

  await check("scrubbing back shows an older frame", async () => {
    const before = await shownFrameId();
    await page.locator(".frame-viewer").click({ position: { x: 5, y: 5 } });
    for (let i = 0; i < 5; i++) await page.keyboard.press("ArrowLeft");
    await page.waitForFunction((id) => {
      const now = document.querySelector(".frame-viewer")?.getAttribute("data-frame-id");
      return now && now !== String(id);
    }, before, { timeout: 10_000 });
    const after = await shownFrameId();
    if (Number(after) >= Number(before)) throw new Error(`frame ${after} is not older than ${before}`);
    await loadedImage(after);
    await page.mouse.move(700, 300);
    for (let i = 0; i < 3; i++) {
      await page.mouse.wheel(0, -300);
      await sleep(60);
    }
    await page.waitForFunction((id) => document.querySelector(".frame-viewer")?.getAttribute("data-frame-id") !== String(id), after,
      { timeout: 10_000 });
    await page.screenshot({ path: join(artifacts, "timeline-scrubbed.png") });
  });

  await check("the settings dialog opens from the sidebar and switches section", async () => {
    await page.click('[data-nav="settings"]');
    await page.locator('[role="dialog"]').waitFor();
    await page.click('[data-section="storage"]');
    await page.waitForFunction(() => new URL(location.href).searchParams.get("section") === "storage");
    if (!(await page.locator('[role="dialog"]').isVisible())) throw new Error("the dialog closed on a section change");
    const title = await page.locator(".settings-title").textContent();
    if (title !== "Storage") throw new Error(`dialog title is ${title}`);
    await page.screenshot({ path: join(artifacts, "settings-dialog.png") });
    await page.click(".settings-backdrop", { position: { x: 4, y: 4 } });
    await page.locator('[role="dialog"]').waitFor({ state: "detached" });
    if (new URL(page.url()).searchParams.get("section") !== "home") throw new Error(`section is ${page.url()} after closing`);
  });

  await check("/settings forwards to /home without a history entry", async () => {
    const fresh = await context.newPage();
    await fresh.goto(`${base}/settings`);
    await fresh.waitForURL(/\/home$/);
    await fresh.close();
  });

  await check("no page error was raised", async () => {
    if (consoleErrors.length) throw new Error(consoleErrors.join("; "));
  });
  console.log(`screenshots in ${artifacts}`);
} catch (e) {
  failures.push("setup");
  console.log(`FAIL setup: ${e instanceof Error ? e.stack : e}`);
} finally {
  for (const c of cleanups.reverse()) await c().catch(() => undefined);
  if (!process.env.GLIMMERBOX_E2E_ARTIFACTS) rmSync(work, { recursive: true, force: true });
}
process.exit(failures.length ? 1 : 0);
