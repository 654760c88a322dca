// End-to-end check of the built pages (harness.mjs): a seeded day served by the engine harness,
// the pages in headless chromium. Exit 0 when every check passed, 1 on a failure, 77 when a
// tool is missing outside CI.
//
// Environment: GLIMMERBOX_GENERATE_DB, GLIMMERBOX_ENGINE_HARNESS (programs), GLIMMERBOX_UI_OUT
// (the built pages), GLIMMERBOX_CHROMIUM (default /usr/bin/chromium), GLIMMERBOX_E2E_ARTIFACTS
// (keeps the screenshots and the seeded day there; default a temporary folder, removed).
import { mkdtempSync, rmSync, mkdirSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { bridgedContext, launchChromium, requireTools, seedDay, servePages, startEngine, waitForFrameImage } from "./harness.mjs";
import { smallWindowChecks } from "./small-windows.mjs";

const tools = await requireTools();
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

try {
  const dataDir = join(work, "data");
  const day = seedDay(tools.generateDb, dataDir, 600, 300);
  console.log(`seeded day: ${day.frames} frames (${day.snapshots} snapshots), newest ${day.last_frame_id} at ${day.last}, word "${day.last_frame_word}"`);
  const engine = await startEngine(tools.harness, dataDir);
  cleanups.push(engine.stop);
  const pages = await servePages(tools.uiOut, dataDir);
  cleanups.push(pages.stop);
  const base = pages.base;
  const browser = await launchChromium(tools.chromium);
  cleanups.push(async () => browser.close());
  const icons = await serveIcons();
  cleanups.push(icons.stop);
  const context = await bridgedContext(browser, engine.port, {}, `${pages.base}/media`,
    { settings: { faviconServiceUrl: icons.base }, companionPort: icons.port });
  const page = await context.newPage();
  const consoleErrors = [];
  page.on("pageerror", (e) => consoleErrors.push(e.message));
  page.on("console", (m) => {
    if (m.text().startsWith("Global error boundary caught")) consoleErrors.push(m.text().split("\n")[0]);
  });

  const shownFrameId = () => page.locator(".frame-viewer").getAttribute("data-frame-id");
  const loadedImage = (id) => waitForFrameImage(page, id);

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
    // The word's run lies over the picture, where the picture shows the word (the snapshots draw
    // each word inside its OCR box), and can be selected.
    const placed = await page.evaluate((word) => {
      const block = [...document.querySelectorAll(".selectable-text-layer .text-block")].find((b) => b.textContent.includes(word));
      const r = block.getBoundingClientRect();
      const p = document.querySelector("img.frame-media").getBoundingClientRect();
      return { inside: r.left >= p.left && r.right <= p.right && r.top >= p.top && r.bottom <= p.bottom && r.width > 0,
        block: [r.left, r.top, r.width, r.height].map(Math.round), picture: [p.left, p.top, p.width, p.height].map(Math.round) };
    }, day.last_frame_word);
    if (!placed.inside) throw new Error(`the word's run ${placed.block} lies outside the picture ${placed.picture}`);
    const selected = await page.evaluate((word) => {
      const block = [...document.querySelectorAll(".selectable-text-layer .text-block")].find((b) => b.textContent.includes(word));
      const range = document.createRange();
      range.selectNodeContents(block);
      getSelection().removeAllRanges();
      getSelection().addRange(range);
      return getSelection().toString();
    }, day.last_frame_word);
    if (!selected.includes(day.last_frame_word)) throw new Error(`the selection reads "${selected}"`);
    await page.evaluate(() => getSelection().removeAllRanges());
    // For the screenshot the layer's transparent text is drawn in red, over the picture's own.
    const style = await page.addStyleTag({ content: ".text-segment { color: rgba(220, 0, 0, 0.75) !important; }" });
    await page.screenshot({ path: join(artifacts, "frame-text-layer.png") });
    await style.evaluate((el) => el.remove());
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

  await check("a search hand-off enters review mode and the arrows walk the results", async () => {
    const ids = [day.last_frame_id - 2, day.last_frame_id - 6, day.last_frame_id - 11];
    const results = [];
    for (const id of ids) {
      const meta = await (await fetch(`http://127.0.0.1:${engine.port}/frames/${id}/metadata`)).json();
      results.push({ frame_id: id, timestamp: meta.timestamp, app_name: "", window_name: "", text: "", url: "" });
    }
    await page.evaluate((p) => window.glimmerbox.emit("search-navigate-to-timestamp", p), {
      timestamp: results[0].timestamp, frame_id: ids[0], search_terms: [day.last_frame_word],
      search_results_json: JSON.stringify(results), search_query: day.last_frame_word,
    });
    const pill = page.locator(".search-review-pill .review-position");
    await page.waitForFunction((id) => document.querySelector(".frame-viewer")?.getAttribute("data-frame-id") === String(id), ids[0],
      { timeout: 10_000 });
    if ((await pill.textContent()) !== "1 / 3") throw new Error(`review position ${await pill.textContent()}`);
    await page.locator(".frame-viewer").click({ position: { x: 5, y: 5 } });
    await page.keyboard.press("ArrowLeft");
    await page.waitForFunction((id) => document.querySelector(".frame-viewer")?.getAttribute("data-frame-id") === String(id), ids[1],
      { timeout: 10_000 });
    if ((await pill.textContent()) !== "2 / 3") throw new Error(`review position after ArrowLeft ${await pill.textContent()}`);
    await page.screenshot({ path: join(artifacts, "timeline-search-review.png") });
    await page.click('.search-review-pill button[title="Exit search review (Esc)"]');
    await page.locator(".search-review-pill").waitFor({ state: "detached" });
    // Out of review mode the arrows walk frames again.
    await page.locator(".frame-viewer").click({ position: { x: 5, y: 5 } });
    await page.keyboard.press("ArrowLeft");
    await page.waitForFunction((id) => {
      const now = document.querySelector(".frame-viewer")?.getAttribute("data-frame-id");
      return now && Number(now) < id;
    }, ids[1], { timeout: 10_000 });
  });

  await check("dragging across bars selects them, hovering shows the frame's time, a click goes to a frame", async () => {
    const bars = page.locator(".timeline-bar .bar");
    const current = Number(await page.locator(".timeline-bar .bar.current").getAttribute("data-index"));
    const a = page.locator(`.timeline-bar .bar[data-index="${current + 2}"]`);
    const b = page.locator(`.timeline-bar .bar[data-index="${current + 6}"]`);
    await a.hover();
    await page.locator(".bar-hover-card .hover-time").waitFor({ timeout: 5_000 });
    await page.mouse.down();
    await b.hover();
    await page.mouse.up();
    const selected = await page.locator('.timeline-bar .bar[data-selected="true"]').count();
    if (selected !== 5) throw new Error(`${selected} bars selected after dragging over 5`);
    await page.screenshot({ path: join(artifacts, "timeline-selection.png") });
    const target = await bars.nth(3).getAttribute("data-index");
    await bars.nth(3).click();
    await page.waitForFunction((i) => document.querySelector(".timeline-bar .bar.current")?.getAttribute("data-index") === i, target,
      { timeout: 5_000 });
    if (await page.locator('.timeline-bar .bar[data-selected="true"]').count()) throw new Error("a click kept the selection");
  });

  await check("the bar's filter groups choose and clear a filter, its icons come from their services once each", async () => {
    const groups = await page.locator(".bar-filters .filter-group").evaluateAll((els) => els.map((e) => e.getAttribute("data-group")));
    for (const g of ["refresh", "monitors", "apps", "domains", "zoom", "toggle"]) {
      if (!groups.includes(g)) throw new Error(`no ${g} group in ${groups}`);
    }
    // The pointer over a group opens its drawer; a dot chooses its app and the bars of other
    // apps fade.
    await page.hover('.filter-group[data-group="apps"] > .filter-button');
    await page.waitForFunction(() => document.querySelector('.filter-group[data-group="apps"] .filter-drawer')?.getBoundingClientRect().width > 40);
    const dot = page.locator('.filter-group[data-group="apps"] .dot').first();
    const app = await dot.getAttribute("data-value");
    await dot.click();
    await page.waitForFunction(() => document.querySelector('.filter-group[data-group="apps"]')?.classList.contains("ringed"));
    await page.screenshot({ path: join(artifacts, "timeline-bar-filter.png") });
    const looks = await page.locator(".timeline-bar .app-group").evaluateAll((els) => els.map((g) => ({
      app: g.getAttribute("data-app"),
      opacities: [...g.querySelectorAll(".bar")].map((b) => Number(b.style.opacity)),
    })));
    const faded = looks.filter((g) => g.app !== app && g.app !== "Unknown").flatMap((g) => g.opacities);
    const kept = looks.filter((g) => g.app === app).flatMap((g) => g.opacities);
    if (!faded.length || faded.some((o) => o !== 0.15)) throw new Error(`bars of other apps than ${app}: ${faded.slice(0, 12)}`);
    if (!kept.length || kept.some((o) => o === 0.15)) throw new Error(`bars of ${app}: ${kept.slice(0, 12)}`);
    const currentApp = await page.locator(".timeline-bar .bar.current").evaluate((b) => b.closest(".app-group")?.getAttribute("data-app"));
    if (currentApp !== app) throw new Error(`the frame on screen is of ${currentApp}, not ${app}`);
    await page.locator(`.filter-group[data-group="apps"] .dot[data-value="${app}"]`).click();
    await page.waitForFunction(() => !document.querySelector('.filter-group[data-group="apps"]')?.classList.contains("ringed"));
    if (await page.locator('.timeline-bar .bar[style*="opacity: 0.15"]').count()) throw new Error("bars still faded after clearing");

    // Zoom in shows the target at once; hiding the filters leaves refresh, zoom and the switch.
    await page.click('.filter-group[data-group="zoom"] > .filter-button');
    await page.waitForFunction(() => document.querySelector(".zoom-label")?.textContent === "150%");
    await page.click('.filter-group[data-group="toggle"] > .filter-button');
    const left = await page.locator(".bar-filters .filter-group").evaluateAll((els) => els.map((e) => e.getAttribute("data-group")));
    if (left.join() !== "refresh,zoom,toggle") throw new Error(`groups after hiding: ${left}`);
    await page.click('.filter-group[data-group="toggle"] > .filter-button');
    await page.hover('.filter-group[data-group="zoom"] > .filter-button');
    await page.click('.filter-group[data-group="zoom"] button[title="Zoom out"]');
    await page.waitForFunction(() => document.querySelector(".zoom-label")?.textContent === "100%");

    // Icons: the stand-in serves every app's icon but Slack's and one site's icon; a failed
    // site icon gives way to its browser's icon, a failed app icon leaves the letter.
    await page.waitForFunction(() => document.querySelectorAll(".icon-stack img").length > 0, null, { timeout: 10_000 });
    await page.mouse.move(10, 10);
    await page.screenshot({ path: join(artifacts, "timeline-bar-icons.png") });
    const drawn = await page.locator(".icon-stack img").evaluateAll((els) => els.map((e) => e.getAttribute("data-app") ?? `site:${e.getAttribute("data-domain")}`));
    if (drawn.includes("Slack")) throw new Error("the failed Slack icon was drawn");
    const sites = drawn.filter((d) => d.startsWith("site:"));
    if (sites.some((d) => d !== `site:${icons.servedDomain}`)) throw new Error(`site icons drawn that failed: ${sites}`);
    const stacked = await page.locator(".app-group").evaluateAll((els) => els.map((g) => ({
      app: g.getAttribute("data-app"), icons: [...g.querySelectorAll(".icon-stack img")].map((i) => i.className),
    })));
    const browserFallback = stacked.some((g) => ["Firefox", "Google Chrome"].includes(g.app) && g.icons.includes("app-icon"));
    const served = Object.entries(icons.requests);
    if (!browserFallback && !served.some(([u]) => u.startsWith("/faviconV2"))) throw new Error("no site icon was asked for");
    const repeated = served.filter(([, n]) => n > 1);
    if (repeated.length) throw new Error(`icons asked for more than once: ${repeated.map(([u, n]) => `${u} ×${n}`)}`);
  });

  // Drags from the bar `from` places older than the current one to `to` places older.
  const dragBars = async (from, to) => {
    // The strip glides to centre the current bar after each move; bars under the pointer must
    // hold still first.
    await page.waitForFunction(() => {
      const bar = document.querySelector(".timeline-bar .bar.current")?.getBoundingClientRect();
      const strip = document.querySelector(".timeline-bar .scrubber")?.getBoundingClientRect();
      return bar && strip && Math.abs(bar.left + bar.width / 2 - (strip.left + strip.width / 2)) < 12;
    }, null, { timeout: 10_000 });
    const current = Number(await page.locator(".timeline-bar .bar.current").getAttribute("data-index"));
    await page.locator(`.timeline-bar .bar[data-index="${current + from}"]`).hover();
    await page.mouse.down();
    await page.locator(`.timeline-bar .bar[data-index="${current + to}"]`).hover();
    await page.mouse.up();
    const ids = await page.locator('.timeline-bar .bar[data-selected="true"]').evaluateAll((els) => els.map((e) => e.dataset.index));
    return ids.length;
  };
  const bridgeLog = () => page.evaluate(() => window.__bridgeLog);

  await check("a selection opens its popover; Alt+L hands it to the chat; a quick tag tags its frames", async () => {
    const count = await dragBars(2, 5);
    await page.locator(".selection-popover").waitFor({ timeout: 5_000 });
    const card = await page.locator(".selection-popover").boundingBox();
    if (card.x < 0 || card.x + card.width > 1400) throw new Error(`the popover is cut by the window: ${JSON.stringify(card)}`);
    const span = await page.locator(".selection-span").textContent();
    if (!/→/.test(span ?? "")) throw new Error(`popover span reads ${span}`);
    await page.screenshot({ path: join(artifacts, "timeline-selection-popover.png") });
    await page.evaluate(() => (window.__bridgeLog.length = 0));
    await page.keyboard.press("Alt+l");
    // No chat window answers the ping here, so the payload follows after the 5 s wait.
    await page.waitForFunction(() => window.__bridgeLog.some((e) => e.event === "chat-prefill"), null, { timeout: 10_000 });
    const log = await bridgeLog();
    if (!log.some((e) => e.cmd === "show_window" && e.args.window === "Chat")) throw new Error("the chat window was not shown");
    const prefill = log.find((e) => e.event === "chat-prefill").payload;
    if (!prefill.context.startsWith("Time range: ") || !prefill.prompt.startsWith("Based on my activity from ") || prefill.source !== "timeline") {
      throw new Error(`prefill ${JSON.stringify(prefill)}`);
    }
    const frameIds = await page.locator('.timeline-bar .bar[data-selected="true"]').evaluateAll((els) => els.length);
    if (frameIds !== count) throw new Error("Alt+L changed the selection");
    await page.locator(".quick-tags button", { hasText: "deep work" }).click();
    await page.locator(".selection-popover").waitFor({ state: "detached", timeout: 10_000 });
    await page.locator(".toast", { hasText: `applied "deep work" to ${count} frames` }).waitFor({ timeout: 5_000 });
    const rows = await (await fetch(`http://127.0.0.1:${engine.port}/raw_sql`, { method: "POST", headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ query: "SELECT COUNT(*) AS n FROM vision_tags vt JOIN tags t ON t.id = vt.tag_id WHERE t.name = 'deep work' LIMIT 1" }) })).json();
    if (rows[0]?.n !== count) throw new Error(`${rows[0]?.n} frames carry the tag, ${count} were selected`);
  });

  await check("the transcript panel opens from the caption strip and lists the conversation", async () => {
    const hit = await (await fetch(`http://127.0.0.1:${engine.port}/search?content_type=audio&limit=1`)).json();
    const at = hit.data?.[0]?.content?.timestamp;
    if (!at) throw new Error(`no transcript in the seeded day: ${JSON.stringify(hit).slice(0, 200)}`);
    await page.evaluate((t) => window.glimmerbox.emit("navigate-to-timestamp", t), at);
    // The frame of the transcript's own time carries it (a frame carries only audio that began
    // before it), so the caption strip is open there however close together the frames lie.
    await page.locator(".subtitle-bar").waitFor({ timeout: 15_000 });
    await page.locator(".subtitle-bar").click();
    await page.locator(".audio-transcript-panel .bubble").first().waitFor({ timeout: 10_000 });
    await page.screenshot({ path: join(artifacts, "timeline-transcript-panel.png") });
    // The panel cannot be dragged out of the window.
    const header = page.locator(".transcript-header .transcript-title");
    const box = await header.boundingBox();
    await page.mouse.move(box.x + 5, box.y + 5);
    await page.mouse.down();
    await page.mouse.move(-400, -400, { steps: 4 });
    await page.mouse.up();
    const panel = await page.locator(".audio-transcript-panel").boundingBox();
    if (panel.x !== 0 || panel.y !== 0) throw new Error(`panel dragged to ${panel.x},${panel.y}`);
    await page.click('.audio-transcript-panel button[title="close"]');
    await page.locator(".audio-transcript-panel").waitFor({ state: "detached" });
  });

  await check("the full-page timeline closes once the pointer leaves its monitor", async () => {
    const full = await context.newPage();
    await full.goto(`${base}/`);
    await full.locator(".timeline-view").waitFor({ timeout: 30_000 });
    await sleep(1200);
    if ((await full.evaluate(() => window.__bridgeLog)).some((e) => e.cmd === "close_window")) throw new Error("closed while the pointer was inside");
    await full.evaluate(() => (window.__testPointer = { x: window.innerWidth + 20, y: 10 }));
    await full.waitForFunction(() => window.__bridgeLog.some((e) => e.cmd === "close_window" && e.args.window === "Main"), null, { timeout: 5_000 });
    await full.close();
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

  await smallWindowChecks({ check, context, base, artifacts, enginePort: engine.port });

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

// Stand-in for the companion server's app icons and the public site-icon service: a PNG for
// every app but Slack and for one site, 404 otherwise, each answer cacheable as the real
// services' are. Counts requests per address.
function serveIcons() {
  const png = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==", "base64");
  const servedDomain = "github.com";
  const requests = {};
  const server = createServer((req, res) => {
    const url = new URL(req.url, "http://x");
    requests[req.url] = (requests[req.url] ?? 0) + 1;
    const ok = url.pathname === "/app-icon" ? url.searchParams.get("name") !== "Slack"
      : url.pathname === "/faviconV2" && url.searchParams.get("url") === `http://${servedDomain}`;
    // App icons are fetched in CORS mode: like the companion server, name the asking page.
    const cors = req.headers.origin ? { "Access-Control-Allow-Origin": req.headers.origin, Vary: "Origin" } : {};
    if (!ok) return res.writeHead(404, cors).end();
    res.writeHead(200, { "Content-Type": "image/png", "Cache-Control": "max-age=300", ...cors }).end(png);
  });
  return new Promise((res) => server.listen(0, "127.0.0.1", () => res({
    port: server.address().port, base: `http://127.0.0.1:${server.address().port}`, servedDomain, requests,
    stop: async () => server.close(),
  })));
}
