import { describe, expect, it } from "vitest";
import { codeFileProposal, parseInline, parseMarkdown } from "./markdown";

describe("release notes markdown", () => {
  it("reads headings, lists, paragraphs with their line breaks, fenced code and tables", () => {
    const blocks = parseMarkdown([
      "# 1.2.0", "", "- faster search", "- `/search` window", "  that sizes itself", "", "first line", "second line", "",
      "```ts", "const a = 1;", "```", "", "| key | action |", "| --- | :---: |", "| Alt+K | search |",
    ].join("\n"));
    expect(blocks.map((b) => b.kind)).toEqual(["heading", "list", "paragraph", "code", "table"]);
    expect(blocks[1]).toMatchObject({ ordered: false, items: [[{ kind: "text", text: "faster search" }],
      [{ kind: "code", text: "/search" }, { kind: "text", text: " window that sizes itself" }]] });
    expect(blocks[2]).toMatchObject({ children: [{ kind: "text", text: "first line" }, { kind: "break" }, { kind: "text", text: "second line" }] });
    expect(blocks[3]).toEqual({ kind: "code", language: "ts", text: "const a = 1;" });
    expect(blocks[4]).toMatchObject({ header: [[{ text: "key" }], [{ text: "action" }]], rows: [[[{ text: "Alt+K" }], [{ text: "search" }]]] });
  });

  it("reads links, bold and italics inside text, and leaves markup-like text as text", () => {
    expect(parseInline("see [the **docs**](https://x.org) *now* <b>")).toEqual([
      { kind: "text", text: "see " },
      { kind: "link", href: "https://x.org", children: [{ kind: "text", text: "the " }, { kind: "strong", children: [{ kind: "text", text: "docs" }] }] },
      { kind: "text", text: " " },
      { kind: "em", children: [{ kind: "text", text: "now" }] },
      { kind: "text", text: " <b>" },
    ]);
  });

  it("an unclosed fence or a stray fence line still ends", () => {
    expect(parseMarkdown("```js\ncode").at(-1)).toEqual({ kind: "code", language: "js", text: "code" });
    expect(parseMarkdown("``` a b\ntext")[0].kind).toBe("paragraph");
  });
});

describe("the file name proposed for a code block", () => {
  it.each([
    ["python", ".py"], ["C++", ".cpp"], ["c#", ".cs"], ["shell", ".sh"], ["yaml", ".file"], [null, ".file"],
  ])("%s gives %s", (language, ext) => {
    const name = codeFileProposal(language, () => 0);
    expect(name).toBe(`file-aaa${ext}`);
  });
  it("draws its three characters from the unambiguous set, in lower case", () => {
    expect(codeFileProposal("go", () => 0.999)).toBe("file-999.go");
    expect(codeFileProposal("go")).toMatch(/^file-[a-hj-np-y3-9]{3}\.go$/);
  });
});
