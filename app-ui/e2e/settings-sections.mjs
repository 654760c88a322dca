// The settings dialog's sections on the engine harness: each section's body is painted, and
// its main change lands in the stored settings or reaches the shell as the command the
// application serves. The shell's device and disk commands get fixed answers.
import { join } from "node:path";
import { bridgedContext } from "./harness.mjs";

const ANSWERS = {
  get_monitors: [{ id: 1, stableId: "DP-1_1920x1080_0", name: "DP-1", width: 1920, height: 1080, isDefault: true }],
  get_audio_devices: [{ name: "Test Mic (input)", isDefault: true }, { name: "Test Speakers (output)", isDefault: true }],
  get_data_dir: "/tmp/glimmerbox-e2e-data",
  get_disk_usage: { recording_since: new Date(Date.now() - 90 * 86_400_000).toISOString(), total_data_bytes: 3 * 1_073_741_824,
    available_space_bytes: 9 * 1_073_741_824, total_data_size: "3.0 GB", available_space: "9.0 GB",
    media: { monitors: [{ name: "DP-1", size: "2.5 GB", size_bytes: 2.5 * 1_073_741_824 }], audios_size: "0.4 GB", videos_size: "2.5 GB",
      total_media_size: "2.9 GB" },
    other: { database_size: "100 MB", logs_size: "2 MB" }, total_cache_size: "0 KB" },
  get_hardware_capability: { hasGpu: false, cpuCores: 8, totalMemoryGb: 16, isWeakForLargeModel: false, recommendedEngine: "whisper-large-v3-turbo", reason: "" },
  stop_glimmerbox: null,
  spawn_glimmerbox: null,
  update_global_shortcuts: null,
  suspend_global_shortcuts: null,
  resume_global_shortcuts: null,
  show_shortcut_reminder: null,
  pipe_suggestions_update_settings: null,
};

