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
}
