// The timeline in headless chromium on a seeded day of FRAMES frames (default 20,000), against
// the engine harness. Prints `name: value unit` lines:
//   timeline_time_to_first_frame_cold_ms / _warm_ms  median of RUNS (10) page loads from
//     navigation start until the newest frame's picture has loaded; cold in a fresh browser
//     context (empty IndexedDB), warm by reloading a context once its frame cache is written
//   timeline_scrub_arrow_fps, timeline_scrub_wheel_fps  distinct frame pictures loaded per second
//     while ArrowLeft repeats at 30/s, and while 60 wheel events a second scroll back, for 5 s,
//     starting 8 s after the page opened (the day has streamed in); beside each, the input events
//     the page received a second (the driver's real rate), the distinct frames the timeline
//     stepped to a second, and the settle time: from the last event received to the picture of
//     the frame the timeline then points at drawn
//   baseline_first_frame_ms  a bare Node client: the day from /stream/frames, then the first
//     frame's picture from /frames/:id, median of RUNS
// Environment as e2e/run.mjs; FRAMES, RUNS and SNAPSHOTS override the sizes. GLIMMERBOX_BENCH_KEEP
// names a folder that keeps the seeded day for the next run of the same local day;
// GLIMMERBOX_BENCH_TRACE=PREFIX writes a chromium trace of one more warm load to PREFIX-warm.json and
// of each scrub to PREFIX-keydown.json and PREFIX-wheel.json (which slows the page a little:
// figures of such a run are not comparable).
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir, cpus } from "node:os";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { bridgedContext, launchChromium, requireTools, seedDay, servePages, startEngine, waitForFrameCache, waitForFrameImage } from "./harness.mjs";

