// An answer's text as GitHub-flavoured Markdown. Text from the agent never reaches the page as
// HTML: raw HTML in the Markdown is shown as text (no raw-HTML plugin), and link addresses pass
// a scheme allow-list, so a `javascript:` link becomes an inert one. Links of the product's own
// scheme move the timeline instead of being followed; media paths play in the chat.
import { memo, useState, type ReactNode } from "react";
import ReactMarkdown, { type Components } from "react-markdown";
import remarkGfm from "remark-gfm";
import { emit } from "../lib/bridge";
import { commands } from "../lib/commands";
import { MediaPlayer, isMediaPath } from "./media-player";
import { MermaidDiagram } from "./mermaid-diagram";

const SAFE_SCHEMES = ["http:", "https:", "mailto:", "brindlewood:"];

// The address a link may keep: relative ones and those of the allowed schemes; anything else
// (javascript:, data:, vbscript:, file:) becomes empty and does nothing.
export function safeUrl(url: string): string {
  const trimmed = url.trim();
  const scheme = /^([a-z][a-z0-9+.-]*):/i.exec(trimmed.replace(/[\u0000-\u001f\s]/g, ""));
  if (!scheme) return trimmed;
  return SAFE_SCHEMES.includes(scheme[1].toLowerCase() + ":") ? trimmed : "";
}

