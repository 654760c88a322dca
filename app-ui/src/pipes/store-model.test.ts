import { describe, expect, it } from "vitest";
import {
  installCountText, isUnrestricted, kindState, normalizeStorePipe, previewLines, readmeOf, redactSecrets, relativeDate, storeList,
  storeQuery, WRENCH,
} from "./store-model";

describe("store records", () => {
  it("fills what a registry answer leaves out from its other names, else defaults", () => {
    const p = normalizeStorePipe({ slug: "s", author_name: "ann", avg_rating: 4.5, created_at: "2024-01-01", source_md: "---\n---\nx",
      extra: 1 });
    expect(p).toMatchObject({ title: "s", author: "ann", rating: 4.5, updated_at: "2024-01-01", source: "---\n---\nx", icon: WRENCH,
      category: "other", version: "0", review_count: 0, featured: false, extra: 1 });
    expect(normalizeStorePipe({}).title).toBe("untitled pipe");
  });

  it("reads the list from data, pipes or the answer itself", () => {
    expect(storeList({ data: [{ slug: "a" }] })).toEqual([{ slug: "a" }]);
    expect(storeList({ pipes: [{ slug: "b" }] })).toEqual([{ slug: "b" }]);
    expect(storeList([{ slug: "c" }, null])).toEqual([{ slug: "c" }]);
    expect(storeList({ error: "x" })).toEqual([]);
  });

  it.each([
    [null, "unset", true],
    [{ deny_ocr: true, allow_ocr: true }, "denied", false],
    [{ allow_ocr: true }, "allowed", true],
    [{ allow_ocr: false }, "denied", true],
    [{ allow_raw_sql: false }, "unset", false],
    [{ allow_frames: false, deny_audio: false }, "unset", false],
  ])("permissions %j: ocr %s, unrestricted %s", (perms, ocr, open) => {
    expect(kindState(perms, "ocr")).toBe(ocr);
    expect(isUnrestricted(perms)).toBe(open);
  });

  it("builds the query without the All category, in lower case otherwise", () => {
    expect(storeQuery("", "All", "popular")).toBe("sort=popular");
    expect(storeQuery("a b", "Dev", "newest")).toBe("q=a+b&category=dev&sort=newest");
  });
});

describe("store texts", () => {
  const now = Date.parse("2024-06-01T00:00:00Z");
  it.each([[999, "999"], [1000, "1.0k"], [12_345, "12.3k"]])("%i installs read %s", (n, t) => expect(installCountText(n)).toBe(t));
  it.each([
    [null, "unknown"], ["not a date", "unknown"], ["2024-05-31T12:00:00Z", "today"], ["2024-05-31T00:00:00Z", "yesterday"],
    ["2024-05-02T00:00:00Z", "1mo ago"], ["2024-05-10T00:00:00Z", "22d ago"], ["2023-01-01T00:00:00Z", "1y ago"],
  ])("%s reads %s", (date, t) => expect(relativeDate(date, now)).toBe(t));

  it("previews 15 lines of a pipe without its front matter and counts the rest", () => {
    const body = Array.from({ length: 40 }, (_, i) => `line ${i + 1}`).join("\n");
    const { lines, more } = previewLines(`---\nschedule: every 1h\n---\n\n${body}`);
    expect(lines[0]).toBe("line 1");
    expect(lines).toHaveLength(15);
    expect(more).toBe(25);
  });

  it("reads the readme from the source past its front matter, or the whole source without a closing line", () => {
    const base = normalizeStorePipe({ slug: "s", description: "d" });
    expect(readmeOf({ ...base, source: "---\na: 1\n---\n# Title" })).toBe("# Title");
    expect(readmeOf({ ...base, source: "---\nno end" })).toBe("---\nno end");
    expect(readmeOf(base)).toBe("d");
  });
});

describe("secret redaction", () => {
  it("counts a pattern once however many keys of its form the text holds", () => {
    const key = (c: string) => `sk-ant-${c.repeat(24)}`;
    const { text, count } = redactSecrets(`first ${key("a")} second ${key("b")}`);
    expect(count).toBe(1);
    expect(text).toBe("first sk-ant-***REDACTED*** second sk-ant-***REDACTED***");
  });

  it.each([
    [`ghp_${"x".repeat(36)}`, "ghp_***REDACTED***"],
    [`AKIA${"A".repeat(16)}`, "AKIA***REDACTED***"],
    ["Authorization: Bearer eyJhbGciOi.payload.sig", "Authorization: Bearer ***REDACTED***"],
    ['api_key = "abcd1234efgh"', 'api_key = "***REDACTED***"'],
    ["password: short", "password: short"],
  ])("%s becomes %s", (input, output) => expect(redactSecrets(input).text).toBe(output));
});
