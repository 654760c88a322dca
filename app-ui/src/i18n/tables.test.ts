import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { createTranslator } from "use-intl";
import en from "./en.json";
import zh from "./zh.json";

type Table = { [key: string]: string | Table };

function leaves(t: Table, prefix = ""): Map<string, string> {
  const out = new Map<string, string>();
  for (const [k, v] of Object.entries(t)) {
    const path = prefix ? `${prefix}.${k}` : k;
    if (typeof v === "string") out.set(path, v);
    else for (const [p, s] of leaves(v, path)) out.set(p, s);
  }
  return out;
}

// Argument names of an ICU message, nested plural branches included.
const placeholders = (msg: string) => new Set([...msg.matchAll(/\{\s*([A-Za-z_]\w*)\s*[,}]/g)].map((m) => m[1]));

const tables = { en: en as Table, zh: zh as Table };
const enLeaves = leaves(tables.en);

describe("translation tables", () => {
  it("the Chinese table has exactly the English keys", () => {
    expect([...leaves(tables.zh).keys()].sort()).toEqual([...enLeaves.keys()].sort());
  });

  it.each(["en", "zh"] as const)("every %s message formats with the English text's placeholders and uses no others", (locale) => {
    const errors: string[] = [];
    const own = leaves(tables[locale]);
    for (const [key, english] of enLeaves) {
      const wanted = placeholders(english);
      const extra = [...placeholders(own.get(key) ?? "")].filter((p) => !wanted.has(p));
      if (extra.length) errors.push(`${key}: unknown placeholder ${extra.join(", ")}`);
      const t = createTranslator({ locale, messages: tables[locale], onError: (e) => errors.push(`${key}: ${e.message}`) });
      const out = t(key as never, Object.fromEntries([...wanted].map((p) => [p, 2])) as never);
      if (typeof out !== "string" || (own.get(key) !== "" && out === "")) errors.push(`${key}: formatted to ${JSON.stringify(out)}`);
    }
    expect(errors).toEqual([]);
  });

  it("plural messages pick their branch", () => {
    const t = createTranslator({ locale: "en", messages: tables.en, namespace: "settings.aiPresets" });
    expect(t("presetsCount", { count: 1 })).toBe("1 preset");
    expect(t("presetsCount", { count: 3 })).toBe("3 presets");
  });
});

// The source files of the pages, with the keys they ask their translators for: each
// `const t = useTranslations("ns")` binds a name to a namespace, and each literal key passed to
// that name (in either branch of a conditional) is looked up under it.
function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((f) => {
    const path = join(dir, f);
    if (statSync(path).isDirectory()) return sources(path);
    return /\.tsx?$/.test(f) && !f.endsWith(".test.ts") ? [path] : [];
  });
}

// The literal keys of one call's first argument: the whole argument, or the branches of a
// conditional (its conditions compare values and name no key).
function literalKeys(arg: string): string[] {
  const parts = arg.split(/([?:])/);
  const keys: string[] = [];
  for (let i = 0; i < parts.length; i += 2) {
    if (parts[i + 1] === "?") continue;
    const m = /^\s*"([A-Za-z][\w.]*)"\s*$/.exec(parts[i]);
    if (m) keys.push(m[1]);
  }
  return keys;
}

// A call belongs to the nearest binding of its name above it: components follow one another
// in a file, each with its own translator.
function usedKeys(): { file: string; key: string }[] {
  const used: { file: string; key: string }[] = [];
  for (const file of sources(join(import.meta.dirname, ".."))) {
    const text = readFileSync(file, "utf8");
    const bindings = [...text.matchAll(/const (\w+) = useTranslations\("([^"]+)"\)/g)].map((m) => ({ name: m[1], ns: m[2], at: m.index }));
    for (const name of new Set(bindings.map((b) => b.name))) {
      for (const call of text.matchAll(new RegExp(`\\b${name}\\(([^()]*?)(?:,|\\))`, "g"))) {
        const binding = bindings.filter((b) => b.name === name && b.at < call.index).at(-1);
        if (!binding) continue;
        for (const key of literalKeys(call[1])) used.push({ file: file.split("/src/")[1], key: `${binding.ns}.${key}` });
      }
    }
  }
  return used;
}

describe("keys the pages use", () => {
  it("exist in the English table (and so in the Chinese one)", () => {
    const used = usedKeys();
    expect(used.length).toBeGreaterThan(50);
    expect(used.filter((u) => !enLeaves.has(u.key))).toEqual([]);
  });
});
