import { describe, expect, it, vi } from "vitest";
import { engineFetch, reply } from "../../scripts/engine-contract.mjs";
import { sendLogs } from "../onboarding/log-upload";
import { captureLastMinutes, chatHistoryBlock, HISTORY_HEADER, redactPersonal, screenshotSize } from "./feedback";
import { helpLogCut } from "./records";
import { CHAT_STATE_KEY, loadConversation, sendSupportMessage, type SupportDeps } from "./support-chat";

describe("personal details in the chat history", () => {
  it.each([
    ["mail jane.doe+x@example.co.uk now", "mail [EMAIL] now"],
    ["call +1 (415) 555-2671 or 212.555.1234", "call [PHONE] or [PHONE]"],
    ["ssn 123-45-6789", "ssn [SSN]"],
    ["card 4111 1111 1111 1111 and 5555-5555-5555-4444", "card [CARD] and [CARD]"],
    ["api_key: abcdefgh123 password=hunter22hunter token = short", "api_key=[REDACTED] password=[REDACTED] token = short"],
    ["Authorization: Bearer abcdefghijklmnopqrstuvwxyz0123", "Authorization: Bearer [REDACTED]"],
    ["hosts 192.168.1.20, 127.0.0.1 and 0.0.0.0", "hosts [IP], 127.0.0.1 and 0.0.0.0"],
    ["/home/alice/x C:\\Users\\Bob\\y /Users/carol/z", "/home/[USER]/x C:\\Users\\[USER]\\y /Users/[USER]/z"],
    ["version 1.2.3.4.5 and order 12345678", "version 1.2.3.4.5 and order 12345678"],
  ])("%s", (text, expected) => expect(redactPersonal(text)).toBe(expected));
});

describe("the chat history block", () => {
  const conv = (id: string, updatedAt: number, content: unknown, title = "") => ({ id, title, updatedAt, messages: [{ role: "user", content }] });

  it("takes the five newest, titled by title or id, with their messages, redacted", () => {
    const list = [conv("old", 1, "x"), ...[2, 3, 4, 5, 6].map((n) => conv(`c${n}`, n * 1000, `hi me@mail.com ${n}`, n === 6 ? "Newest" : "")),
      { id: "blocks", updatedAt: 500, messages: [{ role: "assistant", content: [{ type: "text", text: "t" }] }] }, "junk"];
    const block = chatHistoryBlock(list);
    expect(block.startsWith(HISTORY_HEADER)).toBe(true);
    expect(block).toContain(`\n--- Newest (${new Date(6000).toISOString()}) ---\n[user] hi [EMAIL] 6`);
    expect(block).toContain("--- c2 (");
    expect(block).not.toContain("--- old");
    expect(block).not.toContain("--- blocks");
    expect(chatHistoryBlock([{ id: "j", updatedAt: 1, messages: [{ role: "assistant", content: [{ type: "text" }] }] }]))
      .toContain('[assistant] [{"type":"text"}]');
  });

  it("a first conversation over the limit leaves only the header", () => {
    expect(chatHistoryBlock([conv("big", 2, "a".repeat(204_800)), conv("small", 1, "b")])).toBe(HISTORY_HEADER);
  });
});

describe("attachments", () => {
  it.each([[3840, 2160, 1920, 1080], [1280, 720, 1280, 720], [1921, 1, 1920, 1]])("%ix%i is sent %ix%i", (w, h, ew, eh) =>
    expect(screenshotSize(w, h)).toEqual({ width: ew, height: eh }));

  it("the recording merges the six newest chunks, and names the step that failed", async () => {
    const calls: { path: string; body: unknown }[] = [];
    const engine = (merge: number, rows = 200) => engineFetch(async (_method: string, path: string, body: unknown) => {
      calls.push({ path, body });
      if (path === "/raw_sql") return rows === 200 ? [{ id: 9, file_path: "/d/b.mp4" }, { id: 8, file_path: "/d/a.mp4" }] : reply(rows, {});
      return merge === 200 ? { video_path: "/d/videos/merged.mp4" } : reply(merge, { error: "no" });
    });
    try {
      vi.stubGlobal("fetch", engine(200));
      expect(await captureLastMinutes()).toBe("/d/videos/merged.mp4");
      expect(calls[0].body).toEqual({ query: "SELECT * FROM video_chunks ORDER BY id DESC LIMIT 6" });
      expect(calls[1]).toEqual({ path: "/experimental/frames/merge", body: { video_paths: ["/d/b.mp4", "/d/a.mp4"] } });
      vi.stubGlobal("fetch", engine(500));
      await expect(captureLastMinutes()).rejects.toThrow("failed to merge video chunks");
      vi.stubGlobal("fetch", engine(200, 400));
      await expect(captureLastMinutes()).rejects.toThrow("failed to fetch video chunks");
    } finally {
      vi.unstubAllGlobals();
    }
  });
});

