import { createElement, Fragment, type ReactNode } from "react";
import { renderToStaticMarkup } from "react-dom/server";
import { describe, expect, it } from "vitest";
import { BlockMemo, ChatMarkdown, markdownBlocks, plainLead, renderMarkdownBlock, safeUrl, timelineTarget } from "./markdown";

const html = (text: string) => renderToStaticMarkup(createElement(ChatMarkdown, { text }));
// Drawn nodes as markup; the line breaks the renderer puts between top-level elements of one
// text are dropped, as the page's layout ignores them.
const markup = (nodes: ReactNode[]) => renderToStaticMarkup(createElement(Fragment, null, ...nodes)).replace(/>\n</g, "><").replace(/<!-- -->/g, "");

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

describe("chat markdown while an answer streams", () => {
  it.each([
    ["paragraphs and a heading", "one\n\ntwo\n\n# three\n", 3],
    ["a fence keeps its blank lines", "```sh\na\n\n\nb\n```\n\nafter", 2],
    ["a tilde fence is not closed by backticks", "~~~\nx\n```\n\ny\n~~~\n\nz", 2],
    ["a loose list and its indented paragraph stay one block", "- a\n\n- b\n\n  more\n\n1. c\n\nend", 2],
    ["a table, a diagram and a link", "| a | b |\n|---|---|\n| 1 | 2 |\n\n```mermaid\ngraph TD; A-->B\n```\n\n[x](javascript:alert(1)) <img src=x onerror=alert(1)>", 3],
    ["a reference definition is read across the text", "see [the docs][d]\n\nmore\n\n[d]: https://example.org", 1],
    ["a footnote", "a claim[^1]\n\n[^1]: the source", 1],
    ["raw HTML running over a blank line", "<pre>\n\n<b>x</b>\n</pre>", 1],
    ["a plain paragraph still arriving, then markup in it", "Words, more words (and some) w0001 w0002 **bold** and `code` www.example.org", 1],
    ["a long run of plain words", "w0000 w0001 w0002 (one), two; three? \t", 1],
    ["plain words over two lines", "Plain words\nand more\n", 1],
    ["a paragraph becoming a heading", "Some title\n===", 1],
    ["a paragraph becoming a table", "Name is | here\n|---|---|\n| a | b |", 1],
    ["a paragraph a list item ends", "Plain words here\n- item", 1],
    ["a bare web address and an address at", "Go to www.example.org now, or write to me@example.org", 1],
  ])("%s: the blocks give back the text and draw as the whole text does", (_name, text, count) => {
    const blocks = markdownBlocks(text);
    expect(blocks.join("")).toBe(text);
    expect(blocks).toHaveLength(count);
    expect(markup(blocks.map(renderMarkdownBlock))).toBe(markup([renderMarkdownBlock(text, 0)]));
    expect(markup(blocks.map(renderMarkdownBlock))).not.toMatch(/<img|href="javascript/i);
  });

  it.each([
    ["w0000 w0001 w0002", "w0000 w0001 ".length],
    ["Words, more (words) and **bold** end", "Words, more (words) ".length],
    ["Plain words\nnext line", "Plain ".length],
    ["Some title\n===", 0],
    ["Plain words here\n- item", 0],
    ["# heading words here", 0],
    ["Go to www.example.org now", 0],
    ["one", 0],
  ])("the plain start of %j drawn as text runs to %i", (text, lead) => {
    expect(plainLead(text)).toBe(lead);
  });

  it("a finished block is not drawn again as tokens arrive, and the last text is drawn whole", () => {
    const drawn: string[][] = [];
    const memo = new BlockMemo((text, key) => {
      drawn[drawn.length - 1].push(text);
      return renderMarkdownBlock(text, key);
    });
    const table = "| a | b |\n|---|---|\n| 1 | 2 |\n\n";
    const answer = `${table}\`\`\`mermaid\ngraph TD; A-->B\n\`\`\`\n\nsome **bold** text w0001 w0002 w0003`;
    let nodes: ReactNode[] = [];
    let tableNode: ReactNode = null;
    for (let n = 1; n <= answer.length; n += 2) {
      drawn.push([]);
      nodes = memo.render(answer.slice(0, Math.min(n, answer.length)));
      if (nodes.length > 1 && tableNode === null) tableNode = nodes[0];
    }
    drawn.push([]);
    nodes = memo.render(answer);
    // Each render draws the open block at the end and, when one just closed, the block before it.
    expect(Math.max(...drawn.map((d) => d.length))).toBeLessThanOrEqual(2);
    expect(drawn.flat().filter((t) => t === table)).toHaveLength(1);
    expect(nodes[0]).toBe(tableNode);
    expect(drawn.flat().filter((t) => t === "```mermaid\ngraph TD; A-->B\n```\n\n")).toHaveLength(1);
    const page = markup(nodes);
    expect(page).toBe(markup([renderMarkdownBlock(answer, 0)]));
    expect(page).toContain("<td>2</td>");
    expect(page).toContain("data-diagram");
    expect(page).toContain("text w0001 w0002 w0003</p>");
  });
});
