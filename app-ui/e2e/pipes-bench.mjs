// The pipes section in headless chromium with PIPES installed pipes (default 100) of RUNS_PER_PIPE
// runs each (default 50), served by a loopback stand-in for the engine's pipe routes. Prints
// `name: value unit` lines:
//   pipes_section_first_paint_ms   median of LOADS (5) page loads, navigation start until the list
//     holds every pipe and the cards filling the window are painted (the animation frame after;
//     the section draws only the cards in view, the plain rows draw them all)
//   pipes_section_scroll_frame_p95_ms / _p50_ms   frame times while the list scrolls 40 px per
//     animation frame from top to bottom and back for 3 s, in a browser whose frames are not
//     held to the display's rate, so that a frame's time is its own work (script, layout, paint)
//   plain_rows_first_paint_ms, plain_rows_scroll_frame_p95_ms   the baseline: the same answer
//     rendered as plain rows (name, schedule, one mark per run) by a bare script, measured alike
//   ratio lines for both figures
// Goals: first paint under 300 ms and scroll frames under 16 ms at p95.
// Environment: GLIMMERBOX_UI_OUT (the built pages), GLIMMERBOX_CHROMIUM.
import { existsSync } from "node:fs";
import { createServer } from "node:http";
import { bridgedContext, chromiumPath, launchChromium, missing, servePages } from "./harness.mjs";

const PIPES = Number(process.env.PIPES ?? 100);
const RUNS_PER_PIPE = Number(process.env.RUNS_PER_PIPE ?? 50);
const LOADS = Number(process.env.LOADS ?? 5);
const quantile = (xs, q) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * q))];

if (!existsSync(chromiumPath)) missing(`chromium (${chromiumPath})`);
const uiOut = process.env.GLIMMERBOX_UI_OUT;
if (!uiOut || !existsSync(uiOut)) {
  console.error(`GLIMMERBOX_UI_OUT not found at ${uiOut}`);
  process.exit(1);
}
let chromium;
try {
  chromium = (await import("playwright-core")).chromium;
} catch {
  missing("playwright-core (run npm ci in app-ui)");
}

// The installed list as the engine answers /pipes?include_executions=true.
function pipeList() {
  const now = Date.now();
  const statuses = ["completed", "completed", "completed", "failed", "timed_out"];
  return Array.from({ length: PIPES }, (_, i) => {
    const name = `pipe-${String(i).padStart(3, "0")}`;
    const schedule = i % 2 ? "every 1h" : "0 9 * * *";
    const runs = Array.from({ length: RUNS_PER_PIPE }, (_, r) => {
      const started = now - (r + 1) * 3_600_000 - i * 1000;
      return { id: i * RUNS_PER_PIPE + r + 1, status: statuses[(i + r) % statuses.length], trigger_type: "scheduled",
        started_at: new Date(started).toISOString(), finished_at: new Date(started + 42_000).toISOString(), duration_ms: 42_000,
        error_type: null, error_message: null, stdout: `{"type":"text","text":"summary of run ${r}"}` };
    });
    return { config: { name, schedule, enabled: i % 3 !== 0, connections: [] }, is_running: false,
      last_run: runs[0].started_at, last_success: runs[0].status === "completed", last_error: null,
      raw_content: `---\nschedule: ${schedule}\n---\n\nSummarise my day.\n`, recent_executions: runs };
  });
}

// The baseline page: the same answer, fetched and written as plain rows.
const plainPage = (port) => `<!doctype html><html><head><meta charset="utf-8"><style>
body{margin:0;font:13px sans-serif} #list{height:100vh;overflow:auto} .row{padding:8px 12px;border-bottom:1px solid #ddd}
.run{display:inline-block;width:6px;height:6px;margin-right:2px;background:#8c8} .run.failed{background:#c88}
</style></head><body><div id="list"></div><script>
fetch("http://localhost:${port}/pipes?include_executions=true").then((r) => r.json()).then((body) => {
  const rows = body.data.map((p) => '<div class="row" data-row><b>' + p.config.name + '</b> ' + p.config.schedule + '<br>' +
    p.recent_executions.map((e) => '<span class="run ' + e.status + '"></span>').join("") + '</div>').join("");
  document.getElementById("list").innerHTML = rows;
});
</script></body></html>`;

function serveEngine() {
  const list = JSON.stringify({ data: pipeList(), success: true });
  const server = createServer((req, res) => {
    const cors = { "Access-Control-Allow-Origin": "*", "Access-Control-Allow-Headers": "*", "Access-Control-Allow-Methods": "*" };
    if (req.method === "OPTIONS") return res.writeHead(204, cors).end();
    const path = new URL(req.url, "http://x").pathname;
    if (path === "/plain") return res.writeHead(200, { "Content-Type": "text/html" }).end(plainPage(server.address().port));
    if (path === "/pipes") return res.writeHead(200, { ...cors, "Content-Type": "application/json" }).end(list);
    if (path === "/health") return res.writeHead(200, { ...cors, "Content-Type": "application/json" }).end('{"status":"healthy"}');
    res.writeHead(200, { ...cors, "Content-Type": "application/json" }).end('{"data":[]}');
  });
  return new Promise((res) => server.listen(0, "127.0.0.1", () => res({ port: server.address().port, stop: async () => server.close() })));
}

