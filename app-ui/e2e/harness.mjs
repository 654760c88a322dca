// Shared by the end-to-end check and the timeline benchmark: the seeded day, the engine harness
// on it, the built pages on a loopback server with the shell's asset fallbacks, and chromium
// with a stand-in for the shell bridge that answers commands from a fixture store.
import { spawn, spawnSync } from "node:child_process";
import { existsSync, readFileSync, statSync } from "node:fs";
import { createServer } from "node:http";
import { createServer as createNetServer } from "node:net";
import { extname, join, normalize, resolve } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { answerDeparture, loadContract } from "../scripts/command-contract.mjs";

// The shell's answers as its contract gives them: the stand-in bridge answers nothing else.
const contract = loadContract();

const inCi = !["", "false", undefined].includes(process.env.CI);

// A missing tool fails under CI and skips (exit 77) elsewhere.
export function missing(tool) {
  console.error(`${tool} is missing`);
  process.exit(inCi ? 1 : 77);
}

export const chromiumPath = process.env.GLIMMERBOX_CHROMIUM ?? "/usr/bin/chromium";

// Checks the tools and the programs named in the environment; returns their paths.
export async function requireTools() {
  if (!existsSync(chromiumPath)) missing(`chromium (${chromiumPath})`);
  if (spawnSync("ffmpeg", ["-version"]).status !== 0) missing("ffmpeg");
  if (spawnSync("convert", ["-version"]).status !== 0) missing("ImageMagick convert");
  const paths = {
    generateDb: process.env.GLIMMERBOX_GENERATE_DB,
    harness: process.env.GLIMMERBOX_ENGINE_HARNESS,
    uiOut: process.env.GLIMMERBOX_UI_OUT,
  };
  for (const [name, path] of Object.entries(paths)) {
    if (!path || !existsSync(path)) {
      console.error(`${name} not found at ${path}`);
      process.exit(1);
    }
  }
  try {
    paths.chromium = (await import("playwright-core")).chromium;
  } catch {
    missing("playwright-core (run npm ci in app-ui)");
  }
  return paths;
}

export function seedDay(generateDb, dataDir, frames, snapshots) {
  const gen = spawnSync(generateDb, ["--out", dataDir, "--seeded-day", String(frames), "--snapshots", String(snapshots)],
    { encoding: "utf8", maxBuffer: 1 << 24 });
  if (gen.status !== 0) throw new Error(`generate_db failed: ${gen.stderr}`);
  return JSON.parse(gen.stdout);
}

export function freePort() {
  return new Promise((res, rej) => {
    const s = createNetServer();
    s.once("error", rej);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => res(port));
    });
  });
}

// Starts the engine on the data folder and waits for /health; resolves to {port, stop}. `extra`
// may add arguments and environment variables (a null value unsets one), and with `vision`
// leaves screen recording on.
const CLOSED_REGISTRY = "http://127.0.0.1:9";

export async function startEngine(harness, dataDir, extra = {}) {
  const port = await freePort();
  // The coding agent's install asks a closed loopback registry unless a check names another:
  // the pages' checks never reach a public registry.
  const env = { ...process.env, NPM_CONFIG_REGISTRY: CLOSED_REGISTRY, BUN_CONFIG_REGISTRY: CLOSED_REGISTRY, ...(extra.env ?? {}) };
  for (const [name, value] of Object.entries(env)) if (value === null) delete env[name];
  const engine = spawn(harness, ["--data-dir", dataDir, "--port", String(port), ...(extra.vision ? [] : ["--disable-vision"]),
    "--disable-audio", ...(extra.args ?? [])], { stdio: ["ignore", "ignore", "pipe"], detached: true, env });
  let err = "";
  engine.stderr.on("data", (d) => (err = (err + d).slice(-4000)));
  const stop = async () => {
    try {
      process.kill(-engine.pid, "SIGTERM");
    } catch {}
  };
  for (let i = 0; i < 120; i++) {
    await sleep(250);
    if (await fetch(`http://127.0.0.1:${port}/health`).then((r) => r.status < 500, () => false)) return { port, stop };
  }
  await stop();
  throw new Error(`engine did not answer /health: ${err}`);
}

