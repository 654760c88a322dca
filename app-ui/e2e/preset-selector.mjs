// The chat composer's preset selector as a user meets it: the list with a recommended group when
// its host gives one, and the preset form with the chatgpt account button (which says plainly
// when the sign-in is not configured), the openai model drop-down and the hint when no local
// ollama answers. The shell's answers come from the stand-in bridge, held to the shell's contract.
import { join } from "node:path";
import { bridgedContext } from "./harness.mjs";

const NOT_CONFIGURED = "ChatGPT sign-in is not configured: set GLIMMERBOX_CHATGPT_CLIENT_ID";

export async function presetSelectorChecks({ browser, check, base, enginePort, artifacts }) {
  const context = await bridgedContext(browser, enginePort, {}, null, {
    settings: { aiPresets: [{ id: "local", provider: "custom", url: "http://127.0.0.1:9/v1", model: "m-1", maxContextChars: 512000,
      defaultPreset: true, prompt: "" }] },
    answers: { chatgpt_oauth_status: { logged_in: false, configured: false, setup_hint: NOT_CONFIGURED }, pi_check: {
      available: false, path: null, state: "not_installed", reason: "The coding agent @gb/agent@1.0.0 is not installed.", error: null,
      package: "@gb/agent@1.0.0", name: "@gb/agent", version: "1.0.0" } },
  });
  const page = await context.newPage();
  try {
    await page.goto(`${base}/chat`);
    const trigger = page.locator(".preset-selector .preset-trigger").first();
    await trigger.waitFor({ timeout: 30_000 });

    await check("the preset form offers the chatgpt account, the openai model list and the ollama hint", async () => {
      await trigger.click();
      await page.click(".preset-list .create");
      const form = page.locator(".preset-form");
      await form.waitFor({ timeout: 5_000 });
      await form.locator(".provider-row button", { hasText: "openai" }).click();
      const models = form.locator('select[data-field="openai-model"]');
      await models.waitFor({ timeout: 5_000 });
      await form.locator('select[data-field="openai-model"] option[disabled]', { hasText: "no models found" })
        .waitFor({ state: "attached", timeout: 10_000 });
      await form.locator(".provider-row button", { hasText: "ollama" }).click();
      await form.locator('[data-hint="ollama-missing"]', { hasText: "ollama not detected — type model name manually" })
        .waitFor({ timeout: 15_000 });
      await form.locator(".provider-row button", { hasText: "chatgpt" }).click();
      const account = form.locator('[data-action="chatgpt-account"]');
      await account.waitFor({ timeout: 5_000 });
      if ((await account.textContent()) !== "sign in with chatgpt") throw new Error(`account button reads ${await account.textContent()}`);
      await form.locator("[data-chatgpt-notice]", { hasText: NOT_CONFIGURED }).waitFor({ timeout: 5_000 });
      if (!(await account.isDisabled())) throw new Error("a sign-in that cannot work is offered");
      await page.screenshot({ path: join(artifacts, "preset-form.png") });
      await page.mouse.click(5, 5);
    });
  } finally {
    await context.close();
  }
}
