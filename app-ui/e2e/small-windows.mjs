// Checks of the onboarding, notification panel and record sections against the running engine
// harness, in the same stand-in bridge as the other checks (run.mjs calls them).
import { join } from "node:path";

export async function smallWindowChecks({ check, context, base, artifacts, enginePort }) {
  await check("onboarding opens at sign-in and asks for the step's window size", async () => {
    const page = await context.newPage();
    await page.goto(`${base}/onboarding`);
    await page.locator('[data-step="login"] .onb-signin').waitFor({ timeout: 20_000 });
    const sized = await page.evaluate(() => window.__bridgeLog.find((c) => c.cmd === "set_window_size")?.args);
    if (JSON.stringify(sized) !== JSON.stringify({ window: "Onboarding", width: 500, height: 480 })) throw new Error(`sized ${JSON.stringify(sized)}`);
    await page.screenshot({ path: join(artifacts, "onboarding-login.png") });
    await page.close();
  });

  await check("the notification panel shows a stalled audio capture with its built-in texts and hides on dismiss", async () => {
    const page = await context.newPage();
    await page.setViewportSize({ width: 320, height: 180 });
    await page.goto(`${base}/notification-panel`);
    // Sent once, when the page says it listens, as the shell sends a new panel's first update.
    await page.waitForFunction(() => window.__bridgeLog.some((e) => e.event === "notification-panel-ready"), null, { timeout: 20_000 });
    await page.evaluate(() => window.glimmerbox.emit("notification-panel-update", JSON.stringify({ id: "s1", type: "capture_stall",
      title: "Audio recording stopped", body: "ignored", actions: [{ label: "restart", action: "restart_recording", primary: true }] })));
    await page.locator(".notif-card").waitFor({ timeout: 10_000 });
    const title = await page.locator(".notif-title").textContent();
    const action = await page.locator(".notif-action").textContent();
    if (title !== "audio recording stopped" || action !== "RESTART") throw new Error(`card reads ${title} / ${action}`);
    await page.screenshot({ path: join(artifacts, "notification-panel.png") });
    await page.click(".notif-dismiss");
    await page.locator(".notif-card").waitFor({ state: "detached" });
    if (!(await page.evaluate(() => window.__bridgeLog.some((c) => c.cmd === "hide_notification_panel")))) throw new Error("the panel was not hidden");
    await page.close();
  });

  await check("the meetings and memories sections list what the engine holds", async () => {
    const count = async (path) => {
      const body = await (await fetch(`http://127.0.0.1:${enginePort}${path}`)).json();
      return Array.isArray(body) ? body.length : body.data.length;
    };
    const page = await context.newPage();
    for (const [section, path, row] of [["meetings", "/meetings?limit=100", "[data-meeting-id]"], ["memories", "/memories?limit=100", "[data-memory-id]"]]) {
      const expected = await count(path);
      await page.goto(`${base}/home?section=${section}`);
      await page.locator(`[data-records="${section}"]`).waitFor({ timeout: 20_000 });
      if (expected > 0) await page.locator(row).first().waitFor({ timeout: 20_000 });
      else await page.waitForTimeout(1000);
      const shown = await page.locator(row).count();
      if (shown !== Math.min(expected, 100)) throw new Error(`${section}: ${shown} rows shown, the engine holds ${expected}`);
      await page.screenshot({ path: join(artifacts, `${section}-section.png`) });
    }
    await page.close();
  });
  await check("the shortcut reminder's meters draw only when their picture changes: a few frames a second at rest, the sweep still moving", async () => {
    const page = await context.newPage();
    // Counts the animation frames the page asks for (the page's own calls pass through).
    await page.addInitScript(() => {
      const raf = window.requestAnimationFrame;
      window.__frames = 0;
      window.requestAnimationFrame = (fn) => {
        window.__frames++;
        return raf.call(window, fn);
      };
    });
    await page.setViewportSize({ width: 240, height: 60 });
    await page.goto(`${base}/shortcut-reminder`);
    await page.locator('.sr-page [data-meter="screen"]').waitFor({ timeout: 15_000 });
    // Past the start, when the audio bars ease from their first heights to the engine's.
    await page.waitForTimeout(2500);
    const seen = await page.evaluate(async () => {
      const sweep = document.querySelector('[data-meter="screen"]');
      const columns = new Set();
      const frames0 = window.__frames;
      const t0 = performance.now();
      while (performance.now() - t0 < 3000) {
        columns.add(sweep.dataset.column);
        await new Promise((r) => setTimeout(r, 50));
      }
      const audio = document.querySelector('canvas[data-meter="audio"]');
      const pixels = audio.getContext("2d").getImageData(0, 0, audio.width, audio.height).data;
      let drawn = 0;
      for (let i = 3; i < pixels.length; i += 4) if (pixels[i] > 0) drawn++;
      return { framesPerS: (window.__frames - frames0) / 3, columns: columns.size, audioPixels: drawn };
    });
    // It asked for every frame, sixty a second, for a picture that changes a few times a second.
    if (seen.framesPerS > 15) throw new Error(`the reminder asked for ${seen.framesPerS.toFixed(1)} animation frames a second at rest`);
    if (seen.columns < 3) throw new Error(`the sweep stood still: ${seen.columns} columns in 3 s`);
    if (seen.audioPixels === 0) throw new Error("the audio meter is blank");
    await page.screenshot({ path: join(artifacts, "shortcut-reminder.png") });
    await page.close();
  });
}
