// A question asked in the home window's chat as a fresh install meets it: the coding agent is
// not installed, so the start fails and the chat says so in its notice. The question must still
// be in the input when the notice is drawn (read by an observer at that very change, the first
// moment a user can look), and stay there, with no toast.
import { join } from "node:path";
import { bridgedContext } from "./harness.mjs";

const QUESTION = "what did I read this morning?";
const REASON = "The coding agent @gb/agent@9.9.9 could not be installed: the package registry does not have it.";

export async function chatQuestionChecks({ browser, check, base, enginePort, artifacts }) {
  const context = await bridgedContext(browser, enginePort, {}, null, {
    settings: { aiPresets: [
      { id: "pi-agent", provider: "pi", url: "", model: "MiniMax-M2.7", maxContextChars: 1000000, defaultPreset: false, prompt: "" },
      { id: "local", provider: "custom", url: "http://127.0.0.1:9/v1", model: "m-1", maxContextChars: 512000, defaultPreset: true, prompt: "" }] },
    answers: {
      get_data_dir: "/tmp/glimmerbox-e2e-data",
      pi_info: { running: false, projectDir: null, pid: null, sessionId: null },
      pi_start: { error: REASON },
      pi_update_config: null,
      pi_check: { available: false, path: null, state: "failed", reason: REASON, error: "error: GET …/9.9.9 - 404",
        package: "@gb/agent@9.9.9", name: "@gb/agent", version: "9.9.9" },
    },
  });
  const page = await context.newPage();
  try {
    await check("a question the missing agent could not take stays in the chat's input, from the notice's first moment", async () => {
      await page.goto(`${base}/home`);
      const input = page.locator(".composer textarea");
      await input.waitFor({ timeout: 30_000 });
      await page.waitForFunction(() => document.querySelector(".composer textarea")?.disabled === false, null, { timeout: 30_000 });
      await page.evaluate(() => {
        window.__keptAtNotice = null;
        const seen = new MutationObserver(() => {
          if (window.__keptAtNotice !== null || !document.querySelector(".chat-agent-notice .agent-reason")?.textContent) return;
          window.__keptAtNotice = document.querySelector(".composer textarea")?.value ?? "no input";
          seen.disconnect();
        });
        seen.observe(document.body, { childList: true, subtree: true, characterData: true });
      });
      await input.fill(QUESTION);
      await page.click("[data-send]:not([disabled])");
      await page.waitForFunction(() => window.__keptAtNotice !== null, null, { timeout: 10_000 });
      const atNotice = await page.evaluate(() => window.__keptAtNotice);
      if (atNotice !== QUESTION) throw new Error(`the input held ${JSON.stringify(atNotice)} when the notice was drawn`);
      const reason = await page.locator(".chat-agent-notice .agent-reason").textContent();
      if (reason !== REASON) throw new Error(`the notice says ${JSON.stringify(reason)}`);
      await page.waitForTimeout(500);
      const kept = await input.inputValue();
      if (kept !== QUESTION) throw new Error(`the input then held ${JSON.stringify(kept)}`);
      const toasts = await page.locator(".toast").allTextContents();
      if (toasts.length) throw new Error(`a toast: ${toasts.join("|")}`);
      const asked = await page.evaluate(() => window.__bridgeLog.filter((c) => c.cmd === "pi_prompt" || c.cmd === "pi_update_config").map((c) => c.cmd));
      if (asked.length) throw new Error(`the page also called ${asked.join(", ")}`);
      await page.screenshot({ path: join(artifacts, "chat-question-kept.png") });
    });
  } finally {
    await context.close();
  }
}
