// The search road in headless chromium against the engine harness, on a generated recording of
// DAYS days (default 30, FRAMES frames, default 200,000) with a seeded day of real media added.
// Prints `name: value unit` lines:
//   search_type_to_first_card_p50_ms / _p95_ms  from a word typed into the search window's input
//     to its first result card painted (the page's clock, at the animation frame that first sees
//     the card), over QUERIES (50) words; the panel waits 400 ms after the last key before it
//     asks, so `_after_debounce_` gives the same less those 400 ms
//   search_bare_keyword_p50_ms / _p95_ms  the same keyword request fetched and parsed by the page
//     itself, taken in turns with the panel's (the baseline), both after one unmeasured request
//     of the word has read its part of the database; each starts once the page's requests of
//     the one before have ended
//   search_panel_over_bare_p50 / _p95  the ratio of the figures after the debounce to the bare ones
//   search_result_to_frame_warm_p50_ms / _p95_ms  from the search window's hand-off reaching the
//     timeline (the shell's event) to the chosen frame's picture painted, on the main window's
//     timeline page ("/", the window the choice shows) once it has painted the day's newest
//     frame, over 20 results of the seeded day whose cards the search window drew (so their
//     pictures were fetched there)
//   search_result_to_frame_cold_p50_ms / _p95_ms  the same for results no page had asked for
//   search_bare_frame_picture_p50_ms / _p95_ms  the page fetching and decoding the engine's
//     picture of a frame of the same kind (the cold jump's baseline)
// Each figure is printed as soon as it is known, with one line per query and per jump before the
// figures, so a run that is stopped keeps what it measured. The engine's snapshot compaction is
// put off for the run: it would turn the seeded day's pictures into video under the
// measurement. Environment as e2e/run.mjs; DAYS, FRAMES, QUERIES override the sizes. GLIMMERBOX_BENCH_KEEP
// names a folder that keeps the generated recording for later runs (the seeded day is made anew
// each local day).
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { availableParallelism, tmpdir } from "node:os";
import { join } from "node:path";
import { setTimeout as sleep } from "node:timers/promises";
import { bridgedContext, launchChromium, requireTools, seedDay, servePages, startEngine, waitForFrameCache, waitForFrameImage } from "./harness.mjs";

const DAYS = Number(process.env.DAYS ?? 30);
const FRAMES = Number(process.env.FRAMES ?? 200_000);
const QUERIES = Number(process.env.QUERIES ?? 50);
const DEBOUNCE_MS = 400;
// The jumps to results of the seeded day: JUMPS cold ones, each JUMP_SPACING frames of its video
// chunk after the one before, with the cold jump's baseline picture BARE_AFTER frames after its
// target (the same place after a key frame, one every 250). A frame the engine cuts brings the
// cut of about 165 frames before it and 117 after (its own cut and the read-ahead's), so no cut
// of one measurement reaches the frame of another, whichever goes first.
const JUMPS = 20;
const JUMP_SPACING = 450;
const BARE_AFTER = 250;
const SNAPSHOTS = 300;
const SEEDED_FRAMES = SNAPSHOTS + JUMPS * JUMP_SPACING + BARE_AFTER;
const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor((xs.length * p) / 100))];