const FRAMES = Number(process.env.FRAMES ?? 20000);
const RUNS = Number(process.env.RUNS ?? 10);
const SNAPSHOTS = Number(process.env.SNAPSHOTS ?? 300);
// What a trace of a scrub records (GLIMMERBOX_BENCH_TRACE): the renderer's tasks, style, layout
// and paint, and samples of its JavaScript.
const TRACE_CATEGORIES = ["devtools.timeline", "disabled-by-default-devtools.timeline", "blink.user_timing", "v8.execute",
  "disabled-by-default-v8.cpu_profiler", "disabled-by-default-devtools.timeline.frame"];
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const tools = await requireTools();
const keep = process.env.GLIMMERBOX_BENCH_KEEP;
if (keep) mkdirSync(keep, { recursive: true });
const work = keep ?? mkdtempSync(join(tmpdir(), "glimmerbox-ui-bench-"));
const cleanups = [];
try {
  const t0 = Date.now();
  const kept = join(work, "day.json");
  let day = existsSync(kept) ? JSON.parse(readFileSync(kept, "utf8")) : null;
  if (!day || day.frames !== FRAMES || new Date(day.last).toDateString() !== new Date().toDateString()) {
    rmSync(join(work, "data"), { recursive: true, force: true });
    day = seedDay(tools.generateDb, join(work, "data"), FRAMES, SNAPSHOTS);
    writeFileSync(kept, JSON.stringify(day));
    console.error(`seeded ${day.frames} frames in ${((Date.now() - t0) / 1000).toFixed(1)} s`);
  }
  const engine = await startEngine(tools.harness, join(work, "data"));
  cleanups.push(engine.stop);
  const pages = await servePages(tools.uiOut, join(work, "data"));
  cleanups.push(pages.stop);
  const browser = await launchChromium(tools.chromium);
  cleanups.push(async () => browser.close());

  // Milliseconds from navigation start until the newest frame's picture is loaded; with
  // `stages`, also when each step on the way finished (the page's own marks and the timings of
  // its requests), to show where the time goes.
  const firstFrame = async (page, stages = null) => {
    await page.goto(`${pages.base}/home?section=timeline`);
    const at = await waitForFrameImage(page, day.last_frame_id, 60_000);
    if (stages) {
      const seen = await page.evaluate(() => {
        const out = {};
        const nav = performance.getEntriesByType("navigation")[0];
        out["html received"] = nav.responseEnd;
        const res = performance.getEntriesByType("resource");
        const scripts = res.filter((r) => r.initiatorType !== "img" && /\.(js|css)$/.test(r.name));
        if (scripts.length) out["scripts and styles received"] = Math.max(...scripts.map((r) => r.responseEnd));
        out["scripts run (DOMContentLoaded)"] = nav.domContentLoadedEventEnd;
        for (const m of performance.getEntriesByType("mark")) out[m.name] ??= m.startTime;
        const pic = res.find((r) => /\/media\/|\/frames\/\d/.test(r.name));
        if (pic) {
          out["picture requested"] = pic.startTime;
          out["picture received"] = pic.responseEnd;
        }
        return out;
      });
      for (const [k, v] of Object.entries(seen)) (stages[k] ??= []).push(v);
    }
    return at;
  };

  const cold = [];
  for (let i = 0; i < RUNS; i++) {
    const context = await bridgedContext(browser, engine.port, {}, `${pages.base}/media`);
    cold.push(await firstFrame(await context.newPage()));
    await context.close();
  }
  const warmContext = await bridgedContext(browser, engine.port, {}, `${pages.base}/media`);
  const warmPage = await warmContext.newPage();
  await firstFrame(warmPage);
  // Warm means the frame cache is there: it is written 2 s after the day has streamed in.
  await waitForFrameCache(warmPage);
  // Baseline: a bare client of the same two engine routes.
  const script = `
    const port = ${engine.port};
    const start = new Date(); start.setHours(0, 0, 0, 0);
    const end = new Date(); end.setHours(23, 59, 59, 999);
    const t0 = performance.now();
    const ws = new WebSocket("ws://127.0.0.1:" + port + "/stream/frames");
    ws.onopen = () => ws.send(JSON.stringify({ start_time: start.toISOString(), end_time: end.toISOString(), order: "descending" }));
    ws.onmessage = async (e) => {
      const data = JSON.parse(e.data);
      if (!Array.isArray(data) || data.length === 0) return;
      ws.onmessage = null;
      const id = data.map((f) => f.devices[0].frame_id).sort((a, b) => b - a)[0];
      const r = await fetch("http://127.0.0.1:" + port + "/frames/" + id);
      await r.arrayBuffer();
      console.log(performance.now() - t0);
      ws.close();
      process.exit(0);
    };`;
  const bareClient = () => {
    const r = spawnSync(process.execPath, ["--experimental-websocket", "--no-warnings", "-e", script], { encoding: "utf8", timeout: 60_000 });
    if (r.status !== 0) throw new Error(`baseline client failed: ${r.stderr}`);
    return Number(r.stdout.trim());
  };

  // With GLIMMERBOX_BENCH_TRACE, one more warm load traced to PREFIX-warm.json, unmeasured.
  const trace = process.env.GLIMMERBOX_BENCH_TRACE;
  if (trace) {
    await browser.startTracing(warmPage, { path: `${trace}-warm.json`, categories: TRACE_CATEGORIES });
    await firstFrame(warmPage);
    await browser.stopTracing();
  }
  // The warm loads and the baseline's take turns, each going first every other run.
  const warm = [];
  const warmStages = {};
  const baseline = [];
  for (let i = 0; i < RUNS; i++) {
    if (i % 2 === 1) baseline.push(bareClient());
    warm.push(await firstFrame(warmPage, warmStages));
    if (i % 2 === 0) baseline.push(bareClient());
  }

  // Counts distinct pictures loaded while `drive` runs for 5 s, and what the page itself saw of
  // the input: the events that reached it (so that a slow driver shows as a low event rate, not
  // as a slow page), the frames the timeline stepped to, and, once the input stopped, how long
  // the page took to draw the picture of the frame it had arrived at.
  const scrub = async (drive, inputType) => {
    // Each scrub starts with the browser's cache emptied: the wheel, after the arrows, would
    // otherwise find the pictures of the frames the arrows passed already fetched.
    const cdp = await warmContext.newCDPSession(warmPage);
    await cdp.send("Network.clearBrowserCache");
    await cdp.detach();
    await firstFrame(warmPage);
    // Scrubbing is measured once the day has finished streaming in (20,000 frames take a few
    // seconds to arrive and merge), not while the page is still loading it.
    await sleep(8000);
    await warmPage.evaluate((type) => {
      // Each distinct picture and frame with the page's time it was first seen, so that only
      // those of the input's own window are counted (not those of the settle after it).
      window.__loaded = new Map();
      window.__wanted = new Map();
      window.__inputs = [];
      document.addEventListener("load", (e) => {
        const t = e.target;
        if (t instanceof HTMLImageElement && t.classList.contains("frame-media") && !window.__loaded.has(t.src)) {
          window.__loaded.set(t.src, performance.now());
        }
      }, true);
      window.addEventListener(type, () => window.__inputs.push(performance.now()), { capture: true, passive: true });
      // The frame the timeline points at (an earlier page without that attribute: the frame it shows).
      const viewer = document.querySelector(".frame-viewer");
      window.__wantedOf = (v) => v?.getAttribute("data-wanted-frame-id") ?? v?.getAttribute("data-frame-id");
      new MutationObserver(() => {
        const id = window.__wantedOf(viewer);
        if (!window.__wanted.has(id)) window.__wanted.set(id, performance.now());
      }).observe(viewer, { attributes: true, attributeFilter: ["data-wanted-frame-id", "data-frame-id"] });
    }, inputType);
    await warmPage.locator(".frame-viewer").click({ position: { x: 5, y: 5 } });
    if (trace) await browser.startTracing(warmPage, { path: `${trace}-${inputType}.json`, categories: TRACE_CATEGORIES });
    const started = Date.now();
    await drive(started + 5000);
    if (trace) await browser.stopTracing();
    // The last input's frame, drawn: from the last event the page received to the animation
    // frame that first sees the picture of the frame the timeline points at.
    const settle = await warmPage.waitForFunction(() => {
      const wanted = window.__wantedOf(document.querySelector(".frame-viewer"));
      const img = document.querySelector(`img.frame-media[data-frame-id="${wanted}"]`);
      return img && img.complete && img.naturalWidth > 0 && performance.now() - window.__inputs.at(-1);
    }, null, { timeout: 10_000, polling: "raf" }).then((h) => h.jsonValue());
    // The rates are of the input's window as the page saw it, from the first event received to
    // the last: the pictures and frames first seen in it over its length. The drain of the
    // driver's last events and the settle after them are left out of both.
    const seen = await warmPage.evaluate(() => {
      const from = window.__inputs[0];
      const to = window.__inputs.at(-1);
      const within = (seenAt) => [...seenAt].filter(([, at]) => at >= from && at <= to);
      const loaded = within(window.__loaded);
      return { loaded: loaded.length, wanted: within(window.__wanted).length,
        inputs: window.__inputs.length, span: (to - from) / 1000,
        end: Number(window.__wantedOf(document.querySelector(".frame-viewer"))),
        mode: document.querySelector(".frame-viewer").getAttribute("data-mode"),
        cut: loaded.filter(([src]) => /\/frames\/\d/.test(src)).length };
    });
    if (!(seen.span > 1)) throw new Error(`${inputType}: the page received its inputs over ${seen.span} s, not the driver's 5 s`);
    // Where the scrub ended: among the day's snapshots (read from their files) or in its video
    // chunks (cut by the engine), which sets what the settle time waits for.
    console.error(`  ${inputType}: ended ${day.last_frame_id - seen.end} frames back from the newest, its picture ${seen.mode === "snapshot"
      ? "a snapshot" : "cut by the engine"}; of its ${seen.loaded} pictures ${seen.loaded - seen.cut} snapshots, ${seen.cut} cut by the engine`);
    return { fps: seen.loaded / seen.span, stepsPerS: seen.wanted / seen.span, inputsPerS: seen.inputs / seen.span, settleMs: settle };
  };
  // Inputs at a fixed rate: each is sent at its own time on a schedule and not awaited, since
  // the browser answers an input only once the page has handled it, and waiting for that would
  // make the driver's rate follow the page's (a busy page would then be sent fewer events). The
  // rate the page received is printed beside the figures.
  const paced = (perSecond, send) => async (until) => {
    const t0 = Date.now();
    const sent = [];
    for (let k = 0; ; k++) {
      const at = t0 + (k * 1000) / perSecond;
      if (at >= until) break;
      const wait = at - Date.now();
      if (wait > 0) await sleep(wait);
      sent.push(send());
    }
    await Promise.all(sent);
  };
  const arrow = await scrub(paced(30, () => warmPage.keyboard.press("ArrowLeft")), "keydown");
  await warmPage.mouse.move(700, 300);
  const wheel = await scrub(paced(60, () => warmPage.mouse.wheel(0, -60)), "wheel");

  console.log(`timeline_seeded_frames: ${day.frames} frames`);
  console.log(`timeline_time_to_first_frame_cold_ms: ${median(cold).toFixed(0)} ms`);
  console.log(`timeline_time_to_first_frame_warm_ms: ${median(warm).toFixed(0)} ms`);
  console.log(`baseline_first_frame_ms: ${median(baseline).toFixed(0)} ms`);
  // Medians of the warm loads' steps, in the order they finished.
  for (const [name, xs] of Object.entries(warmStages).sort((a, b) => median(a[1]) - median(b[1]))) {
    console.error(`  warm: ${median(xs).toFixed(0).padStart(5)} ms  ${name} (${xs.length} of ${RUNS} loads)`);
  }
  for (const [name, r] of [["arrow", arrow], ["wheel", wheel]]) {
    console.log(`timeline_scrub_${name}_fps: ${r.fps.toFixed(1)} frames/s`);
    console.log(`timeline_scrub_${name}_events_received: ${r.inputsPerS.toFixed(1)} /s`);
    console.log(`timeline_scrub_${name}_frames_stepped: ${r.stepsPerS.toFixed(1)} /s`);
    console.log(`timeline_scrub_${name}_settle_ms: ${r.settleMs.toFixed(0)} ms`);
  }
  console.log(`cores: ${cpus().length}`);
  // The goals, with the ratios last: warm within 2x the bare client (and under 1 s), cold under
  // 2.5 s, and the arrow keys' pictures a second at least half the wheel's (an arrow steps one
  // frame a press, 30 a second; the wheel's 60 events step several each).
  const warmRatio = median(warm) / median(baseline);
  const arrowRatio = arrow.fps / wheel.fps;
  const missed = [];
  if (warmRatio > 2) missed.push(`warm first frame ${warmRatio.toFixed(2)}x the bare client, over 2x`);
  if (median(warm) > 1000) missed.push(`warm first frame ${median(warm).toFixed(0)} ms, over 1 s`);
  if (median(cold) > 2500) missed.push(`cold first frame ${median(cold).toFixed(0)} ms, over 2.5 s`);
  if (arrowRatio < 0.5) missed.push(`arrows ${arrow.fps.toFixed(1)} pictures a second, under half the wheel's ${wheel.fps.toFixed(1)}`);
  console.log(`timeline_verdict: ${missed.length ? "missed: " + missed.join("; ") : "every goal met"}`);
  console.log(`timeline_arrow_over_wheel: ${arrowRatio.toFixed(2)} x (goal at least 0.5)`);
  console.log(`timeline_warm_over_baseline: ${warmRatio.toFixed(2)} x (goal at most 2)`);
  if (missed.length) process.exitCode = 1;
} finally {
  for (const c of cleanups.reverse()) await c().catch(() => undefined);
  if (!keep) rmSync(work, { recursive: true, force: true });
}
