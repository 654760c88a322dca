// A small Markdown reader for the release notes: headings, paragraphs (a line break inside one
// is kept), bullet and numbered lists, fenced code with its language, tables with a header
// row; inline code, links, bold and italics. It yields a tree the page renders as elements, so
// no text is ever read as markup.

export type Inline =
  | { kind: "text"; text: string }
  | { kind: "code"; text: string }
  | { kind: "strong" | "em"; children: Inline[] }
  | { kind: "link"; href: string; children: Inline[] }
  | { kind: "break" };

export type Block =
  | { kind: "heading"; level: number; children: Inline[] }
  | { kind: "paragraph"; children: Inline[] }
  | { kind: "list"; ordered: boolean; items: Inline[][] }
  | { kind: "code"; language: string | null; text: string }
  | { kind: "table"; header: Inline[][]; rows: Inline[][][] };

const INLINE = /`([^`]+)`|\[([^\]]+)\]\(([^)\s]+)\)|\*\*([^*]+)\*\*|__([^_]+)__|\*([^*\s][^*]*)\*|_([^_\s][^_]*)_/;

export function parseInline(text: string): Inline[] {
  const out: Inline[] = [];
  let rest = text;
  while (rest) {
    const m = INLINE.exec(rest);
    if (!m) {
      out.push(...withBreaks(rest));
      break;
    }
    if (m.index > 0) out.push(...withBreaks(rest.slice(0, m.index)));
    if (m[1] !== undefined) out.push({ kind: "code", text: m[1] });
    else if (m[2] !== undefined) out.push({ kind: "link", href: m[3], children: parseInline(m[2]) });
    else if (m[4] !== undefined || m[5] !== undefined) out.push({ kind: "strong", children: parseInline(m[4] ?? m[5]) });
    else out.push({ kind: "em", children: parseInline(m[6] ?? m[7]) });
    rest = rest.slice(m.index + m[0].length);
  }
  return out;
}

function withBreaks(text: string): Inline[] {
  const out: Inline[] = [];
  text.split("\n").forEach((line, i) => {
    if (i > 0) out.push({ kind: "break" });
    if (line) out.push({ kind: "text", text: line });
  });
  return out;
}

const cells = (line: string) => line.trim().replace(/^\|/, "").replace(/\|$/, "").split("|").map((c) => parseInline(c.trim()));
const isTableRule = (line: string) => /^\s*\|?\s*:?-{3,}:?\s*(\|\s*:?-{3,}:?\s*)*\|?\s*$/.test(line);

export function parseMarkdown(source: string): Block[] {
  const lines = source.replace(/\r\n?/g, "\n").split("\n");
  const blocks: Block[] = [];
  let i = 0;
  while (i < lines.length) {
    const line = lines[i];
    if (line.trim() === "") {
      i++;
      continue;
    }
    const fence = /^\s*```\s*([\w+#-]*)\s*$/.exec(line);
    if (fence) {
      const body: string[] = [];
      for (i++; i < lines.length && !/^\s*```\s*$/.test(lines[i]); i++) body.push(lines[i]);
      i++;
      blocks.push({ kind: "code", language: fence[1] || null, text: body.join("\n") });
      continue;
    }
    const heading = /^(#{1,6})\s+(.*)$/.exec(line);
    if (heading) {
      blocks.push({ kind: "heading", level: heading[1].length, children: parseInline(heading[2].trim()) });
      i++;
      continue;
    }
    if (line.includes("|") && i + 1 < lines.length && isTableRule(lines[i + 1])) {
      const header = cells(line);
      const rows: Inline[][][] = [];
      for (i += 2; i < lines.length && lines[i].includes("|") && lines[i].trim() !== ""; i++) rows.push(cells(lines[i]));
      blocks.push({ kind: "table", header, rows });
      continue;
    }
    const item = /^\s*([-*+]|\d+[.)])\s+(.*)$/;
    if (item.test(line)) {
      const ordered = /^\s*\d/.test(line);
      // An indented line under an item continues it.
      const texts: string[] = [];
      for (; i < lines.length; i++) {
        if (item.test(lines[i])) texts.push(item.exec(lines[i])![2]);
        else if (texts.length && /^\s+\S/.test(lines[i])) texts[texts.length - 1] += ` ${lines[i].trim()}`;
        else break;
      }
      blocks.push({ kind: "list", ordered, items: texts.map(parseInline) });
      continue;
    }
    const para: string[] = [lines[i++]];
    for (; i < lines.length && lines[i].trim() !== "" && !/^(#{1,6}\s|\s*```)/.test(lines[i]) && !item.test(lines[i]); i++) para.push(lines[i]);
    blocks.push({ kind: "paragraph", children: parseInline(para.join("\n")) });
  }
  return blocks;
}

// The file name proposed for saving a fenced block: "file-", three random characters and the
// extension of the block's language (".file" for any other).
const CODE_EXTENSIONS: Record<string, string> = {
  javascript: ".js", python: ".py", java: ".java", c: ".c", cpp: ".cpp", "c++": ".cpp", "c#": ".cs", ruby: ".rb", php: ".php",
  swift: ".swift", "objective-c": ".m", kotlin: ".kt", typescript: ".ts", go: ".go", perl: ".pl", rust: ".rs", scala: ".scala",
  haskell: ".hs", lua: ".lua", shell: ".sh", sql: ".sql", html: ".html", css: ".css",
};
const NAME_CHARS = "ABCDEFGHJKLMNPQRSTUVWXY3456789";

export function codeFileProposal(language: string | null, random: () => number = Math.random): string {
  let tag = "";
  for (let i = 0; i < 3; i++) tag += NAME_CHARS[Math.floor(random() * NAME_CHARS.length)].toLowerCase();
  return `file-${tag}${CODE_EXTENSIONS[(language ?? "").toLowerCase()] ?? ".file"}`;
}
