import { createServer } from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { ocrRequestBody, ocrToastText, readRegionText, regionToPixels } from "./region-ocr";

describe("region OCR", () => {
  it("maps the drawn rectangle to picture pixels", () => {
    expect(regionToPixels({ x: 110, y: 60, w: 50, h: 25 }, { left: 10, top: 10, width: 960, height: 540 }, { w: 1920, h: 1080 }))
      .toEqual({ x: 200, y: 100, w: 100, h: 50 });
  });

  // A loopback stand-in for the cloud endpoint.
  let server: ReturnType<typeof createServer>;
  let base = "";
  const seen: { auth?: string; body?: unknown }[] = [];
  beforeAll(async () => {
    server = createServer((req, res) => {
      let text = "";
      req.on("data", (c) => (text += c));
      req.on("end", () => {
        seen.push({ auth: req.headers.authorization, body: JSON.parse(text) });
        if (req.headers.authorization !== "Bearer good") {
          res.writeHead(401).end("bad token");
          return;
        }
        res.writeHead(200, { "Content-Type": "application/json" })
          .end(JSON.stringify({ choices: [{ message: { content: "  line one\nline two \n" } }] }));
      });
    });
    await new Promise<void>((r) => server.listen(0, "127.0.0.1", () => r()));
    base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
  });
  afterAll(() => server.close());

  it("posts the region as a data URL with the prompt and answers the trimmed text", async () => {
    expect(await readRegionText(base, "good", "QUJD")).toBe("line one\nline two");
    expect(seen.at(-1)).toEqual({ auth: "Bearer good", body: ocrRequestBody("QUJD") });
  });

  it("reports the status and answer of a refused request, and a missing address", async () => {
    await expect(readRegionText(base, "stale", "QUJD")).rejects.toThrow("API error 401: bad token");
    await expect(readRegionText("", "good", "QUJD")).rejects.toThrow("no cloud address configured");
  });

  it("cuts long text in the toast", () => {
    expect(ocrToastText("x".repeat(121))).toBe(`${"x".repeat(120)}...`);
    expect(ocrToastText("short")).toBe("short");
  });
});
