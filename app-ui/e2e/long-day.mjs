// A busy day on the timeline: a recorded day of more frames than the engine reads in one load
// (10,000 rows), the main window's timeline page ("/") in headless chromium against the engine
// harness, and a search result's hand-off to the day's first frame, which lies more than 10,000
// frames back from the newest. The jump paints that frame's picture. Exit 0 when it did, 1 when
// not, 77 when a tool is missing outside CI. Environment as e2e/run.mjs.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { bridgedContext, requireTools, seedDay, startStack, waitForFrameImage } from "./harness.mjs";

// Just over one load's 10,000 rows; the newest few are snapshots, the rest one video chunk.
const FRAMES = 10_600;
const SNAPSHOTS = 20;

const tools = await requireTools();
const work = mkdtempSync(join(tmpdir(), "glimmerbox-ui-long-day-"));
const cleanups = [];
try {
  const dataDir = join(work, "data");
  const day = seedDay(tools.generateDb, dataDir, FRAMES, SNAPSHOTS);
  const first = day.last_frame_id - day.frames + 1;
  const { engine, pages, browser } = await startStack(tools, dataDir, cleanups);
  const context = await bridgedContext(browser, engine.port, {}, `${pages.base}/media`);
  const page = await context.newPage();
  await page.goto(`${pages.base}/`);
  await waitForFrameImage(page, day.last_frame_id, 60_000);

  const meta = await (await fetch(`http://127.0.0.1:${engine.port}/frames/${first}/metadata`)).json();
  if (!meta.timestamp) throw new Error(`no metadata for the day's first frame ${first}: ${JSON.stringify(meta)}`);
  // As the shell forwards the search window's choice; the jump's frame shown within 10 s and its
  // video frame painted within 20 s, as for any other jump.
  const t0 = Date.now();
  await page.evaluate((p) => window.glimmerbox.emit("search-navigate-to-timestamp", p), {
    timestamp: meta.timestamp, frame_id: first, search_terms: [], search_results_json: "[]", search_query: "",
  });
  const shown = () => page.evaluate(() => document.querySelector(".frame-viewer")?.getAttribute("data-frame-id") ?? null);
  await page.waitForFunction((id) => document.querySelector(".frame-viewer")?.getAttribute("data-frame-id") === String(id), first,
    { timeout: 10_000 }).catch(async () => {
    throw new Error(`the jump to frame ${first}, ${FRAMES - 1} frames back from the newest, shows frame ${await shown()} after 10 s`);
  });
  await page.waitForFunction((id) => {
    const viewer = document.querySelector(".frame-viewer");
    if (viewer?.getAttribute("data-frame-id") !== String(id)) return false;
    const video = document.querySelector("video.frame-media");
    const img = document.querySelector(`img.frame-media[data-frame-id="${id}"]`);
    return viewer.getAttribute("data-mode") === "video" ? !!video && video.readyState >= 2 && !video.seeking
      : !!img && img.complete && img.naturalWidth > 0;
  }, first, { timeout: Math.max(1, 20_000 - (Date.now() - t0)), polling: "raf" }).catch(async () => {
    throw new Error(`frame ${first} was chosen but its picture was not painted within 20 s (the viewer shows ${await shown()})`);
  });
  console.log(`ok   a jump ${FRAMES - 1} frames back on a day of ${FRAMES} paints its frame (${Date.now() - t0} ms)`);
} catch (e) {
  console.log(`FAIL ${e instanceof Error ? e.message : e}`);
  process.exitCode = 1;
} finally {
  for (const c of cleanups.reverse()) await c().catch(() => undefined);
  rmSync(work, { recursive: true, force: true });
}
