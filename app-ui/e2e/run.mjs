// End-to-end check of the built pages (harness.mjs): a seeded day served by the engine harness,
// the pages in headless chromium. Exit 0 when every check passed, 1 on a failure, 77 when a
// tool is missing outside CI.
//
// Environment: GLIMMERBOX_GENERATE_DB, GLIMMERBOX_ENGINE_HARNESS, GLIMMERBOX_WAYLAND_SESSION
// (programs; without the last, the Wayland session's checks skip, and fail under CI), GLIMMERBOX_UI_OUT
// (the built pages), GLIMMERBOX_CHROMIUM (default /usr/bin/chromium), GLIMMERBOX_E2E_ARTIFACTS
// (keeps the screenshots and the seeded day there; default a temporary folder, removed).
import { mkdtempSync, rmSync, mkdirSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { pipesConnectionsChecks } from "./pipes-connections.mjs";
import { settingsSectionChecks } from "./settings-sections.mjs";
import { waylandRecordingChecks } from "./wayland-recording.mjs";
import { bridgedContext, freePort, launchChromium, requireTools, seedDay, servePages, startEngine, waitForFrameImage } from "./harness.mjs";
import { smallWindowChecks } from "./small-windows.mjs";
import { helpSectionChecks } from "./help-section.mjs";
import { presetSelectorChecks } from "./preset-selector.mjs";
import { chatQuestionChecks } from "./chat-question.mjs";
import { timelineSessionChecks } from "./timeline-session.mjs";

const tools = await requireTools();
const work = mkdtempSync(join(tmpdir(), "glimmerbox-ui-e2e-"));
const artifacts = process.env.GLIMMERBOX_E2E_ARTIFACTS ?? join(work, "artifacts");
mkdirSync(artifacts, { recursive: true });
const cleanups = [];
const failures = [];

// Each line tells how long its check took and when it ended (seconds since the start): the
// gaps between checks are the setup's and the waits' share of the suite's time.
const began = Date.now();
const at = () => `${((Date.now() - began) / 1000).toFixed(1)} s`;

async function check(name, fn) {
  const started = Date.now();
  try {
    await fn();
    console.log(`ok   ${name} (${Date.now() - started} ms, at ${at()})`);
  } catch (e) {
    failures.push(name);
    console.log(`FAIL ${name}: ${e instanceof Error ? e.message : e} (at ${at()})`);
  }
}

try {
  const dataDir = join(work, "data");
  const day = seedDay(tools.generateDb, dataDir, 600, 300);
  console.log(`seeded day at ${at()}: ${day.frames} frames (${day.snapshots} snapshots), newest ${day.last_frame_id} at ${day.last}, word "${day.last_frame_word}"`);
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
    await page.goto(`${base}/home?section=timeline`);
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
    // Read once the viewer has caught up with the last press: a frame it passed on the way may
    // never have its picture drawn (a newer one was asked for while it loaded).
    await page.waitForFunction((id) => {
      const viewer = document.querySelector(".frame-viewer");
      const now = viewer?.getAttribute("data-frame-id");
      return now && now !== String(id) && now === viewer.getAttribute("data-wanted-frame-id");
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

  await check("the wheel shows frames while it scrolls, then the frame it stopped on", async () => {
    await page.mouse.move(700, 300);
    await page.evaluate(() => {
      window.__wheelLoaded = new Set();
      document.addEventListener("load", (e) => {
        const t = e.target;
        if (t instanceof HTMLImageElement && t.classList.contains("frame-media")) window.__wheelLoaded.add(t.src);
      }, true);
    });
    // 60 events a second for 1.5 s, on a schedule, as a mouse wheel sends them (not each awaited:
    // the browser answers an event once the page handled it, which would slow the wheel down).
    const t0 = Date.now();
    const sent = [];
    for (let k = 0; k < 90; k++) {
      const wait = t0 + (k * 1000) / 60 - Date.now();
      if (wait > 0) await sleep(wait);
      sent.push(page.mouse.wheel(0, -60));
    }
    const during = await page.evaluate(() => window.__wheelLoaded.size);
    await Promise.all(sent);
    if (during < 3) throw new Error(`${during} pictures loaded while the wheel scrolled for 1.5 s`);
    // The picture drawn is the frame the timeline arrived at.
    await page.waitForFunction(() => {
      const wanted = document.querySelector(".frame-viewer")?.getAttribute("data-wanted-frame-id");
      const img = document.querySelector(`img.frame-media[data-frame-id="${wanted}"]`);
      return img && img.complete && img.naturalWidth > 0;
    }, null, { timeout: 10_000, polling: "raf" });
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

  // The checks that search nothing in the seeded day run here, while the pages' search range
  // has not yet passed the day's newest frame: the wait for it below then has little left.
  await smallWindowChecks({ check, context, base, artifacts, enginePort: engine.port });
  await helpSectionChecks({ check, browser, base, enginePort: engine.port, artifacts });
  await settingsSectionChecks({ browser, check, base, enginePort: engine.port, artifacts });
  await waylandRecordingChecks({ browser, check, base, harness: tools.harness, work, artifacts });
  await presetSelectorChecks({ browser, check, base, enginePort: engine.port, artifacts });
  await chatQuestionChecks({ browser, check, base, enginePort: engine.port, artifacts });
  await timelineSessionChecks({ browser, check, base, enginePort: engine.port });
  await pipesConnectionsChecks({ browser, check, base, harness: tools.harness, work, artifacts });

  // A word of an older frame (the newest minute is not searched yet) and the keyword search's
  // own answer for it, which the panel must show in the same order.
  const engineGet = async (path) => (await fetch(`http://127.0.0.1:${engine.port}${path}`)).json();
  const sql = async (query) => (await fetch(`http://127.0.0.1:${engine.port}/raw_sql`, { method: "POST",
    headers: { "Content-Type": "application/json" }, body: JSON.stringify({ query }) })).json();
  // The pages search up to a minute ago at whole minutes, so a frame of the last minute or two
  // is in one search's range and not in another's taken moments later. Once that end has passed
  // the day's newest frame, every search below covers the whole day (nothing else is recorded).
  const coveredAt = Math.ceil(Date.parse(day.last) / 60_000) * 60_000 + 60_000;
  if (Date.now() < coveredAt) {
    const wait = coveredAt - Date.now() + 500;
    console.log(`waiting ${wait} ms for the search range to cover the day`);
    await sleep(wait);
  }
  const older = day.last_frame_id - 3;
  const [{ full_text: olderText }] = await sql(`SELECT full_text FROM frames_fts WHERE id = ${older} LIMIT 1`);
  const word = olderText.split(/\s+/).filter((w) => /^[a-z]{6,}$/i.test(w)).sort((a, b) => b.length - a.length)[0];
  const expected = await engineGet(`/search/keyword?query=${encodeURIComponent(word)}&limit=24&offset=0&fuzzy_match=true&group=false` +
    `&end_time=${encodeURIComponent(new Date(Date.now() - 60_000).toISOString())}`);
  console.log(`search word "${word}" from frame ${older}: ${expected.length} matches`);

  await check("every page route shows its own page or the fallback page", async () => {
    // An empty notification panel draws nothing: for it, neither the fallback nor the timeline.
    const routes = [["/", ".timeline-page"], ["/home", ".home-frame"], ["/search", ".search-panel"], ["/chat", ".chat-header"],
      ["/onboarding", ".onb-frame, .onb-loading"], ["/notification-panel", null], ["/permission-recovery", ".rec-frame"],
      ["/shortcut-reminder", ".sr-page"], ["/404", "h2"], ["/does-not-exist", ".timeline-page"]];
    const wrong = [];
    for (const [route, sel] of routes) {
      const p = await context.newPage();
      await p.goto(`${base}${route}`);
      if (sel) await p.locator(sel).first().waitFor({ timeout: 15_000 }).catch(() => wrong.push(`${route}: no ${sel}`));
      if (["/chat", "/onboarding", "/notification-panel", "/permission-recovery", "/shortcut-reminder"].includes(route)) {
        if (!sel) await p.waitForTimeout(1500);
        const text = await p.locator("body").innerText();
        if (text.includes("Could not find requested resource")) wrong.push(`${route} shows the fallback page`);
        if (await p.locator(".timeline-view").count()) wrong.push(`${route} shows the timeline`);
      }
      if (route === "/") {
        await p.locator(".frame-viewer").waitFor({ timeout: 15_000 }).catch(() => wrong.push("/: no frame viewer"));
        await p.screenshot({ path: join(artifacts, "timeline-page.png") });
      }
      if (route === "/404") await p.screenshot({ path: join(artifacts, "fallback-page.png") });
      if (sel === "h2") {
        const text = await p.locator("body").innerText();
        if (!text.includes("Not Found") || !text.includes("Could not find requested resource")) wrong.push(`${route}: ${text.slice(0, 80)}`);
        if (await p.locator(".timeline-view").count()) wrong.push(`${route} shows the timeline`);
      }
      await p.close();
    }
    if (wrong.length) throw new Error(wrong.join("; "));
  });

  await check("the home window opening on a section shows it without its placeholder: the code loads before the section renders", async () => {
    const wrong = [];
    for (const [section, sel] of [["timeline", ".frame-viewer"], ["home", ".chat-header"]]) {
      const p = await context.newPage();
      // Every placeholder the content area is given, from the page's first script on.
      await p.addInitScript(() => {
        window.__placeholders = 0;
        new MutationObserver((records) => {
          for (const r of records) {
            for (const n of r.addedNodes) if (n.nodeType === 1 && (n.matches(".section-placeholder") || n.querySelector(".section-placeholder"))) window.__placeholders++;
          }
        }).observe(document, { subtree: true, childList: true });
      });
      await p.goto(`${base}/home?section=${section}`);
      await p.locator(sel).first().waitFor({ timeout: 20_000 });
      const placeholders = await p.evaluate(() => window.__placeholders);
      if (placeholders > 0) wrong.push(`${section}: ${placeholders} placeholders before the section`);
      await p.close();
    }
    if (wrong.length) throw new Error(wrong.join("; "));
  });

  // The search window's page at the window's own width, with the requests it makes.
  const searchWindow = async (viewport = { width: 680, height: 580 }) => {
    const p = await context.newPage();
    await p.setViewportSize(viewport);
    const keyword = [];
    p.on("request", (r) => r.url().includes("/search/keyword") && keyword.push(new URL(r.url()).searchParams.get("query")));
    await p.goto(`${base}/search`);
    await p.locator(".search-input").waitFor();
    return { p, keyword, log: () => p.evaluate(() => window.__bridgeLog) };
  };

  await check("the search window finds a word, draws its cards with highlights, sizes itself and hands the result on", async () => {
    const { p, log } = await searchWindow();
    await p.waitForFunction(() => window.__bridgeLog.some((e) => e.cmd === "resize_search_window"));
    const first = (await log()).find((e) => e.cmd === "resize_search_window").args;
    if (first.width !== 680 || first.height < 80 || first.height >= 580) throw new Error(`first size ${JSON.stringify(first)}`);
    // Before a word is typed the window is as high as the input and the lines under it (the
    // suggestion chips, once the day's words are in).
    await p.locator(".search-suggestions .chip").first().waitFor({ timeout: 10_000 }).catch(() => undefined);
    await p.waitForFunction(() => {
      const asked = window.__bridgeLog.filter((e) => e.cmd === "resize_search_window").at(-1)?.args.height ?? 0;
      const chips = document.querySelector(".search-suggestions").getBoundingClientRect();
      return asked >= Math.ceil(chips.bottom) && asked < 580;
    }, null, { timeout: 5_000 });
    await p.locator(".search-input").fill(word);
    await p.locator(".result-card").first().waitFor({ timeout: 15_000 });
    const shown = await p.locator(".result-grid .result-card").evaluateAll((els) => els.map((e) => Number(e.dataset.frameId)));
    const want = expected.map((m) => m.frame_id);
    if (shown.join() !== want.join()) throw new Error(`cards ${shown} but the engine answers ${want}`);
    if (!(await log()).some((e) => e.cmd === "resize_search_window" && e.args.height === 580)) throw new Error("never grew to 580");
    await p.waitForFunction(() => [...document.querySelectorAll(".thumb img")].some((i) => i.complete && i.naturalWidth > 0),
      null, { timeout: 15_000 });
    await p.locator(".thumb-highlight").first().waitFor({ timeout: 15_000 });
    await p.screenshot({ path: join(artifacts, "search-window.png") });
    await p.evaluate(() => (window.__bridgeLog.length = 0));
    await p.keyboard.press("Enter");
    await p.waitForFunction(() => window.__bridgeLog.some((e) => e.cmd === "close_window"), null, { timeout: 5_000 });
    const calls = await log();
    const nav = calls.find((e) => e.cmd === "search_navigate_to_timeline")?.args;
    if (!nav || nav.frameId !== want[0] || nav.timestamp !== expected[0].timestamp || nav.searchQuery !== word ||
      JSON.stringify(nav.searchTerms) !== JSON.stringify([word]) || JSON.parse(nav.searchResultsJson).length !== want.length) {
      throw new Error(`hand-off ${JSON.stringify(nav)?.slice(0, 300)}`);
    }
    const close = calls.find((e) => e.cmd === "close_window").args.window;
    if (JSON.stringify(close) !== JSON.stringify({ Search: { query: null } })) throw new Error(`closed ${JSON.stringify(close)}`);
    if (calls.indexOf(calls.find((e) => e.cmd === "close_window")) < calls.indexOf(calls.find((e) => e.cmd === "search_navigate_to_timeline"))) {
      throw new Error("the window closed before the hand-off was sent");
    }
    await p.close();
  });

  // A chip's count is what choosing it shows, and "all" counts the cards there are (the chips
  // once counted every match in the database: "all (6)" beside "XTerm (12)").
  await check("the search window's app and site chips count the cards choosing them shows", async () => {
    const { p } = await searchWindow();
    await p.locator(".search-input").fill("the");
    const appChips = p.locator('.chip-row[data-row="apps"] .chip');
    await appChips.nth(2).waitFor({ timeout: 15_000 });
    await sleep(1000);
    const cards = () => p.locator(".result-grid .result-card").count();
    const label = async (chip) => (await chip.textContent()).trim();
    const total = await cards();
    if ((await label(appChips.first())) !== `all (${total})`) throw new Error(`"${await label(appChips.first())}" beside ${total} cards`);
    const wrong = [];
    for (const row of ["apps", "sites"]) {
      const chips = p.locator(`.chip-row[data-row="${row}"] .chip[data-value]`);
      for (let i = 0; i < await chips.count(); i++) {
        const chip = chips.nth(i);
        const said = Number(/\((\d+)\)$/.exec(await label(chip))?.[1]);
        await chip.click();
        await sleep(200);
        const shown = await cards();
        if (shown !== said) wrong.push(`${row} "${await label(chip)}" shows ${shown}`);
        await chip.click();
        await sleep(200);
      }
    }
    if (wrong.length) throw new Error(wrong.join("; "));
    await p.screenshot({ path: join(artifacts, "search-window-chips.png") });
    await p.close();
  });

  await check("scrolling to the end loads the next pages until there are no more", async () => {
    const { p, keyword } = await searchWindow();
    await p.locator(".search-input").fill(word);
    await p.locator(".result-card").first().waitFor({ timeout: 15_000 });
    const total = (await sql(`SELECT COUNT(*) AS n FROM frames_fts WHERE frames_fts MATCH '"${word}"' LIMIT 1`))[0].n;
    for (let i = 0; i < 20 && (await p.locator(".more-line .muted", { hasText: "scroll for more" }).count()); i++) {
      const before = await p.locator(".result-grid .result-card").count();
      await p.locator(".search-results").evaluate((el) => el.scrollTo(0, el.scrollHeight));
      // Grown, or at the end: neither "scroll for more" nor the spinner of a page on its way.
      await p.waitForFunction((n) => document.querySelectorAll(".result-grid .result-card").length > n ||
        !document.querySelector(".more-line .muted, .more-line .spinner"), before, { timeout: 20_000 }).catch(() => undefined);
      await sleep(300);
    }
    const cards = await p.locator(".result-grid .result-card").count();
    if (await p.locator(".more-line .muted").count()) throw new Error(`still "scroll for more" after ${cards} cards`);
    if (total > 24 && cards <= 24) throw new Error(`${cards} cards of ${total} matching frames`);
    const offsets = keyword.length;
    if (offsets < 2) throw new Error(`only ${offsets} keyword requests`);
    await p.close();
  });

  await check("ask AI hands the selected result to the chat, then the window closes", async () => {
    const { p, log } = await searchWindow();
    await p.locator(".search-input").fill(word);
    await p.locator(".result-card").first().waitFor({ timeout: 15_000 });
    await p.keyboard.press("Control+Enter");
    // No chat window answers the ping here, so the payload follows after the 5 s wait.
    await p.waitForFunction(() => window.__bridgeLog.some((e) => e.cmd === "close_window"), null, { timeout: 15_000 });
    const calls = await log();
    const prefill = calls.find((e) => e.event === "chat-prefill")?.payload;
    if (!prefill || !prefill.context.startsWith("Context from search result:\n") || prefill.frameId !== expected[0].frame_id ||
      !prefill.context.includes(`\n\nText:\n${expected[0].text}`)) throw new Error(`prefill ${JSON.stringify(prefill)?.slice(0, 200)}`);
    if (calls.findIndex((e) => e.event === "chat-prefill") > calls.findIndex((e) => e.cmd === "close_window")) {
      throw new Error("the window closed before the hand-off");
    }
    await p.close();
  });

  await check("@ lists a named speaker, whose transcripts open in the person view; Escape goes back", async () => {
    const [{ audio_chunk_id: chunk }] = await sql("SELECT audio_chunk_id FROM audio_transcriptions ORDER BY id LIMIT 1");
    const named = await fetch(`http://127.0.0.1:${engine.port}/speakers/reassign`, { method: "POST", headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ audio_chunk_id: chunk, new_speaker_name: "Ana Tester", propagate_similar: false }) });
    if (!named.ok) throw new Error(`naming a speaker: ${named.status} ${await named.text()}`);
    const { p, log } = await searchWindow();
    await p.locator(".search-input").fill("@ana");
    await p.locator(".person-chip", { hasText: "Ana Tester" }).click({ timeout: 10_000 });
    await p.locator(".transcript-card").first().waitFor({ timeout: 10_000 });
    await p.screenshot({ path: join(artifacts, "search-person.png") });
    await p.keyboard.press("Escape");
    await p.locator(".person-chip", { hasText: "Ana Tester" }).waitFor({ timeout: 5_000 });
    if ((await log()).some((e) => e.cmd === "close_window")) throw new Error("the first Escape closed the window");
    await p.keyboard.press("Escape");
    await p.waitForFunction(() => window.__bridgeLog.some((e) => e.cmd === "close_window"), null, { timeout: 5_000 });
    await p.close();
  });

  await check("one Latin letter does not search, one CJK character does; # lists tags, @ named people; Escape closes", async () => {
    const { p, keyword, log } = await searchWindow();
    await p.locator(".search-input").fill("a");
    await sleep(800);
    if (keyword.length) throw new Error(`a single letter searched: ${keyword}`);
    await p.locator(".search-input").fill("猫");
    await p.waitForFunction(() => document.querySelector(".search-message, .result-card"), null, { timeout: 10_000 });
    if (keyword.join() !== "猫") throw new Error(`keyword requests ${keyword}`);
    // The earlier check tagged frames "deep work".
    await p.locator(".search-input").fill("#deep");
    await p.locator('.chip-row[data-row="tags"] .chip', { hasText: "#deep work" }).waitFor({ timeout: 10_000 });
    const tagged = Number((await sql("SELECT COUNT(*) AS n FROM vision_tags vt JOIN tags t ON t.id = vt.tag_id WHERE t.name = 'deep work' LIMIT 1"))[0].n);
    await p.waitForFunction((n) => document.querySelectorAll(".tagged-card").length === n, tagged, { timeout: 10_000 });
    await p.screenshot({ path: join(artifacts, "search-tags.png") });
    await p.locator(".search-input").fill("#nosuchtag");
    await p.locator(".search-message", { hasText: 'no tags matching "nosuchtag"' }).waitFor({ timeout: 10_000 });
    // The person check before named one speaker.
    await p.locator(".search-input").fill("@");
    await p.locator(".person-chip", { hasText: "Ana Tester" }).waitFor({ timeout: 10_000 });
    await p.locator(".search-input").fill("@nobody");
    await p.locator(".search-message", { hasText: 'no people matching "nobody"' }).waitFor({ timeout: 10_000 });
    await p.evaluate(() => (window.__bridgeLog.length = 0));
    await p.keyboard.press("Escape");
    await p.waitForFunction(() => window.__bridgeLog.some((e) => e.cmd === "close_window"), null, { timeout: 5_000 });
    await p.close();
  });

  await check("thumbnails that keep failing say unavailable after retries 1, 2 and 3 s apart", async () => {
    const { p } = await searchWindow();
    const asked = [];
    await p.route(/\/frames\/\d+(\?retry=\d+)?$/, (route) => {
      asked.push({ url: route.request().url(), at: Date.now() });
      return route.fulfill({ status: 500, body: "" });
    });
    await p.locator(".search-input").fill(word);
    await p.locator(".thumb-unavailable").first().waitFor({ timeout: 20_000 });
    // The cards load and fail apart, so the first to say unavailable need not be the one asked
    // first: wait for that one's own card.
    const first = new URL(asked[0].url).pathname;
    await p.locator(`.thumb[data-frame-id="${first.split("/").pop()}"] .thumb-unavailable`).waitFor({ timeout: 20_000 });
    const one = asked.filter((a) => new URL(a.url).pathname === first);
    const retries = one.map((a) => new URL(a.url).searchParams.get("retry"));
    const gaps = one.slice(1).map((a, i) => (a.at - one[i].at) / 1000);
    if (retries.join() !== ",1,2,3") throw new Error(`requests ${retries}`);
    if (gaps.some((g, i) => g < i + 1 - 0.2 || g > i + 1 + 1.5)) throw new Error(`gaps ${gaps}`);
    await p.close();
  });

  await check("the embedded search opens on /, goes to the chosen frame and enters review mode", async () => {
    // The settings dialog's check left the page on its chat section.
    await page.click('[data-nav="timeline"]');
    await page.locator(".frame-viewer").waitFor({ timeout: 30_000 });
    await page.locator(".frame-viewer").click({ position: { x: 5, y: 5 } });
    await page.keyboard.press("/");
    await page.locator("[data-search-modal] .search-input").waitFor({ timeout: 5_000 });
    await page.locator("[data-search-modal] .search-input").fill(word);
    await page.locator("[data-search-modal] .result-card").first().waitFor({ timeout: 15_000 });
    await page.screenshot({ path: join(artifacts, "timeline-search-modal.png") });
    await page.keyboard.press("Enter");
    await page.locator("[data-search-modal]").waitFor({ state: "detached", timeout: 5_000 });
    await page.waitForFunction((id) => document.querySelector(".frame-viewer")?.getAttribute("data-frame-id") === String(id),
      expected[0].frame_id, { timeout: 15_000 });
    const pill = await page.locator(".search-review-pill .review-position").textContent({ timeout: 5_000 });
    if (pill !== `1 / ${expected.length}`) throw new Error(`review position ${pill}`);
    await page.locator(".highlight-box").first().waitFor({ timeout: 10_000 });
    await page.screenshot({ path: join(artifacts, "timeline-from-search.png") });
    await page.click('.search-review-pill button[title="Exit search review (Esc)"]');
  });

  await check("the controls on the only recorded day: neither day button, a calendar that cannot pick tomorrow, jump to now", async () => {
    const label = await page.locator(".date-label").textContent();
    const today = new Date();
    const months = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
    if (label !== `${today.getDate()} ${months[today.getMonth()]} ${today.getFullYear()}`) throw new Error(`date ${label}`);
    if (!(await page.locator('[data-control="next-day"]').isDisabled())) throw new Error("next day enabled on today");
    // Today is also the first recorded day, except in the first hour after midnight: the seeded
    // day then holds its last hour, which reaches back into yesterday.
    const seededFromYesterday = Date.now() - new Date(today.getFullYear(), today.getMonth(), today.getDate()).getTime() < 3_600_000;
    if (!seededFromYesterday && !(await page.locator('[data-control="previous-day"]').isDisabled())) {
      throw new Error("previous day enabled on the first day");
    }
    await page.click('[data-control="date"]');
    await page.locator(".calendar").waitFor();
    const key = (d) => `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
    const tomorrow = new Date(today.getFullYear(), today.getMonth(), today.getDate() + 1);
    const cell = page.locator(`.calendar-day[data-day="${key(tomorrow)}"]`);
    if ((await cell.count()) && !(await cell.isDisabled())) throw new Error("tomorrow can be chosen");
    if (await page.locator(`.calendar-day[data-day="${key(today)}"]`).isDisabled()) throw new Error("today cannot be chosen");
    await page.screenshot({ path: join(artifacts, "timeline-calendar.png") });
    await page.mouse.click(700, 400);
    await page.locator(".calendar").waitFor({ state: "detached" });
    await page.locator(".frame-viewer").click({ position: { x: 5, y: 5 } });
    for (let i = 0; i < 3; i++) await page.keyboard.press("ArrowLeft");
    await page.waitForFunction((id) => document.querySelector(".frame-viewer")?.getAttribute("data-frame-id") !== String(id),
      day.last_frame_id, { timeout: 10_000 });
    await page.click('[data-control="jump-to-now"]');
    await page.waitForFunction((id) => document.querySelector(".frame-viewer")?.getAttribute("data-frame-id") === String(id),
      day.last_frame_id, { timeout: 15_000 });
  });

  await check("an app group's card tells its span and windows, and copies them", async () => {
    const stack = page.locator(".icon-stack[role=button]").first();
    await stack.waitFor({ timeout: 10_000 });
    await stack.click();
    const card = page.locator(".app-context-popover");
    await card.waitFor({ timeout: 5_000 });
    const span = await card.locator(".popover-span").textContent();
    if (!/^~\d+ min · \d{1,2}:\d\d [AP]M–\d{1,2}:\d\d [AP]M$/.test(span)) throw new Error(`span ${span}`);
    await page.screenshot({ path: join(artifacts, "timeline-app-context.png") });
    await page.evaluate(() => (window.__bridgeLog.length = 0));
    await card.locator(".popover-copy").click();
    await card.locator(".popover-copy", { hasText: "copied" }).waitFor();
    const copied = (await bridgeLog()).find((e) => e.cmd === "copy_text_to_clipboard")?.args.text ?? "";
    const title = await card.locator(".popover-title").textContent();
    if (!copied.startsWith(`${title.split(" + ")[0]} — `) || !copied.includes("\n~")) throw new Error(`copied ${JSON.stringify(copied)}`);
    await page.mouse.click(700, 300);
    await card.waitFor({ state: "detached" });
  });

  await check("with the engine down and nothing cached, the timeline window offers to start it; a refused log upload says so", async () => {
    const logService = await serveRefusingLogService();
    cleanups.push(logService.stop);
    const down = await bridgedContext(browser, await freePort(), {}, null,
      { settings: { logServiceUrl: logService.url }, answers: { get_log_files: [] } });
    const p = await down.newPage();
    await p.goto(`${base}/`);
    await p.locator('[data-testid="engine-not-running"]').waitFor({ timeout: 20_000 });
    // The upload's PUT is refused with 403: the button says the logs were not sent.
    await p.click('[data-action="send-logs"]');
    const sendLogsButton = p.locator('[data-action="send-logs"][data-state="failed"]');
    await sendLogsButton.waitFor({ timeout: 10_000 });
    if ((await sendLogsButton.textContent()) !== "Logs not sent — try again") throw new Error(`button ${await sendLogsButton.textContent()}`);
    if (!(await sendLogsButton.getAttribute("title")).includes("HTTP 403")) throw new Error("no reason given");
    if (logService.seen.join() !== "POST /api/logs,PUT /put/log") throw new Error(`requests ${logService.seen}`);
    await p.screenshot({ path: join(artifacts, "timeline-engine-down.png") });
    await p.click('[data-action="start-server"]');
    await p.locator(".toast", { hasText: "Server restarted" }).waitFor({ timeout: 10_000 });
    const cmds = (await p.evaluate(() => window.__bridgeLog)).map((e) => e.cmd).filter((c) => c === "stop_glimmerbox" || c === "spawn_glimmerbox");
    if (cmds.join() !== "stop_glimmerbox,spawn_glimmerbox") throw new Error(`commands ${cmds}`);
    await p.keyboard.press("Escape");
    await p.waitForFunction(() => window.__bridgeLog.some((e) => e.cmd === "close_window" && e.args.window === "Main"));
    await down.close();
  });

  await check("a changelog link opens the release notes over the timeline window", async () => {
    const p = await context.newPage();
    await p.goto(`${base}/`);
    await p.locator(".frame-viewer").waitFor({ timeout: 30_000 });
    await p.evaluate(() => window.glimmerbox.emit("deep-link-received", "brindlewood://changelog"));
    const dialog = p.locator('[role="dialog"][aria-label="What\'s New"]');
    await dialog.locator(".markdown li").first().waitFor({ timeout: 10_000 });
    await p.screenshot({ path: join(artifacts, "timeline-changelog.png") });
    await dialog.locator(".dialog-close").click();
    await dialog.waitFor({ state: "detached" });
    await p.close();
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

// Stand-in for the product's log service that hands out an upload address and then refuses the
// upload itself with 403, as an expired signature does. Records "METHOD path" of each request.
function serveRefusingLogService() {
  const seen = [];
  const server = createServer((req, res) => {
    const cors = { "Access-Control-Allow-Origin": "*", "Access-Control-Allow-Headers": "Content-Type",
      "Access-Control-Allow-Methods": "GET, POST, PUT" };
    if (req.method === "OPTIONS") return res.writeHead(204, cors).end();
    req.resume();
    req.on("end", () => {
      seen.push(`${req.method} ${req.url}`);
      if (req.url === "/api/logs") {
        const own = `http://127.0.0.1:${server.address().port}`;
        return res.writeHead(200, { ...cors, "Content-Type": "application/json" }).end(JSON.stringify({ data: { signedUrl: `${own}/put/log`, path: "logs/1" } }));
      }
      res.writeHead(403, cors).end("signature expired");
    });
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({
    url: `http://127.0.0.1:${server.address().port}`, seen, stop: async () => server.close(),
  })));
}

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