export async function settingsSectionChecks({ browser, check, base, enginePort, artifacts }) {
  const context = await bridgedContext(browser, enginePort, {}, `${base}/media`, {
    answers: ANSWERS,
    settings: { showGlimmerboxShortcut: "Super+Alt+S", port: enginePort, dataDir: "default", ignoredWindows: [] },
  });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  const stored = (key) => page.evaluate(async (k) => (await window.glimmerbox.invoke("store_get", { path: "store.bin", key: "settings" }))?.[k], key);
  const waitStored = (key, want) => page.waitForFunction(async ([k, w]) => {
    const s = await window.glimmerbox.invoke("store_get", { path: "store.bin", key: "settings" });
    return JSON.stringify(s?.[k]) === JSON.stringify(w);
  }, [key, want], { timeout: 10_000 });
  const commandsCalled = () => page.evaluate(() => window.__bridgeLog.filter((e) => e.cmd).map((e) => e.cmd));
  const open = async (section) => {
    await page.click(`[data-section="${section}"]`);
    await page.locator(`[data-settings-body="${section}"]`).waitFor({ timeout: 15_000 });
  };

  await page.goto(`${base}/home?section=general`);
  await page.locator('[role="dialog"]').waitFor({ timeout: 30_000 });

  await check("every settings section paints its body with its icon", async () => {
    for (const section of ["general", "display", "shortcuts", "recording", "privacy", "storage"]) {
      await open(section);
      const icon = await page.locator(`[data-section="${section}"] svg`).count();
      if (icon === 0) throw new Error(`the ${section} entry has no icon`);
      await page.screenshot({ path: join(artifacts, `settings-${section}.png`) });
    }
  });

  await check("general: the shell's update events show the update notice", async () => {
    await open("general");
    await page.evaluate(() => window.glimmerbox.emit("update-downloading", { version: "9.9.9" }));
    await page.locator('[data-settings-body="general"] [data-update-notice="downloading"]').waitFor({ timeout: 5_000 });
    await page.evaluate(() => window.glimmerbox.emit("update-available", { version: "9.9.9" }));
    const notice = page.locator('[data-settings-body="general"] [data-update-notice="ready"]');
    await notice.waitFor({ timeout: 5_000 });
    if (!(await notice.textContent()).includes("9.9.9")) throw new Error(`notice reads ${await notice.textContent()}`);
  });

  await check("recording: an invalid port is said and not stored, a valid one is, and Apply & Restart stops and starts the engine", async () => {
    await open("recording");
    const port = page.locator('[data-field="port"]');
    const before = await stored("port");
    await port.fill("80");
    await page.locator('[data-error="port"]').waitFor({ timeout: 5_000 });
    if ((await stored("port")) !== before) throw new Error(`an invalid port was stored: ${await stored("port")}`);
    const apply = page.locator('[data-apply-restart="top"]');
    if ((await apply.count()) && !(await apply.isDisabled())) throw new Error("Apply & Restart offered with an invalid port");
    await port.fill("45123");
    await waitStored("port", 45123);
    await page.locator('[data-error="port"]').waitFor({ state: "detached", timeout: 5_000 });
    await page.click('[data-apply-restart="top"]');
    await page.waitForFunction(() => {
      const cmds = window.__bridgeLog.filter((e) => e.cmd).map((e) => e.cmd);
      const stop = cmds.lastIndexOf("stop_glimmerbox");
      return stop >= 0 && cmds.indexOf("spawn_glimmerbox", stop) > stop;
    }, null, { timeout: 10_000 });
    await page.getByText("settings updated successfully", { exact: false }).first().waitFor({ timeout: 10_000 });
    await page.screenshot({ path: join(artifacts, "settings-recording-restarted.png") });
  });

  await check("shortcuts: a taken combination is refused with its message and not stored", async () => {
    await open("shortcuts");
    const before = await stored("searchShortcut");
    await page.click('[data-shortcut="searchShortcut"] [data-action="record"]');
    await page.keyboard.down("Meta");
    await page.keyboard.down("Alt");
    await page.keyboard.press("S");
    await page.keyboard.up("Alt");
    await page.keyboard.up("Meta");
    await page.getByText('this shortcut is already used by "show glimmerbox shortcut"', { exact: false }).first().waitFor({ timeout: 5_000 });
    if ((await stored("searchShortcut")) !== before) throw new Error("the taken combination was stored");
    await page.screenshot({ path: join(artifacts, "settings-shortcut-conflict.png") });
    // A free one is saved and registered with the shell.
    await page.click('[data-shortcut="searchShortcut"] [data-action="record"]');
    await page.keyboard.down("Control");
    await page.keyboard.press("K");
    await page.keyboard.up("Control");
    await waitStored("searchShortcut", "Ctrl+K");
    await page.waitForFunction(() => window.__bridgeLog.some((e) => e.cmd === "update_global_shortcuts"), null, { timeout: 5_000 });
  });

  await check("privacy: an application picked in the multi-select is stored as ignored", async () => {
    await open("privacy");
    await page.click('[data-multiselect="ignoredWindows"] .ms-trigger');
    await page.fill('[data-multiselect="ignoredWindows"] .ms-list input', "Secret Notes");
    await page.getByText('Add "Secret Notes"').click();
    await waitStored("ignoredWindows", ["Secret Notes"]);
    await page.locator('[data-multiselect="ignoredWindows"] [data-badge="Secret Notes"]').waitFor();
  });

  await check("storage: the local tab shows the shell's disk usage; signed out, archive and sync ask nothing", async () => {
    await open("storage");
    await page.locator('[data-disk-usage="ready"] [data-field="months"]').waitFor({ timeout: 10_000 });
    const usage = await page.locator("[data-usage]").getAttribute("data-usage");
    if (usage !== "25") throw new Error(`usage bar at ${usage}%, not 25%`);
    if (!(await commandsCalled()).includes("get_disk_usage")) throw new Error("get_disk_usage never called");
    await page.click('[data-tab="archive"]');
    await page.locator('[data-tab-body="archive"]').waitFor();
    // Without a token the switch sends nothing.
    const asked = [];
    page.on("request", (r) => { if (/\/archive\/(init|configure)/.test(r.url())) asked.push(r.url()); });
    await page.click('[data-switch="cloud-archive"]');
    await page.waitForTimeout(500);
    if (asked.length) throw new Error(`signed out, the switch sent ${asked.join(", ")}`);
    if ((await page.locator('[data-switch="cloud-archive"]').getAttribute("aria-checked")) !== "false") throw new Error("the switch turned on signed out");
    await page.click('[data-tab="sync"]');
    await page.locator('[data-tab-body="sync"][data-phase="onboarding"]').waitFor({ timeout: 10_000 });
    if ((await commandsCalled()).some((c) => c === "init_sync")) throw new Error("init_sync called without a signed-in user");
    await page.screenshot({ path: join(artifacts, "settings-storage-sync-signed-out.png") });
  });

  await check("the settings sections raised no page error", async () => {
    if (errors.length) throw new Error(errors.join("; "));
  });
  await context.close();
  await syncPasswordChecks({ browser, check, base, enginePort, artifacts });
}

