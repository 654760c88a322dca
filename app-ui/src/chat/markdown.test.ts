import { createElement } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { ChatMarkdown, safeUrl, timelineTarget } from "./markdown";

const html = (text: string) => renderToStaticMarkup(createElement(ChatMarkdown, { text }));

describe("chat markdown", () => {
  it("shows raw HTML from the agent as text, never as elements", () => {
    const out = html('before <img src=x onerror="alert(1)"> <script>alert(2)</script> after');
    expect(out).not.toMatch(/<img|<script/i);
    expect(out).toContain("&lt;img src=x onerror=&quot;alert(1)&quot;&gt;");
  });

  it.each(["javascript:alert(1)", "JaVaScRiPt:alert(1)", " java\tscript:alert(1)", "data:text/html,<b>x</b>", "vbscript:x"])(
    "a %j link becomes inert", (href) => {
      expect(safeUrl(href)).toBe("");
      if (/\s/.test(href)) return;
      expect(html(`[click](${href})`)).not.toContain("href=");
    });

  it("keeps web links (new window, no opener) and makes product links timeline moves", () => {
    expect(html("[site](https://example.org/a)")).toContain('href="https://example.org/a" target="_blank" rel="noopener noreferrer"');
    expect(html("[frame](brindlewood://frame/123)")).toContain('data-timeline-link="brindlewood://frame/123"');
    expect(timelineTarget("brindlewood://frame/123")).toEqual({ frameId: "123" });
    expect(timelineTarget("brindlewood://timeline?start_time=2026-01-02T03:04:05Z")).toEqual({ timestamp: "2026-01-02T03:04:05Z" });
    expect(timelineTarget("brindlewood://timeline?timestamp=garbage")).toBeNull();
  });

  it("renders tables, mermaid blocks as diagrams and media paths as players", () => {
    const out = html("| a | b |\n|---|---|\n| 1 | 2 |\n\n```mermaid\ngraph TD; A-->B\n```\n\n`/data/monitor_1.mp4`");
    expect(out).toContain("<table>");
    expect(out).toContain("<td>2</td>");
    expect(out).toContain("data-diagram");
    expect(out).not.toContain("md-pre");  // the diagram is not drawn inside a code block
    expect(out).toContain("Loading media...");
    expect(html("```sh\nls -l\n```")).toMatch(/<pre class="md-pre"><code class="code-block[^"]*">ls -l/);
  });
});
