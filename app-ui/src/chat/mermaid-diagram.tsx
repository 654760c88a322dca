// A diagram in an answer. The library is loaded on first use (it is large) and always runs at
// its strict security level: labels are text, never markup or scripts, so an answer cannot put
// HTML into the page through a diagram.
import { useEffect, useState } from "react";

const THEME = {
  primaryColor: "#000000", primaryTextColor: "#ffffff", primaryBorderColor: "#000000", lineColor: "#666666",
  secondaryColor: "#ffffff", tertiaryColor: "#f0f0f0", background: "#ffffff", mainBkg: "#000000", secondBkg: "#f0f0f0",
  border1: "#000000", border2: "#666666", arrowheadColor: "#000000", fontFamily: "IBM Plex Mono, monospace", fontSize: "14px",
  nodeBorder: "#000000", clusterBkg: "#f5f5f5", clusterBorder: "#000000", defaultLinkColor: "#666666", titleColor: "#000000",
  edgeLabelBackground: "#ffffff", nodeTextColor: "#ffffff",
};

const SETTLE_MS = 150;
const diagramId = () => `mermaid-${Math.random().toString(36).slice(2, 11).padEnd(9, "0")}`;

// While an answer streams, its diagram's source grows piece by piece and is mostly not yet a
// whole diagram: such a source is shown as text until it parses, and only a diagram that parses
// but cannot be drawn is logged as an error. The last drawing is kept in state, not written into
// the element, so a box that showed text can draw once the source is whole.
export function MermaidDiagram({ source }: { source: string }) {
  const [drawn, setDrawn] = useState<{ svg: string } | "invalid" | null>(null);
  useEffect(() => {
    let gone = false;
    (async () => {
      // A streaming source changes with every token: it is parsed once it has rested a moment,
      // not once per token (the library runs its parses one after another).
      await new Promise((r) => setTimeout(r, SETTLE_MS));
      if (gone) return;
      try {
        const mermaid = (await import("mermaid")).default;
        mermaid.initialize({ startOnLoad: false, securityLevel: "strict", suppressErrorRendering: true, theme: "base", themeVariables: THEME });
        if (!(await mermaid.parse(source, { suppressErrors: true }))) {
          if (!gone) setDrawn("invalid");
          return;
        }
        const { svg } = await mermaid.render(diagramId(), source);
        if (!gone) setDrawn({ svg });
      } catch (e) {
        console.error("Mermaid render error:", e);
        if (!gone) setDrawn("invalid");
      }
    })();
    return () => {
      gone = true;
    };
  }, [source]);
  if (drawn === "invalid") return <div className="diagram-error"><div>diagram error:</div><pre>{source}</pre></div>;
  // The SVG comes from the library at its strict level, which escapes every label.
  return <div className="mermaid-box" data-diagram dangerouslySetInnerHTML={drawn ? { __html: drawn.svg } : undefined} />;
}
