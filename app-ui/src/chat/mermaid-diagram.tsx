// A diagram in an answer. The library is loaded on first use (it is large) and always runs at
// its strict security level: labels are text, never markup or scripts, so an answer cannot put
// HTML into the page through a diagram.
import { useEffect, useRef, useState } from "react";

const THEME = {
  primaryColor: "#000000", primaryTextColor: "#ffffff", primaryBorderColor: "#000000", lineColor: "#666666",
  secondaryColor: "#ffffff", tertiaryColor: "#f0f0f0", background: "#ffffff", mainBkg: "#000000", secondBkg: "#f0f0f0",
  border1: "#000000", border2: "#666666", arrowheadColor: "#000000", fontFamily: "IBM Plex Mono, monospace", fontSize: "14px",
  nodeBorder: "#000000", clusterBkg: "#f5f5f5", clusterBorder: "#000000", defaultLinkColor: "#666666", titleColor: "#000000",
  edgeLabelBackground: "#ffffff", nodeTextColor: "#ffffff",
};

const diagramId = () => `mermaid-${Math.random().toString(36).slice(2, 11).padEnd(9, "0")}`;

export function MermaidDiagram({ source }: { source: string }) {
  const box = useRef<HTMLDivElement>(null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    let gone = false;
    (async () => {
      try {
        const mermaid = (await import("mermaid")).default;
        mermaid.initialize({ startOnLoad: false, securityLevel: "strict", suppressErrorRendering: true, theme: "base", themeVariables: THEME });
        const { svg } = await mermaid.render(diagramId(), source);
        // The SVG comes from the library at its strict level, which escapes every label.
        if (!gone && box.current) box.current.innerHTML = svg;
      } catch (e) {
        console.error("Mermaid render error:", e);
        if (!gone) setFailed(true);
      }
    })();
    return () => {
      gone = true;
    };
  }, [source]);
  if (failed) return <div className="diagram-error"><div>diagram error:</div><pre>{source}</pre></div>;
  return <div className="mermaid-box" ref={box} data-diagram />;
}
