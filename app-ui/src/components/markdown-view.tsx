// Markdown as elements: links open in the system's browser, fenced code shows its language
// with download and copy buttons over numbered lines.
import { useState, type ReactNode } from "react";
import { commands } from "../lib/commands";
import { openLink } from "../lib/open-external";
import { codeFileProposal, parseMarkdown, type Block, type Inline } from "../lib/markdown";
import { toast } from "../lib/toast";
import { CheckIcon, CopyIcon } from "./icons";
import { copyFailure, copyText } from "../lib/clipboard";

function inlines(nodes: Inline[]): ReactNode[] {
  return nodes.map((n, i) => {
    switch (n.kind) {
      case "text": return n.text;
      case "code": return <code key={i}>{n.text}</code>;
      case "break": return <br key={i} />;
      case "strong": return <strong key={i}>{inlines(n.children)}</strong>;
      case "em": return <em key={i}>{inlines(n.children)}</em>;
      case "link": return (
        <a key={i} href={n.href} target="_blank" rel="noopener noreferrer" onClick={(e) => {
          e.preventDefault();
          openLink(n.href);
        }}>{inlines(n.children)}</a>
      );
    }
  });
}

function CodeBlock({ language, text }: { language: string | null; text: string }) {
  const [copied, setCopied] = useState(false);
  const copy = () => copyText(text).then(() => {
    setCopied(true);
    setTimeout(() => setCopied(false), 2000);
  }, (e: unknown) => toast({ title: "could not copy the code", description: copyFailure(e), variant: "destructive" }));
  // Saved as a plain-text file of the download folder under the name the user gives.
  const download = async () => {
    const name = window.prompt("Enter file name", codeFileProposal(language));
    if (!name) return;
    const saved = await commands.saveTextToDownloads(name, text);
    if (saved.status === "ok") toast({ title: "saved", description: saved.data });
    else toast({ title: "could not save the file", description: saved.error, variant: "destructive" });
  };
  return (
    <div className="md-code">
      {language && (
        <div className="md-code-head">
          <span>{language}</span>
          <button aria-label="download" data-action="download-code" onClick={() => void download()}>⤓</button>
          <button aria-label="copy" onClick={copy}>{copied ? <CheckIcon /> : <CopyIcon />}</button>
        </div>
      )}
      <pre>{text.split("\n").map((line, i) => <div key={i}><span className="md-line-number">{i + 1}</span>{line}</div>)}</pre>
    </div>
  );
}

function block(b: Block, i: number): ReactNode {
  switch (b.kind) {
    case "heading": {
      const H = `h${Math.min(6, b.level + 1)}` as "h2";
      return <H key={i}>{inlines(b.children)}</H>;
    }
    case "paragraph": return <p key={i}>{inlines(b.children)}</p>;
    case "list": {
      const L = b.ordered ? "ol" : "ul";
      return <L key={i}>{b.items.map((item, j) => <li key={j}>{inlines(item)}</li>)}</L>;
    }
    case "code": return <CodeBlock key={i} language={b.language} text={b.text} />;
    case "table": return (
      <table key={i}>
        <thead><tr>{b.header.map((c, j) => <th key={j}>{inlines(c)}</th>)}</tr></thead>
        <tbody>{b.rows.map((r, j) => <tr key={j}>{r.map((c, k) => <td key={k}>{inlines(c)}</td>)}</tr>)}</tbody>
      </table>
    );
  }
}

export function MarkdownView({ source }: { source: string }) {
  return <div className="markdown">{parseMarkdown(source).map(block)}</div>;
}
