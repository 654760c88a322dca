// The settings dialog in headless chromium on the engine harness: from the press on the
// sidebar's settings entry to a section's body painted (the dialog opened, the section chosen,
// the next frame drawn), RUNS (20) times over the sections in turn. Prints `name: value unit`
// lines; the goal is a p95 under 200 ms. The baseline is the same page's closing of the dialog
// measured the same way (one React commit that brings back the section behind it), the page's
// cost of any change of its URL section.
// Environment as e2e/run.mjs.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { bridgedContext, requireTools, seedDay, startStack } from "./harness.mjs";

const RUNS = Number(process.env.RUNS ?? 20);
const SECTIONS = ["general", "display", "shortcuts", "recording", "privacy", "storage"];
const pct = (xs, q) => [...xs].sort((a, b) => a - b)[Math.round(q * (xs.length - 1))];

const tools = await requireTools();
const work = mkdtempSync(join(tmpdir(), "glimmerbox-settings-bench-"));
const cleanups = [];
try {
  const dataDir = join(work, "data");
  seedDay(tools.generateDb, dataDir, 200, 50);
  const { engine, pages, browser } = await startStack(tools, dataDir, cleanups);
  const context = await bridgedContext(browser, engine.port, {}, `${pages.base}/media`, {
    answers: { get_monitors: [], get_audio_devices: [], get_data_dir: dataDir, get_disk_usage: { available_space: "1 B", available_space_bytes: 1, media: { audios_size: "0 KB", monitors: [], total_media_size: "0 KB", videos_size: "0 KB" }, other: { database_size: "0 KB", logs_size: "0 KB" }, recording_since: null, total_cache_size: "0 KB", total_data_bytes: 0, total_data_size: "0 KB" } },
  });
  const page = await context.newPage();
  await page.goto(`${pages.base}/home`);
  await page.locator('[data-nav="settings"]').waitFor({ timeout: 30_000 });

  const open = [];
  const close = [];
  for (let i = 0; i < RUNS; i++) {
    const section = SECTIONS[i % SECTIONS.length];
    open.push(await page.evaluate(async (s) => {
      const until = (test) => new Promise((resolve) => {
        const poll = () => (test() ? resolve() : requestAnimationFrame(poll));
        poll();
      });
      const painted = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      const t0 = performance.now();
      document.querySelector('[data-nav="settings"]').click();
      await until(() => document.querySelector(`[data-section="${s}"]`));
      document.querySelector(`[data-section="${s}"]`).click();
      await until(() => document.querySelector(`[data-settings-body="${s}"]`));
      await painted();
      return performance.now() - t0;
    }, section));
    close.push(await page.evaluate(async () => {
      const t0 = performance.now();
      document.querySelector(".settings-close").click();
      await new Promise((resolve) => {
        const poll = () => (document.querySelector('[role="dialog"]') ? requestAnimationFrame(poll) : resolve());
        poll();
      });
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      return performance.now() - t0;
    }));
  }
  console.log(`settings_open_section_painted_p50_ms: ${pct(open, 0.5).toFixed(1)} ms`);
  console.log(`settings_open_section_painted_p95_ms: ${pct(open, 0.95).toFixed(1)} ms`);
  console.log(`baseline_close_dialog_painted_p50_ms: ${pct(close, 0.5).toFixed(1)} ms`);
  console.log(`settings_open_runs: ${RUNS} runs`);
} finally {
  for (const c of cleanups.reverse()) await c().catch(() => undefined);
  rmSync(work, { recursive: true, force: true });
}