describe("sending logs with attachments", () => {
  const base = (answer: Record<string, string>, upload: () => unknown = () => true) => {
    const requests: { url: string; init: RequestInit }[] = [];
    const invoked: [string, unknown][] = [];
    const deps = {
      storage: new Map<string, string>([["console_logs", "c"]]) as unknown as Storage,
      invoke: async (cmd: string, args?: Record<string, unknown>) => {
        invoked.push([cmd, args]);
        if (cmd === "get_log_files") return [{ name: "big.log", path: "/l/big.log" }];
        if (cmd === "get_media_file") return { data: btoa("x".repeat(300_000 - 1) + "E") };
        if (cmd === "upload_file_to_s3") return upload();
        if (cmd === "os_version") return "Debian GNU/Linux 12 (bookworm), kernel 6.1.0";
        return "linux";
      },
      fetch: (async (url: string, init: RequestInit) => {
        requests.push({ url, init });
        return Response.json({ data: { signedUrl: "https://s/log", path: "p/1", ...answer, id: "abc" } });
      }) as typeof fetch,
      uuid: () => "m-1",
    };
    (deps.storage as unknown as { getItem: (k: string) => string | null }).getItem = (k) => (k === "console_logs" ? "c" : null);
    (deps.storage as unknown as { setItem: () => void }).setItem = () => undefined;
    return { deps, requests, invoked };
  };
  const shape = (extra: object) => ({ files: 5, cut: helpLogCut, unreadable: () => "", requireFiles: true, ...extra });

  it("puts the screenshot and the video where the service says and names them in the confirmation", async () => {
    const { deps, requests, invoked } = base({ signedUrlScreenshot: "https://s/shot", signedUrlVideo: "https://s/video", screenshotPath: "shot/1", videoPath: "video/1" });
    const shot = new Blob([new Uint8Array([0xff, 0xd8])], { type: "image/jpeg" });
    await sendLogs({ logServiceUrl: "https://logs.example" }, "TAIL", "it broke", deps, shape({ screenshot: shot, videoPath: "/d/videos/m.mp4" }));
    expect(requests.map((r) => [r.init.method, r.url])).toEqual([["POST", "https://logs.example/api/logs"], ["PUT", "https://s/log"],
      ["PUT", "https://s/shot"], ["POST", "https://logs.example/api/logs/confirm"]]);
    const text = String(requests[1].init.body);
    expect(text).toBe(`\n=== big.log ===\n... [truncated, showing last 100KB] ...\n${"x".repeat(102_399)}E\n\n=== Browser Console Logs ===\ncTAIL`);
    expect((requests[2].init.headers as Record<string, string>)["Content-Type"]).toBe("image/jpeg");
    expect(invoked).toContainEqual(["upload_file_to_s3", { filePath: "/d/videos/m.mp4", signedUrl: "https://s/video" }]);
    expect(JSON.parse(String(requests[3].init.body))).toMatchObject({ feedback_text: "it broke", screenshot_url: "shot/1", video_url: "video/1",
      os: "linux", os_version: "Debian GNU/Linux 12 (bookworm), kernel 6.1.0" });
  });

  it("a failed video upload fails the send before the confirmation", async () => {
    const { deps, requests } = base({ signedUrlVideo: "https://s/video", videoPath: "v" }, () => Promise.reject("status 500"));
    await expect(sendLogs({ logServiceUrl: "https://logs.example" }, "", "", deps, shape({ videoPath: "/d/v.mp4" }))).rejects.toThrow("Failed to upload video");
    expect(requests.some((r) => r.url.endsWith("/confirm"))).toBe(false);
  });
});

describe("the support chat", () => {
  const service = (answers: Response[]) => {
    const sent: { url: string; init: RequestInit }[] = [];
    const store = new Map<string, string>();
    const deps: SupportDeps = {
      endpoint: "https://web.example",
      fetch: async (url, init) => {
        sent.push({ url, init: init ?? {} });
        return answers.shift() ?? Response.json({});
      },
      storage: { getItem: (k) => store.get(k) ?? null, setItem: (k, v) => void store.set(k, v) },
      now: () => 1_700_000_000_500,
    };
    return { deps, sent, store };
  };
  const user = { token: "tok", email: "a@b.c", name: null };

  it("the first message starts a chat whose ids are stored; the next one replies in it", async () => {
    const { deps, sent, store } = service([Response.json({ conversationId: "cv1", contactId: "ct1" }), Response.json({})]);
    const first = await sendSupportMessage(deps, user, loadConversation(deps.storage), [], "help");
    expect(JSON.parse(String(sent[0].init.body))).toEqual({ action: "start_chat", email: "a@b.c", body: "help" });
    expect((sent[0].init.headers as Record<string, string>).Authorization).toBe("Bearer tok");
    expect(sent[0].url).toBe("https://web.example/api/intercom");
    expect(loadConversation(deps.storage)).toEqual({ conversationId: "cv1", contactId: "ct1" });
    expect(first.messages).toEqual([{ from: "user", body: "help", timestamp: 1_700_000_000 }]);
    const second = await sendSupportMessage(deps, user, first.conversation, first.messages, "more");
    expect(JSON.parse(String(sent[1].init.body))).toEqual({ action: "user_reply", conversationId: "cv1", body: "more", contactId: "ct1" });
    expect(second.messages.map((m) => m.body)).toEqual(["help", "more"]);
    store.set(CHAT_STATE_KEY, "{not json");
    expect(loadConversation(deps.storage)).toEqual({ conversationId: null, contactId: null });
  });

  it.each([
    [Response.json({ error: "rate limited" }, { status: 429 }), "rate limited"],
    [new Response("oops", { status: 500 }), "failed to start chat"],
  ])("a refused start fails with the service's error or the fallback", async (answer, message) => {
    const { deps } = service([answer]);
    await expect(sendSupportMessage(deps, user, { conversationId: null, contactId: null }, [], "x")).rejects.toThrow(message);
  });
});
