// End-to-end check of the built pages (harness.mjs): a seeded day served by the engine harness,
// the pages in headless chromium. Exit 0 when every check passed, 1 on a failure, 77 when a
// tool is missing outside CI.
//
// Environment: GLIMMERBOX_GENERATE_DB, GLIMMERBOX_ENGINE_HARNESS (programs), GLIMMERBOX_UI_OUT
// (the built pages), GLIMMERBOX_CHROMIUM (default /usr/bin/chromium), GLIMMERBOX_E2E_ARTIFACTS
// (keeps the screenshots and the seeded day there; default a temporary folder, removed).
import { mkdtempSync, rmSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { bridgedContext, launchChromium, requireTools, seedDay, servePages, startEngine, waitForFrameImage } from "./harness.mjs";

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
  const context = await bridgedContext(browser, engine.port, {}, `${pages.base}/media`);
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
