import { describe, expect, it } from "vitest";
import { recommendedCopy } from "./ai-preset-selector";
import type { AiPreset } from "../lib/settings-store";

const preset = (provider: string, url: string): AiPreset =>
  ({ id: "rec", provider, url, model: "m", maxContextChars: 1000, defaultPreset: true, prompt: "" }) as AiPreset;

describe("a recommended preset copied into the form", () => {
  it.each([
    ["openai", "https://elsewhere.example/v1", "https://api.openai.com/v1"],
    ["native-ollama", "", "http://localhost:11434/v1"],
    ["custom", "https://x.example/v1", ""],
  ])("%s takes the provider's own address", (provider, url, want) => {
    const copy = recommendedCopy(preset(provider, url));
    expect(copy).toMatchObject({ id: "rec-copy", provider, url: want, model: "m", defaultPreset: false });
  });
});
