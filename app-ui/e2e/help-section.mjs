// The help section against the running engine harness and a stand-in for the product's log
// service and support chat on loopback: logs, chat history and both attachments go where the
// service says, the share link shows, and the support chat shows replies as text only.
import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { bridgedContext } from "./harness.mjs";

// Records every request; answers the log service's and the support chat's calls.
function serveProductStandIn() {
  const seen = [];
  const server = createServer((req, res) => {
    const chunks = [];
    req.on("data", (c) => chunks.push(c));
    req.on("end", () => {
      const body = Buffer.concat(chunks);
      const cors = { "Access-Control-Allow-Origin": "*", "Access-Control-Allow-Headers": "Content-Type, Authorization",
        "Access-Control-Allow-Methods": "GET, POST, PUT" };
      if (req.method === "OPTIONS") return res.writeHead(204, cors).end();
      seen.push({ method: req.method, url: req.url, type: req.headers["content-type"], auth: req.headers.authorization, body });
      const json = (value) => res.writeHead(200, { ...cors, "Content-Type": "application/json" }).end(JSON.stringify(value));
      const own = `http://127.0.0.1:${server.address().port}`;
      if (req.url === "/api/logs") {
        return json({ data: { signedUrl: `${own}/put/log`, path: "logs/1", signedUrlScreenshot: `${own}/put/shot`, screenshotPath: "shots/1",
          signedUrlVideo: `${own}/put/video`, videoPath: "videos/1" } });
      }
      if (req.url === "/api/logs/confirm") return json({ data: { id: "share-42" } });
      if (req.url === "/api/intercom") {
        const asked = JSON.parse(body.toString());
        if (asked.action === "start_chat") return json({ conversationId: "cv1", contactId: "ct1" });
        if (asked.action === "get_messages") {
          return json({ messages: [{ from: "user", body: "the timeline is empty", timestamp: 1 },
            { from: "admin", body: `<p>we are <b>on it</b></p><img src="${own}/pixel.png" onerror="window.__ran = 1"><script>window.__ran = 1</script>`, timestamp: 2 }] });
        }
      }
      res.writeHead(200, cors).end();
    });
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve({
    url: `http://127.0.0.1:${server.address().port}`, seen, stop: () => server.close(),
  })));
}

// The pixel width of a JPEG, from its first start-of-frame marker.
function jpegWidth(bytes) {
  for (let i = 2; i + 9 < bytes.length;) {
    const marker = bytes[i + 1];
    if (marker >= 0xc0 && marker <= 0xc2) return bytes.readUInt16BE(i + 7);
    i += 2 + bytes.readUInt16BE(i + 2);
  }
  return -1;
}