// A signed-in user whose account's keys another machine made: every automatic way is refused,
// so the tab asks; a short password is refused before the shell hears of it, a wrong one shows
// the shell's reason.
async function syncPasswordChecks({ browser, check, base, enginePort, artifacts }) {
  const refused = "failed to initialize sync: wrong password";
  const context = await bridgedContext(browser, enginePort, {}, `${base}/media`, {
    answers: { ...ANSWERS, get_sync_status: { enabled: false, isSyncing: false, lastSync: null, lastError: null, storageUsed: null,
      deviceCount: null, machineId: "machine-1" },
      get_sync_config: { enabled: false, syncIntervalMinutes: 5, syncTranscripts: true, syncOcr: true, syncAudio: false, syncFrames: false },
      get_sync_devices: [], get_sync_password: null, init_sync: { error: refused }, set_sync_enabled: null },
    settings: { port: enginePort, dataDir: "default", accountServiceUrl: "http://127.0.0.1:9",
      user: { token: "token-of-ada", id: "user-ada" } },
  });
  const page = await context.newPage();
  const inits = () => page.evaluate(() => window.__bridgeLog.filter((e) => e.cmd === "init_sync").length);
  await page.goto(`${base}/home?section=storage`);
  await check("sync: refused keys lead to the password view; short and wrong passwords are told apart", async () => {
    await page.click('[data-section="storage"]');
    await page.click('[data-tab="sync"]');
    await page.locator('[data-tab-body="sync"][data-phase="password"]').waitFor({ timeout: 15_000 });
    const before = await inits();
    if (before !== 1) throw new Error(`the automatic set-up tried init_sync ${before} times, not once (the new password)`);
    await page.fill('[data-field="sync-password"]', "seven77");
    await page.click('[data-action="enable-sync"]');
    await page.getByText("Password must be at least 8 characters").waitFor({ timeout: 5_000 });
    if ((await inits()) !== before) throw new Error("a 7-character password reached the shell");
    await page.fill('[data-field="sync-password"]', "not the first machine's");
    await page.press('[data-field="sync-password"]', "Enter");
    await page.getByText(refused).waitFor({ timeout: 5_000 });
    await page.getByText("failed to initialize sync", { exact: true }).waitFor({ timeout: 5_000 });
    if ((await page.locator('[data-tab-body="sync"]').getAttribute("data-phase")) !== "password") throw new Error("left the password view");
    await page.screenshot({ path: join(artifacts, "settings-storage-sync-password.png") });
  });
  await check("archive: signed in with no sync password kept, the switch sends nothing and says what is missing", async () => {
    const asked = [];
    page.on("request", (r) => { if (/\/archive\/(init|configure)/.test(r.url())) asked.push(r.url()); });
    await page.click('[data-tab="archive"]');
    await page.locator('[data-tab-body="archive"]').waitFor();
    await page.click('[data-switch="cloud-archive"]');
    const notice = page.locator('[data-field="archive-needs-password"]');
    await notice.waitFor({ timeout: 5_000 });
    if (!(await notice.textContent()).includes("cloud sync password")) throw new Error(`the notice reads ${await notice.textContent()}`);
    const asks = await page.evaluate(() => window.__bridgeLog.filter((e) => e.cmd === "get_sync_password").length);
    if (asks === 0) throw new Error("the switch never asked the shell for the sync password");
    if (asked.length) throw new Error(`without a password the switch sent ${asked.join(", ")}`);
    if ((await page.locator('[data-switch="cloud-archive"]').getAttribute("aria-checked")) !== "false") throw new Error("the switch turned on");
    await page.screenshot({ path: join(artifacts, "settings-storage-archive-needs-password.png") });
  });
  await context.close();
}
