// Settings → Recording in a Wayland session: the engine harness records the project's headless
// Wayland session (glimmerbox-wayland-session: sway, PipeWire, the screen-cast portal), and the
// section offers no monitor to choose (the desktop's dialog chose them) and follows what the
// engine says across the portal's back-off: the portal's backend killed, the section says so;
// back, the section's warning goes, with nobody asked again.
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { setTimeout as sleep } from "node:timers/promises";
import { bridgedContext, startEngine } from "./harness.mjs";

const inCi = !["", "false", undefined].includes(process.env.CI);
const TOOLS = ["sway", "swaymsg", "wtype", "pipewire", "wireplumber", "dbus-daemon", "gdbus"];
// The engine asks a failed portal again after this many seconds (its own default is 30).
const RETRY_SECS = 3;

// The session program, its first line (the session's environment) and a command a line.
async function startSession(program) {
  const child = spawn(program, [], { stdio: ["pipe", "pipe", "pipe"] });
  let err = "";
  child.stderr.on("data", (d) => (err = (err + d).slice(-2000)));
  const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const next = async () => {
    const { value, done } = await lines.next();
    if (done) throw new Error(`the Wayland session ended: ${err}`);
    return JSON.parse(value);
  };
  const first = await next();
  return {
    env: first.env,
    send: async (command) => {
      child.stdin.write(`${command}\n`);
      const answer = await next();
      if (!answer.ok) throw new Error(`${command}: ${answer.error}`);
      return answer;
    },
    stop: async () => {
      child.stdin.end();
      await new Promise((res) => (child.exitCode !== null ? res() : child.once("exit", res)));
    },
  };
}

export async function waylandRecordingChecks({ browser, check, base, harness, work, artifacts }) {
  const program = process.env.GLIMMERBOX_WAYLAND_SESSION;
  const missing = TOOLS.filter((t) => spawnSync("sh", ["-c", `command -v ${t}`]).status !== 0);
  if (!program) missing.push("glimmerbox-wayland-session (GLIMMERBOX_WAYLAND_SESSION)");
  if (missing.length) {
    if (inCi) await check("recording in a Wayland session", async () => { throw new Error(`missing: ${missing.join(", ")}`); });
    else console.log(`skip recording in a Wayland session: missing ${missing.join(", ")}`);
    return;
  }
  const session = await startSession(program);
  const dataDir = join(work, "wayland-data");
  mkdirSync(dataDir, { recursive: true });
  const engine = await startEngine(harness, dataDir, { vision: true, args: ["--screen-share-retry", String(RETRY_SECS)],
    env: { ...session.env, XDG_CACHE_HOME: join(dataDir, "cache") } });
  const context = await bridgedContext(browser, engine.port, {}, null, {
    // What the shell answers in a Wayland session: it lists no monitors.
    answers: { get_monitors: [], get_audio_devices: [{ name: "Test Mic (input)", isDefault: true }] },
  });
  try {
    const page = await context.newPage();
    const health = async () => (await fetch(`http://127.0.0.1:${engine.port}/health`)).json();
    for (let i = 0; i < 120 && (await health()).display?.screen_access !== "granted"; i++) await sleep(250);

    await check("recording in a Wayland session: no monitor to choose, the portal's note", async () => {
      await page.goto(`${base}/home?section=recording`);
      const body = page.locator('[data-settings-body="recording"]');
      await body.locator('[data-card="wayland-recording"]').waitFor({ timeout: 30_000 });
      if (!(await body.locator('[data-switch="screen-recording"]').count())) throw new Error("no screen recording switch");
      for (const gone of ['[data-switch="all-monitors"]', '[data-card="monitors"]']) {
        if (await body.locator(gone).count()) throw new Error(`${gone} is offered in a Wayland session`);
      }
      if (await body.locator('[data-note="screen-access"]').count()) throw new Error("a warning while the screen is shared");
      await page.screenshot({ path: join(artifacts, "settings-recording-wayland.png") });
    });

    await check("recording in a Wayland session: a dead portal backend is said, and the warning goes once it is back", async () => {
      await session.send("stop-backend");
      const note = page.locator('[data-settings-body="recording"] [data-note="screen-access"]');
      // /health says it within seconds; the section asks every 5 s.
      await note.waitFor({ timeout: 15_000 });
      const said = await note.textContent();
      if (!said.includes("resumes by itself")) throw new Error(`the warning reads "${said}"`);
      await page.screenshot({ path: join(artifacts, "settings-recording-wayland-failed.png") });
      // Down past the back-off, so that an attempt fails meanwhile; then back.
      await sleep((RETRY_SECS + 1) * 1000);
      await session.send("start-backend");
      await note.waitFor({ state: "detached", timeout: (RETRY_SECS + 15) * 1000 });
      const { asked } = await session.send("asked");
      if (asked !== 1) throw new Error(`the user was asked ${asked} times`);
    });
  } finally {
    await context.close();
    await engine.stop();
    await session.stop();
  }
}