// The engine harness on `dataDir` (with `engineExtra` as for startEngine), the pages served
// beside it and chromium; each one's stop is pushed onto `cleanups`, to be run last first.
export async function startStack(tools, dataDir, cleanups, engineExtra = {}) {
  const engine = await startEngine(tools.harness, dataDir, engineExtra);
  cleanups.push(engine.stop);
  const pages = await servePages(tools.uiOut, dataDir);
  cleanups.push(pages.stop);
  const browser = await launchChromium(tools.chromium);
  cleanups.push(async () => browser.close());
  return { engine, pages, browser };
}

// The pages with the shell's asset fallbacks: the path, then path.html, path/index.html, index.html.
// With `mediaRoot`, also the shell's media scheme: /media/<absolute path> serves a file inside it.
export function servePages(dir, mediaRoot = null) {
  const root = resolve(dir);
  const media = mediaRoot ? resolve(mediaRoot) : null;
  const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".json": "application/json",
    ".jpg": "image/jpeg", ".jpeg": "image/jpeg", ".png": "image/png", ".mp4": "video/mp4" };
  const server = createServer((req, res) => {
    const asked = decodeURIComponent(new URL(req.url, "http://x").pathname);
    if (media && asked.startsWith("/media/")) {
      const file = normalize(asked.slice("/media".length));
      if (file.startsWith(media + "/") && existsSync(file) && statSync(file).isFile()) {
        res.writeHead(200, { "Content-Type": types[extname(file)] ?? "application/octet-stream" });
        res.end(readFileSync(file));
      } else {
        res.writeHead(404).end();
      }
      return;
    }
    const path = asked.replace(/\/$/, "").replace(/^\//, "") || "index.html";
    for (const c of [path, `${path}.html`, `${path}/index.html`, "index.html"]) {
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
  return new Promise((res) => server.listen(0, "127.0.0.1", () => res({
    base: `http://127.0.0.1:${server.address().port}`,
    stop: async () => server.close(),
  })));
}

// A browser context whose pages reach the engine on `enginePort` and the shell through a
// stand-in bridge over a fixture store; with `mediaBase` (servePages' base + "/media") the
// pages read media files there instead of through the shell's scheme. `shell.settings` adds
// to the stored settings; `shell.companionPort` is where the companion server's stand-in runs;
// `shell.answers` gives further commands a fixed answer (a value; a record whose only key is
// `error` rejects with it: an answer with an `error` field among others, pi_check's, is a value).
// Site icons point at a closed loopback port unless the settings say otherwise, so that no page
// reaches outside the machine.
// Every answer the stand-in gives is checked against the shell's contract: one of another shape
// fails the call (and the check) instead of feeding the page what the shell never answers.
export async function bridgedContext(browser, enginePort, options = {}, mediaBase = null, shell = {}) {
  for (const [cmd, answer] of Object.entries(shell.answers ?? {})) {
    if (answer && typeof answer === "object" && Object.keys(answer).join() === "error") continue;
    const miss = answerDeparture(contract, cmd, answer);
    if (miss) throw new Error(`a stand-in answer departs from the shell's contract: ${miss}`);
  }
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 }, ...options });
  await context.exposeFunction("__glimmerboxContractDeparture", (cmd, value) => {
    const miss = answerDeparture(contract, cmd, value);
    if (miss) console.error(`stand-in bridge: ${miss}`);
    return miss;
  });
  await context.addInitScript(({ port, media, settings, companionPort, answers }) => {
    window.__GLIMMERBOX_ENGINE_PORT__ = port;
    if (media) window.__GLIMMERBOX_MEDIA_BASE__ = media;
    if (companionPort) window.__GLIMMERBOX_COMPANION_PORT__ = companionPort;
    const store = { "store.bin": { settings: { language: "en", analyticsEnabled: false, _hardwareCapabilityMigrationDone: true,
      faviconServiceUrl: "http://127.0.0.1:9", ...settings } } };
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
      show_window: () => null,
      close_window: () => null,
      resize_search_window: () => null,
      search_navigate_to_timeline: () => null,
      copy_text_to_clipboard: () => null,
      "plugin:opener|open_url": () => null,
      stop_glimmerbox: () => null,
      spawn_glimmerbox: () => null,
      // The window fills one monitor at the desktop's origin; a test moves the pointer by
      // setting window.__testPointer.
      "plugin:window|current_monitor": () => ({ name: "test", position: { x: 0, y: 0 },
        size: { width: window.innerWidth, height: window.innerHeight }, scaleFactor: 1 }),
      "plugin:window|cursor_position": () => window.__testPointer ?? { x: 10, y: 10 },
    };
    for (const [cmd, answer] of Object.entries(answers)) {
      commands[cmd] = () => (answer && typeof answer === "object" && Object.keys(answer).join() === "error" ? Promise.reject(answer.error) : answer);
    }
    // Every command call and emitted event, oldest first, for the tests to inspect.
    window.__bridgeLog = [];
    window.glimmerbox = Object.freeze({
      invoke: async (cmd, args) => {
        window.__bridgeLog.push({ cmd, args: args ?? {} });
        if (!(cmd in commands)) throw `unknown command: ${cmd}`;
        const value = (await commands[cmd](args ?? {})) ?? null;
        const miss = await window.__glimmerboxContractDeparture(cmd, value);
        if (miss) throw new Error(miss);
        return value;
      },
      emit: async (event, payload) => {
        window.__bridgeLog.push({ event, payload });
        fire(event, payload);
      },
      listen: (event, cb) => {
        if (!listeners.has(event)) listeners.set(event, new Set());
        listeners.get(event).add(cb);
        return () => listeners.get(event).delete(cb);
      },
    });
  }, { port: enginePort, media: mediaBase, settings: shell.settings ?? {}, companionPort: shell.companionPort ?? null,
    answers: shell.answers ?? {} });
  return context;
}