const tools = await requireTools();
const keep = process.env.GLIMMERBOX_BENCH_KEEP;
if (keep) mkdirSync(keep, { recursive: true });
const work = keep ?? mkdtempSync(join(tmpdir(), "glimmerbox-search-bench-"));
const cleanups = [];
try {
  const dataDir = join(work, "data");
  const recorded = join(work, "recording.json");
  let recording = existsSync(recorded) ? JSON.parse(readFileSync(recorded, "utf8")) : null;
  if (!recording || recording.days !== DAYS || recording.frames !== FRAMES || recording.seededOn !== new Date().toDateString()
    || recording.day?.frames !== SEEDED_FRAMES) {
    rmSync(dataDir, { recursive: true, force: true });
    const t0 = Date.now();
    const gen = spawnSync(tools.generateDb, ["--out", dataDir, "--days", String(DAYS), "--frames", String(FRAMES),
      "--transcriptions", String(Math.round(FRAMES / 10)), "--seed", "7"], { encoding: "utf8", maxBuffer: 1 << 24 });
    if (gen.status !== 0) throw new Error(`generate_db failed: ${gen.stderr}`);
    const day = seedDay(tools.generateDb, dataDir, SEEDED_FRAMES, SNAPSHOTS);
    recording = { days: DAYS, frames: FRAMES, seededOn: new Date().toDateString(), day };
    writeFileSync(recorded, JSON.stringify(recording));
    console.error(`generated ${DAYS} days of ${FRAMES} frames and a seeded day in ${((Date.now() - t0) / 1000).toFixed(0)} s`);
  }
  const { day } = recording;
  console.log(`search_recording: ${DAYS} days, ${FRAMES} frames + seeded day of ${day.frames}`);
  console.log(`cores: ${availableParallelism()}`);
  const engine = await startEngine(tools.harness, dataDir, { args: ["--compaction-start-delay", "86400"] });
  cleanups.push(engine.stop);
  const pages = await servePages(tools.uiOut, dataDir);
  cleanups.push(pages.stop);
  const browser = await launchChromium(tools.chromium);
  cleanups.push(async () => browser.close());
  const engineBase = `http://127.0.0.1:${engine.port}`;
  const sql = async (query) => (await fetch(`${engineBase}/raw_sql`, { method: "POST", headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ query }) })).json();

  // Words of frames spread over the whole recording, each searched once.
  const spread = Array.from({ length: 400 }, (_, i) => 1 + Math.floor((i * (FRAMES + day.frames)) / 400)).join(",");
  const rows = await sql(`SELECT full_text FROM frames_fts WHERE rowid IN (${spread}) LIMIT 400`);
  if (!Array.isArray(rows)) throw new Error(`reading words: ${JSON.stringify(rows).slice(0, 200)}`);
  const words = [...new Set(rows.flatMap((r) => String(r.full_text ?? "").split(/\s+/))
    .filter((w) => /^[a-z]{4,}$/i.test(w)).map((w) => w.toLowerCase()))].slice(0, QUERIES);
  if (words.length < QUERIES) throw new Error(`only ${words.length} words to search`);

  const context = await bridgedContext(browser, engine.port, {}, `${pages.base}/media`);
  const search = await context.newPage();
  await search.setViewportSize({ width: 680, height: 580 });
  await search.goto(`${pages.base}/search`);
  await search.locator(".search-input").waitFor();
  // Requests of the search page still running. Each measurement starts with the engine idle, as
  // a user's next word does: the facets of a common word on a long record take seconds, and
  // measured at once the next word would wait for them.
  let inFlight = 0;
  search.on("request", () => inFlight++);
  search.on("requestfinished", () => inFlight--);
  search.on("requestfailed", () => inFlight--);
  const idle = async () => {
    const until = Date.now() + 120_000;
    while (inFlight > 0 && Date.now() < until) await sleep(100);
    await sleep(200);
  };

  // One query through the panel: the page's clock from the input event to the animation frame
  // that first shows a result card (null when nothing was found).
  const throughPanel = (word) => search.evaluate(async (w) => {
    const input = document.querySelector(".search-input");
    const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set;
    const type = (v) => {
      setValue.call(input, v);
      input.dispatchEvent(new Event("input", { bubbles: true }));
    };
    type("");
    await new Promise((r) => setTimeout(r, 500));
    const t0 = performance.now();
    type(w);
    return new Promise((resolve) => {
      const started = performance.now();
      const look = () => {
        const card = document.querySelector(".result-grid .result-card");
        if (card) return resolve(performance.now() - t0);
        if (document.querySelector(".search-message") || performance.now() - started > 20_000) return resolve(null);
        requestAnimationFrame(look);
      };
      requestAnimationFrame(look);
    });
  }, word);

  // The same keyword request, fetched and parsed by the page itself.
  const bare = (word) => search.evaluate(async ([w, port]) => {
    const end = new Date(Date.now() - 60_000);
    end.setSeconds(0, 0);
    const q = new URLSearchParams({ query: w, offset: "0", fuzzy_match: "true", group: "false", end_time: end.toISOString(), limit: "24" });
    const t0 = performance.now();
    const r = await fetch(`http://localhost:${port}/search/keyword?${q}`);
    await r.json();
    return performance.now() - t0;
  }, [word, engine.port]);

  const panel = [];
  const baseline = [];
  let missed = 0;
  for (const [i, w] of words.entries()) {
    // The word's pages of the database are read once first: on a long record a cold read takes
    // seconds and would go to whichever of the two asks first. Then the two in turns.
    await idle();
    await bare(w);
    await idle();
    const first = i % 2 === 0 ? await bare(w) : await throughPanel(w);
    await idle();
    const second = i % 2 === 0 ? await throughPanel(w) : await bare(w);
    const [b, p] = i % 2 === 0 ? [first, second] : [second, first];
    if (p === null) {
      missed++;
      continue;
    }
    baseline.push(b);
    panel.push(p);
    console.log(`search_query: "${w}" panel ${p.toFixed(0)} ms, bare ${b.toFixed(0)} ms`);
  }
  const afterDebounce = panel.map((p) => p - DEBOUNCE_MS);
  console.log(`search_queries: ${panel.length} (${missed} found nothing in the panel)`);
  console.log(`search_type_to_first_card_p50_ms: ${pct(panel, 50).toFixed(0)} ms`);
  console.log(`search_type_to_first_card_p95_ms: ${pct(panel, 95).toFixed(0)} ms`);
  console.log(`search_type_to_first_card_after_debounce_p50_ms: ${pct(afterDebounce, 50).toFixed(0)} ms`);
  console.log(`search_type_to_first_card_after_debounce_p95_ms: ${pct(afterDebounce, 95).toFixed(0)} ms`);
  console.log(`search_bare_keyword_p50_ms: ${pct(baseline, 50).toFixed(0)} ms`);
  console.log(`search_bare_keyword_p95_ms: ${pct(baseline, 95).toFixed(0)} ms`);
  console.log(`search_panel_over_bare_p50: ${(pct(afterDebounce, 50) / pct(baseline, 50)).toFixed(2)} x`);
  console.log(`search_panel_over_bare_p95: ${(pct(afterDebounce, 95) / pct(baseline, 95)).toFixed(2)} x`);

  // A result of the seeded day handed to the timeline as the shell forwards the search
  // window's choice, on a page that has the day loaded. The choice shows the main window, whose
  // page is "/" (the full timeline); "/home" opens on its chat section and shows no frame at all.
  await idle();
  await search.close();
  const timeline = await context.newPage();
  await timeline.goto(`${pages.base}/`);
  await waitForFrameImage(timeline, day.last_frame_id, 60_000).catch(async (e) => {
    const shown = await timeline.evaluate(() => ({ url: location.href, timeline: !!document.querySelector(".timeline-view"),
      frame: document.querySelector(".frame-viewer")?.getAttribute("data-frame-id") ?? null })).catch(() => null);
    throw new Error(`the timeline did not paint the seeded day's newest frame ${day.last_frame_id}: it shows ${JSON.stringify(shown)}`,
      { cause: e });
  });
  console.log(`search_timeline: frame ${day.last_frame_id} painted`);
  // The jumps start once the whole day has streamed in (its frame cache is written 2 s after):
  // the oldest targets lie 10,000 frames back, which a loaded machine streams in for seconds.
  await waitForFrameCache(timeline);
  await sleep(1000);
  // The n-th of the seeded day's frames in its video chunk, oldest first (asked one by one: the
  // raw SQL route answers at most 10,000 rows).
  const chunkFrame = async (n) => {
    const rows = await sql(`SELECT id, timestamp FROM frames WHERE id > ${day.last_frame_id - day.frames} AND snapshot_path IS NULL
      ORDER BY id LIMIT 1 OFFSET ${n}`);
    if (!Array.isArray(rows) || rows.length !== 1) throw new Error(`frame ${n} of the seeded day's video chunk: ${JSON.stringify(rows).slice(0, 200)}`);
    return rows[0];
  };
  const targets = [];
  for (let k = 0; k < JUMPS; k++) {
    const at = BARE_AFTER + k * JUMP_SPACING;
    targets.push({ cold: await chunkFrame(at), bare: await chunkFrame(at + BARE_AFTER), warm: await chunkFrame(at + 2) });
  }
  // One jump: from the hand-off to the animation frame that first shows the chosen frame's
  // picture (its video frame, for a frame played from its chunk); null after 20 s.
  const jump = (id, timestamp) => timeline.evaluate(async ({ id, timestamp }) => {
    const t0 = performance.now();
    window.glimmerbox.emit("search-navigate-to-timestamp", { timestamp, frame_id: id, search_terms: [], search_results_json: "[]",
      search_query: "" });
    return new Promise((resolve) => {
      const look = () => {
        const viewer = document.querySelector(".frame-viewer");
        const shown = viewer?.getAttribute("data-frame-id") === String(id);
        const img = document.querySelector(`img.frame-media[data-frame-id="${id}"]`);
        const video = document.querySelector("video.frame-media");
        const painted = viewer?.getAttribute("data-mode") === "video" ? !!video && video.readyState >= 2 && !video.seeking
          : !!img && img.complete && img.naturalWidth > 0;
        if (shown && painted) return resolve(performance.now() - t0);
        if (performance.now() - t0 > 20_000) return resolve(null);
        requestAnimationFrame(look);
      };
      requestAnimationFrame(look);
    });
  }, { id, timestamp });
  // The page fetching and decoding the engine's picture of a frame.
  const loadPicture = (page, id) => page.evaluate(async ([id, port]) => {
    const t0 = performance.now();
    const img = new Image();
    await new Promise((res) => {
      img.onload = img.onerror = res;
      img.src = `http://localhost:${port}/frames/${id}`;
    });
    await img.decode().catch(() => undefined);
    return performance.now() - t0;
  }, [id, engine.port]);

  // Warm is the road a user takes: the search window drew the result's card, so its picture was
  // fetched there (another page of the same browser context, as the search window is) before the
  // choice. Cold jumps to a frame no page asked for; its baseline is the bare picture of a frame
  // of the same kind, not asked for either and out of reach of every other measurement's cuts;
  // the two take turns at going first.
  const cards = await context.newPage();
  await cards.goto(`${pages.base}/search`);
  const warm = [];
  const cold = [];
  const picture = [];
  for (const [k, t] of targets.entries()) {
    const coldJump = async () => {
      const c = await jump(Number(t.cold.id), String(t.cold.timestamp));
      if (c !== null) cold.push(c);
      await sleep(300);
      return c;
    };
    const barePicture = async () => {
      picture.push(await loadPicture(timeline, Number(t.bare.id)));
      await sleep(300);
    };
    const c = k % 2 === 0 ? (await barePicture(), await coldJump()) : await coldJump().then(async (v) => (await barePicture(), v));
    await loadPicture(cards, Number(t.warm.id));
    const w = await jump(Number(t.warm.id), String(t.warm.timestamp));
    if (w !== null) warm.push(w);
    console.log(`search_jump: frame ${t.cold.id} cold ${c === null ? "none" : c.toFixed(0) + " ms"}, ` +
      `frame ${t.warm.id} warm ${w === null ? "none" : w.toFixed(0) + " ms"}, bare picture of frame ${t.bare.id} ${picture.at(-1).toFixed(0)} ms`);
    await sleep(300);
  }

  console.log(`search_result_to_frame_warm_p50_ms: ${pct(warm, 50).toFixed(0)} ms (${warm.length} of ${targets.length})`);
  console.log(`search_result_to_frame_warm_p95_ms: ${pct(warm, 95).toFixed(0)} ms`);
  console.log(`search_result_to_frame_cold_p50_ms: ${pct(cold, 50).toFixed(0)} ms (${cold.length} of ${targets.length})`);
  console.log(`search_result_to_frame_cold_p95_ms: ${pct(cold, 95).toFixed(0)} ms`);
  console.log(`search_bare_frame_picture_p50_ms: ${pct(picture, 50).toFixed(0)} ms`);
  console.log(`search_bare_frame_picture_p95_ms: ${pct(picture, 95).toFixed(0)} ms`);
  // The goals, with the ratios last: the panel after its wait within 1.2x the bare request plus
  // one frame (16.7 ms), at p50 and p95; a result to its frame under 500 ms warm.
  const goalsMissed = [];
  for (const p of [50, 95]) {
    const limit = 1.2 * pct(baseline, p) + 16.7;
    if (pct(afterDebounce, p) > limit) goalsMissed.push(`panel p${p} ${pct(afterDebounce, p).toFixed(0)} ms after the wait, over ${limit.toFixed(0)} ms`);
  }
  if (warm.length < targets.length) goalsMissed.push(`${targets.length - warm.length} warm jumps never painted their frame`);
  if (pct(warm, 95) > 500) goalsMissed.push(`warm jump p95 ${pct(warm, 95).toFixed(0)} ms, over 500 ms`);
  console.log(`search_verdict: ${goalsMissed.length ? "missed: " + goalsMissed.join("; ") : "every goal met"}`);
  console.log(`search_cold_jump_over_bare_picture_p50: ${(pct(cold, 50) / pct(picture, 50)).toFixed(2)} x`);
  console.log(`search_panel_over_bare_p50: ${(pct(afterDebounce, 50) / pct(baseline, 50)).toFixed(2)} x (goal 1.2x plus 16.7 ms)`);
  console.log(`search_panel_over_bare_p95: ${(pct(afterDebounce, 95) / pct(baseline, 95)).toFixed(2)} x (goal 1.2x plus 16.7 ms)`);
  if (goalsMissed.length) process.exitCode = 1;
} finally {
  for (const c of cleanups.reverse()) await c().catch(() => undefined);
  if (!keep) rmSync(work, { recursive: true, force: true });
}