// Whether the page shows `count` rows matching `selector`: all of them in the page, or a list
// that says it holds them with the window filled by the rows it draws.
function shown([selector, count]) {
  const rows = document.querySelectorAll(selector);
  if (rows.length >= count) return true;
  const list = rows[0]?.parentElement;
  return Number(list?.dataset.total) >= count && rows[rows.length - 1].getBoundingClientRect().bottom >= innerHeight;
}

// Milliseconds from navigation start until `count` rows are shown (above) and a frame with them
// has been painted.
async function firstPaint(page, url, selector, count) {
  await page.goto(url);
  const at = await page.waitForFunction(`(${shown})(${JSON.stringify([selector, count])}) && performance.now()`, undefined,
    { timeout: 60_000, polling: "raf" });
  return at.jsonValue();
}

// Frame times while `scroller` scrolls 40 px a frame down to the bottom and back for `ms`.
async function scrollFrames(page, scroller, ms) {
  return page.evaluate(([s, duration]) => new Promise((resolve) => {
    const el = document.querySelector(s);
    const frames = [];
    let last = performance.now(), dir = 1;
    const start = last;
    const tick = (t) => {
      frames.push(t - last);
      last = t;
      if (el.scrollTop + el.clientHeight >= el.scrollHeight - 1) dir = -1;
      else if (el.scrollTop <= 0) dir = 1;
      el.scrollTop += 40 * dir;
      if (t - start < duration) requestAnimationFrame(tick);
      else resolve(frames.slice(1));
    };
    requestAnimationFrame(tick);
  }), [scroller, ms]);
}

const cleanups = [];
try {
  const engine = await serveEngine();
  cleanups.push(engine.stop);
  const pages = await servePages(uiOut);
  cleanups.push(pages.stop);
  const browser = await launchChromium(chromium);
  cleanups.push(async () => browser.close());
  const context = await bridgedContext(browser, engine.port);
  const page = await context.newPage();

  const section = [];
  const plain = [];
  for (let i = 0; i < LOADS; i++) {
    section.push(await firstPaint(page, `${pages.base}/home?section=pipes`, ".pipe-card", PIPES));
    plain.push(await firstPaint(page, `http://127.0.0.1:${engine.port}/plain`, "[data-row]", PIPES));
  }
  // Scrolling in a browser with unthrottled frames.
  const free = await chromium.launch({ executablePath: chromiumPath, headless: true,
    args: ["--no-sandbox", "--disable-frame-rate-limit", "--disable-gpu-vsync"] });
  cleanups.push(async () => free.close());
  const scrollPage = await (await bridgedContext(free, engine.port)).newPage();
  const settle = async (url, selector) => {
    await scrollPage.goto(url);
    await scrollPage.waitForFunction(`(${shown})(${JSON.stringify([selector, PIPES])})`, undefined, { timeout: 60_000 });
  };
  await settle(`${pages.base}/home?section=pipes`, ".pipe-card");
  const sectionFrames = await scrollFrames(scrollPage, "main.content", 3000);
  // The frames count only if the list really follows the scroll: at the bottom its last card is drawn.
  const lastDrawn = await scrollPage.evaluate(async (name) => {
    const el = document.querySelector("main.content");
    el.scrollTop = el.scrollHeight;
    for (let i = 0; i < 10; i++) await new Promise((r) => requestAnimationFrame(r));
    return document.querySelector(`.pipe-card[data-pipe="${name}"]`) !== null;
  }, `pipe-${String(PIPES - 1).padStart(3, "0")}`);
  if (!lastDrawn) throw new Error("the pipes section did not draw its last card when scrolled to the bottom");
  await settle(`http://127.0.0.1:${engine.port}/plain`, "[data-row]");
  const plainFrames = await scrollFrames(scrollPage, "#list", 3000);

  const firstMs = quantile(section, 0.5);
  const plainMs = quantile(plain, 0.5);
  const p95 = quantile(sectionFrames, 0.95);
  const plainP95 = quantile(plainFrames, 0.95);
  console.log(`pipes_section_first_paint_ms: ${firstMs.toFixed(1)} ms`);
  console.log(`plain_rows_first_paint_ms: ${plainMs.toFixed(1)} ms`);
  console.log(`pipes_section_first_paint_ratio: ${(firstMs / plainMs).toFixed(2)} x`);
  console.log(`pipes_section_scroll_frame_p50_ms: ${quantile(sectionFrames, 0.5).toFixed(1)} ms`);
  console.log(`pipes_section_scroll_frame_p95_ms: ${p95.toFixed(1)} ms`);
  console.log(`plain_rows_scroll_frame_p95_ms: ${plainP95.toFixed(1)} ms`);
  console.log(`pipes_section_scroll_frame_p95_ratio: ${(p95 / plainP95).toFixed(2)} x`);
  console.log(`pipes_section_frames_measured: ${sectionFrames.length} frames`);
  console.log(`plain_rows_frames_measured: ${plainFrames.length} frames`);
} finally {
  for (const stop of cleanups.reverse()) await stop().catch(() => undefined);
}