export function launchChromium(chromium) {
  return chromium.launch({ executablePath: chromiumPath, headless: true, args: ["--no-sandbox"] });
}

// Resolves once the picture of frame `id` (a snapshot or the engine's rendering) has loaded in
// the frame viewer, to the page's clock (performance.now()) at the animation frame that first saw
// it, so that the round trip back to this process is not counted.
export async function waitForFrameImage(page, id, timeout = 20_000) {
  const sel = `img.frame-media[data-frame-id="${id}"]`;
  const seen = await page.waitForFunction((s) => {
    const el = document.querySelector(s);
    return el && el.complete && el.naturalWidth > 0 && performance.now();
  }, sel, { timeout, polling: "raf" });
  return seen.jsonValue();
}

// Resolves once the page's timeline has written its frame cache (2 s after the day stopped
// streaming in, several seconds for a day of 20,000 frames): a "warm" load is one that finds
// it. The page must have opened the timeline once, so that the database exists.
export async function waitForFrameCache(page, timeout = 120_000) {
  const hasCache = () => new Promise((res) => {
    const open = indexedDB.open("glimmerbox");
    open.onerror = () => res(false);
    open.onsuccess = () => {
      const db = open.result;
      if (!db.objectStoreNames.contains("timeline_cache")) {
        db.close();
        return res(false);
      }
      const get = db.transaction("timeline_cache").objectStore("timeline_cache").get("cached_frames");
      get.onsuccess = () => {
        db.close();
        res(Array.isArray(get.result) && get.result.length > 0);
      };
      get.onerror = () => {
        db.close();
        res(false);
      };
    };
  });
  for (const until = Date.now() + timeout; Date.now() < until; await sleep(500)) {
    if (await page.evaluate(hasCache)) return;
  }
  throw new Error("the timeline did not write its frame cache");
}