export async function helpSectionChecks({ check, browser, base, enginePort, artifacts }) {
  const service = await serveProductStandIn();
  const work = mkdtempSync(join(tmpdir(), "glimmerbox-help-e2e-"));
  const wide = join(work, "wide.png");
  const made = spawnSync("convert", ["-size", "3840x2160", "xc:steelblue", wide]);
  const osVersion = "Debian GNU/Linux 12 (bookworm), kernel 6.1.0-test";
  const context = await bridgedContext(browser, enginePort, {}, null, {
    settings: { logServiceUrl: service.url, supportChatUrl: service.url, analyticsId: "a-1",
      user: { id: "u-1", token: "tok-1", email: "me@example.com", name: "Me" } },
    answers: {
      get_log_files: [{ name: "brindlewood.log", path: "/logs/brindlewood.log", modified_at: 1 }],
      get_media_file: { data: Buffer.from("engine started\n").toString("base64"), mimeType: "text/plain" },
      chat_history_list: [{ id: "c1", title: "Why no audio", updatedAt: Date.now(), messages: [{ role: "user", content: "write to me@example.com" }] }],
      os_version: osVersion,
      "plugin:app|version": "2.2.166",
      upload_file_to_s3: true,
    },
  });
  try {
    await check("the help section sends logs, history, a scaled screenshot and the last minutes of recording, then shows the share link", async () => {
      if (made.status !== 0) throw new Error(`convert failed: ${made.stderr}`);
      const page = await context.newPage();
      await page.goto(`${base}/home?section=help`);
      await page.locator('[data-records="help"]').waitFor({ timeout: 20_000 });
      await page.fill(".help-text", "the timeline is empty");
      await page.setInputFiles("[data-screenshot-picker]", wide);
      const preview = page.locator('img[alt="Screenshot preview"]');
      await preview.waitFor({ timeout: 10_000 });
      await page.click('[data-action="attach-recording"]');
      await page.locator('[data-action="attach-recording"].selected').waitFor({ timeout: 60_000 });
      await page.screenshot({ path: join(artifacts, "help-attached.png") });
      await page.click('[data-action="send-feedback"]');
      const link = await page.locator("[data-share-link]").getAttribute("data-share-link", { timeout: 20_000 });
      if (link !== `${service.url}/logs/share-42`) throw new Error(`share link ${link}`);
      await page.screenshot({ path: join(artifacts, "help-sent.png") });

      const put = (path) => service.seen.find((r) => r.method === "PUT" && r.url === path);
      const text = put("/put/log")?.body.toString() ?? "";
      for (const part of ["=== brindlewood.log ===\nengine started", "=== Browser Console Logs ===",
        "=== Pi Chat History (PII redacted) ===\n\n--- Why no audio (", "[user] write to [EMAIL]"]) {
        if (!text.includes(part)) throw new Error(`the log text lacks ${JSON.stringify(part)}:\n${text.slice(-400)}`);
      }
      if (text.includes("me@example.com")) throw new Error("the chat history was sent unredacted");
      const shot = put("/put/shot");
      if (shot?.type !== "image/jpeg" || jpegWidth(shot.body) !== 1920) throw new Error(`screenshot ${shot?.type}, ${shot && jpegWidth(shot.body)} wide`);
      const upload = await page.evaluate(() => window.__bridgeLog.find((c) => c.cmd === "upload_file_to_s3")?.args);
      if (upload?.signedUrl !== `${service.url}/put/video` || !/\/videos\/[^/]+$/.test(upload.filePath)) throw new Error(`video upload ${JSON.stringify(upload)}`);
      const confirm = JSON.parse(service.seen.find((r) => r.url === "/api/logs/confirm").body.toString());
      const expected = { path: "logs/1", identifier: "u-1", type: "user", os: "linux", os_version: osVersion, app_version: "2.2.166",
        feedback_text: "the timeline is empty", screenshot_url: "shots/1", video_url: "videos/1", glimmerbox_id: "a-1" };
      for (const [key, value] of Object.entries(expected)) {
        if (confirm[key] !== value) throw new Error(`confirmation ${key}: ${JSON.stringify(confirm[key])}`);
      }
      await page.click('[data-action="dismiss-share"]');
      if ((await page.inputValue(".help-text")) !== "" || (await preview.count()) !== 0) throw new Error("dismiss left the form filled");
      await page.close();
    });

    await check("the live support chat starts a conversation and shows the team's HTML reply as text, loading nothing", async () => {
      const page = await context.newPage();
      await page.goto(`${base}/home?section=help`);
      await page.click("[data-support-chat] .help-collapse");
      await page.fill(".help-chat-input input", "the timeline is empty");
      await page.press(".help-chat-input input", "Enter");
      const reply = page.locator('.help-chat-message[data-from="support"] .help-chat-body');
      await reply.waitFor({ timeout: 20_000 });
      if ((await reply.textContent()) !== "we are on it") throw new Error(`reply reads ${await reply.textContent()}`);
      const start = JSON.parse(service.seen.find((r) => r.url === "/api/intercom").body.toString());
      if (JSON.stringify(start) !== JSON.stringify({ action: "start_chat", email: "me@example.com", name: "Me", body: "the timeline is empty" })) {
        throw new Error(`started with ${JSON.stringify(start)}`);
      }
      if (!service.seen.every((r) => r.url !== "/api/intercom" || r.auth === "Bearer tok-1")) throw new Error("a chat request lacked the token");
      if (await page.evaluate(() => window.__ran)) throw new Error("the reply's markup ran");
      if (service.seen.some((r) => r.url === "/pixel.png")) throw new Error("the reply's image was loaded");
      const stored = await page.evaluate(() => localStorage.getItem("intercom_chat_state"));
      if (stored !== JSON.stringify({ conversationId: "cv1", contactId: "ct1" })) throw new Error(`stored ${stored}`);
      await page.screenshot({ path: join(artifacts, "help-support-chat.png") });
      await page.close();
    });
  } finally {
    await context.close();
    service.stop();
    rmSync(work, { recursive: true, force: true });
  }

  await check("without a log service or an e-mail the help section sends nothing and offers no live chat", async () => {
    const bare = await bridgedContext(browser, enginePort, {}, null, { settings: { user: { token: "t" } } });
    const page = await bare.newPage();
    await page.goto(`${base}/home?section=help`);
    await page.locator('[data-records="help"] [data-not-configured]').waitFor({ timeout: 20_000 });
    if (!(await page.locator('[data-action="send-feedback"]').isDisabled())) throw new Error("send is enabled without a log service");
    if ((await page.locator("[data-support-chat]").count()) !== 0) throw new Error("live chat offered without an e-mail");
    await bare.close();
  });
}
