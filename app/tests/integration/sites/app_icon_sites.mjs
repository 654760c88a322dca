// Loads each page address given on the command line in headless chromium and prints what its
// app-icon pictures did (the page's own window.iconOutcome) and the addresses its frames show,
// as JSON {"<address>": outcome}. The host name
// evil.example resolves to 127.0.0.1, so a page of "another site" needs no network.
// GLIMMERBOX_APP_UI_DIR names the interface project, whose node_modules hold playwright-core.
import { createRequire } from "node:module";

const require = createRequire(`${process.env.GLIMMERBOX_APP_UI_DIR}/package.json`);
const { chromium } = require("playwright-core");

const browser = await chromium.launch({
  executablePath: process.env.GLIMMERBOX_CHROMIUM ?? "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--host-resolver-rules=MAP evil.example 127.0.0.1"],
});
const result = {};
try {
  for (const address of process.argv.slice(2)) {
    const page = await browser.newPage();
    await page.goto(address);
    const outcome = await page.waitForFunction(() => window.iconOutcome, null, { timeout: 30_000 });
    // Each frame the page holds, by the address it shows: one the browser refused to show
    // shows its error page instead.
    result[address] = { ...(await outcome.jsonValue()), frames: page.frames().slice(1).map((f) => f.url()) };
    await page.close();
  }
} finally {
  await browser.close();
}
console.log(JSON.stringify(result));