// What a link of the product's scheme asks: a frame or a moment of the timeline; null otherwise.
export function timelineTarget(href: string): { frameId: string } | { timestamp: string } | null {
  if (href.startsWith("brindlewood://frame")) {
    const rest = href.slice(href.indexOf("frame") + "frame".length).replace(/^\//, "");
    return rest ? { frameId: rest.replace(/^\//, "") } : null;
  }
  if (href.startsWith("brindlewood://timeline")) {
    try {
      const q = new URL(href).searchParams;
      const ts = q.get("timestamp") ?? q.get("start_time");
      if (ts && !Number.isNaN(new Date(ts).getTime())) return { timestamp: ts };
    } catch {
      return null;
    }
  }
  return null;
}

async function goToTimeline(target: { frameId: string } | { timestamp: string }) {
  try {
    // Loaded by every page's root layout already; imported here on use so this module stays free
    // of the timeline's socket and cache.
    const { timelineStore } = await import("../timeline/store-instance");
    if ("frameId" in target) {
      timelineStore.getState().setPendingNavigation({ timestamp: "", frameId: target.frameId });
      await commands.showWindow("Main");
      await emit("navigate-to-frame", target.frameId);
    } else {
      timelineStore.getState().setPendingNavigation({ timestamp: target.timestamp });
      await commands.showWindow("Main");
      await emit("navigate-to-timestamp", target.timestamp);
    }
  } catch (e) {
    console.error("Failed to navigate to timeline:", e);
  }
}

function isMermaidCode(child: unknown): boolean {
  const el = child as { type?: string; tagName?: string; properties?: { className?: unknown } } | undefined;
  if (el?.type !== "element" || el.tagName !== "code") return false;
  const names = el.properties?.className;
  return Array.isArray(names) && names.includes("language-mermaid");
}

const components: Components = {
  a({ href, children }) {
    const url = href ?? "";
    if (isMediaPath(url)) return <MediaPlayer path={url} />;
    if (url.startsWith("brindlewood://")) {
      const target = timelineTarget(url);
      return (
        <a href="#" className="timeline-link" data-timeline-link={url}
          onClick={(e) => {
            e.preventDefault();
            if (target) void goToTimeline(target);
          }}>{children}</a>
      );
    }
    if (!url) return <span className="inert-link">{children}</span>;
    return <a href={url} target="_blank" rel="noopener noreferrer">{children}</a>;
  },
  code({ className, children }) {
    const text = String(children ?? "");
    const lang = /language-(\w+)/.exec(className ?? "")?.[1];
    if (lang === "mermaid") return <MermaidDiagram source={text.replace(/\n$/, "")} />;
    if (isMediaPath(text)) return <MediaPlayer path={text.trim()} />;
    if (className || text.includes("\n")) return <code className="code-block">{children}</code>;
    return <code className="code-inline">{children}</code>;
  },
  // A diagram is drawn in its own box, not inside the dark code block around it.
  pre({ node, children }: { node?: { children?: unknown[] }; children?: ReactNode }) {
    if (isMermaidCode(node?.children?.[0])) return <>{children}</>;
    return <pre className="md-pre">{children}</pre>;
  },
};

// ---- Streaming: an answer grows a few characters at a time, and parsing and drawing the
// whole of it again at every token costs more the longer it gets. The text is cut into its
// top-level blocks; a block whose text did not change keeps the element drawn for it, which React
// does not render again, so only the open block at the end is parsed and drawn anew.

const FENCE = /^ {0,3}(`{3,}|~{3,})/;
// A line that may go on the block before it across a blank line: a list item (or the start of
// one still arriving) or an indented line (a list item's next paragraph, an indented code block).
const CONTINUES = /^(\s|[-*+](\s|$)|\d{1,9}([.)](\s|$)|$))/;
// What is read across the whole text, so its blocks cannot be drawn apart: link reference
// definitions, footnotes, and the raw HTML blocks that run on over blank lines.
const WHOLE_TEXT = /^ {0,3}(\[[^\]\n]+\]:|<(script|pre|style|textarea|!--|\?|![A-Za-z]|!\[CDATA\[))|\[\^[^\]\n]+\]/im;

// The text's top-level blocks, in order; joined they give the text back.
export function markdownBlocks(text: string): string[] {
  if (WHOLE_TEXT.test(text)) return [text];
  const blocks: string[] = [];
  let start = 0;
  let fence: string | null = null;
  let blank = false;
  for (let at = 0; at < text.length;) {
    const nl = text.indexOf("\n", at);
    const end = nl < 0 ? text.length : nl + 1;
    const line = text.slice(at, nl < 0 ? text.length : nl);
    const opens = FENCE.exec(line);
    if (fence) {
      if (opens && opens[1][0] === fence[0] && opens[1].length >= fence.length && !line.slice(opens[0].length).trim()) fence = null;
    } else if (!line.trim()) {
      blank = true;
    } else {
      if (blank && at > start && !CONTINUES.test(line)) {
        blocks.push(text.slice(start, at));
        start = at;
      }
      blank = false;
      if (opens) fence = opens[1];
    }
    at = end;
  }
  if (start < text.length || blocks.length === 0) blocks.push(text.slice(start));
  return blocks;
}

// A long paragraph still arriving is parsed again at each frame too. Its start, as long as it is
// only words and plain punctuation, reads as the same text whatever follows, so it is drawn as
// text and only the rest goes through the parser. This holds for a block that is one paragraph:
// it starts with a letter and so does each of its lines (nothing can end it or turn it into a
// heading or a table), and the cut falls before a word, so the rest starts as a paragraph too.
const PLAIN_RUN = /^[\p{L}\p{N}\p{Zs}\t,.;?'"()-]*/u;
const ONE_PARAGRAPH = /^\p{L}[^\n]*(\n\p{L}[^\n]*)*\n*$/u;
export function plainLead(block: string): number {
  if (!ONE_PARAGRAPH.test(block)) return 0;
  const run = PLAIN_RUN.exec(block)?.[0] ?? "";
  if (/www\./i.test(run)) return 0;  // a web address written bare becomes a link
  for (let at = run.length - 1; at > 0; at--) if (/[\p{Zs}\t]/u.test(run[at - 1]) && /\p{L}/u.test(block[at])) return at;
  return 0;
}

const inParagraph: Components = { ...components, p: ({ children }) => <>{children}</> };

export function renderMarkdownBlock(text: string, key: number): ReactNode {
  const lead = plainLead(text);
  // A line of nothing but plain words needs no parser at all (the end's spaces are dropped).
  const line = text.replace(/[ \t\n]+$/, "");
  if (lead > 0 && PLAIN_RUN.exec(line)?.[0].length === line.length) return <p key={key}>{line}</p>;
  if (lead === 0) return <ReactMarkdown key={key} remarkPlugins={[remarkGfm]} urlTransform={safeUrl} components={components}>{text}</ReactMarkdown>;
  return (
    <p key={key}>
      {text.slice(0, lead)}
      <ReactMarkdown remarkPlugins={[remarkGfm]} urlTransform={safeUrl} components={inParagraph}>{text.slice(lead)}</ReactMarkdown>
    </p>
  );
}

// Keeps the element drawn for each block while the block's text stays the same.
export class BlockMemo {
  private drawn: { text: string; node: ReactNode }[] = [];
  constructor(private readonly draw: (text: string, key: number) => ReactNode = renderMarkdownBlock) {}
  render(text: string): ReactNode[] {
    this.drawn = markdownBlocks(text).map((block, i) => (this.drawn[i]?.text === block ? this.drawn[i] : { text: block, node: this.draw(block, i) }));
    return this.drawn.map((d) => d.node);
  }
}

export const ChatMarkdown = memo(function ChatMarkdown({ text, inverted }: { text: string; inverted?: boolean }) {
  const [blocks] = useState(() => new BlockMemo());
  return <div className={`md-prose ${inverted ? "inverted" : ""}`}>{blocks.render(text)}</div>;
});
