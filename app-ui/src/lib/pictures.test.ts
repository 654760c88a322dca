import { existsSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { FIXED_TILES } from "../connections/connections-model";
import { PROVIDERS, providerLogo } from "../settings/ai-presets";
import { PICTURES } from "./pictures";

// Tiles drawn with a symbol instead of a picture (connections-section.tsx).
const SYMBOLS = new Set(["claude-code", "ics-calendar"]);

describe("every logo a page shows is a real picture", () => {
  it("for each fixed connection tile and each preset provider", () => {
    const wanted = [...FIXED_TILES.map(([id]) => id).filter((id) => !SYMBOLS.has(id)), ...PROVIDERS.map(providerLogo)];
    expect(wanted.filter((id) => !PICTURES[id])).toEqual([]);
  });
  it("each is a packed file or an SVG drawn here", () => {
    for (const [id, src] of Object.entries(PICTURES)) {
      const drawn = src.startsWith("data:image/svg+xml,") && /^<svg [^>]*viewBox="0 0 24 24">.+<\/svg>$/.test(decodeURIComponent(src.slice(19)));
      expect(drawn || existsSync(join(import.meta.dirname, "../../public", src)), id).toBe(true);
    }
  });
});
