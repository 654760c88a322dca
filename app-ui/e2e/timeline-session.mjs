// The timeline window's close report: opened on the seeded day with analytics allowed and its
// host a loopback collector, the page shows a frame, then goes (its window closes); the collector
// receives "timeline_loading_time_total" with the session's counters.
import { createServer } from "node:http";
import { bridgedContext } from "./harness.mjs";

function collector() {
  const events = [];
  const server = createServer((req, res) => {
    const cors = { "Access-Control-Allow-Origin": req.headers.origin ?? "*", "Access-Control-Allow-Headers": "content-type",
      "Access-Control-Allow-Methods": "POST, OPTIONS" };
    if (req.method === "OPTIONS") return res.writeHead(204, cors).end();
    let body = "";
    req.on("data", (d) => (body += d));
    req.on("end", () => {
      try {
        events.push(JSON.parse(body));
      } catch {}
      res.writeHead(200, { ...cors, "Content-Type": "application/json" }).end("{}");
    });
  });
  return new Promise((res) => server.listen(0, "127.0.0.1", () => res({ events, url: `http://127.0.0.1:${server.address().port}`,
    stop: () => new Promise((r) => server.close(r)) })));
}

export async function timelineSessionChecks({ browser, check, base, enginePort }) {
  const sink = await collector();
  const context = await bridgedContext(browser, enginePort, {}, `${base}/media`, {
    settings: { analyticsEnabled: true, analyticsKey: "k-1", analyticsHost: sink.url, analyticsId: "a-1" },
  });
  try {
    await check("closing the timeline sends its session: duration, loading share, frames viewed and failed, day changes", async () => {
      const page = await context.newPage();
      await page.goto(`${base}/`);
      await page.waitForFunction(() => {
        const img = document.querySelector("img.frame-media");
        return img && img.complete && img.naturalWidth > 0;
      }, undefined, { timeout: 30_000 });
      await page.waitForTimeout(500);
      await page.close({ runBeforeUnload: true });
      const deadline = Date.now() + 10_000;
      let event;
      while (!(event = sink.events.find((e) => e.event === "timeline_loading_time_total")) && Date.now() < deadline) {
        await new Promise((r) => setTimeout(r, 100));
      }
      if (!event) throw new Error(`no close event among ${sink.events.map((e) => e.event).join(", ")}`);
      const p = event.properties;
      for (const key of ["session_duration_ms", "loading_time_ms", "loading_percentage", "frames_viewed", "frames_failed", "date_changes"]) {
        if (typeof p[key] !== "number") throw new Error(`${key} is ${JSON.stringify(p[key])}`);
      }
      if (p.session_duration_ms <= 0 || p.frames_viewed < 1) throw new Error(`counters ${JSON.stringify(p)}`);
      if (p.loading_time_ms > p.session_duration_ms || p.loading_percentage > 100) throw new Error(`loading share ${JSON.stringify(p)}`);
      if (!sink.events.some((e) => e.event === "timeline_opened")) throw new Error("no timeline_opened before it");
    });
  } finally {
    await context.close();
    await sink.stop();
  }
}
