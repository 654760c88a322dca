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
