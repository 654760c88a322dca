// An answer's text as GitHub-flavoured Markdown. Text from the agent never reaches the page as
// HTML: raw HTML in the Markdown is shown as text (no raw-HTML plugin), and link addresses pass
// a scheme allow-list, so a `javascript:` link becomes an inert one. Links of the product's own
// scheme move the timeline instead of being followed; media paths play in the chat.
import { memo, type ReactNode } from "react";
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

export const ChatMarkdown = memo(function ChatMarkdown({ text, inverted }: { text: string; inverted?: boolean }) {
  return (
    <div className={`md-prose ${inverted ? "inverted" : ""}`}>
      <ReactMarkdown remarkPlugins={[remarkGfm]} urlTransform={safeUrl} components={components}>{text}</ReactMarkdown>
    </div>
  );
});
