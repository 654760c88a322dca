import { describe, expect, it } from "vitest";
import { presetCycleKey, recommendedCopy } from "./ai-preset-selector";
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

describe("Ctrl+/ with two selectors shown", () => {
  it("moves the default once per press, whichever selector hears it first", () => {
    const target = new EventTarget();
    let cycles = 0;
    for (let i = 0; i < 2; i++) target.addEventListener("keydown", presetCycleKey("/", () => cycles++) as unknown as EventListener);
    const press = (init: { ctrlKey?: boolean; key: string }) => {
      const e = Object.assign(new Event("keydown", { cancelable: true }), { ctrlKey: false, metaKey: false, ...init });
      target.dispatchEvent(e);
    };
    press({ ctrlKey: true, key: "/" });
    expect(cycles).toBe(1);
    press({ key: "/" });
    press({ ctrlKey: true, key: "k" });
    expect(cycles).toBe(1);
    press({ ctrlKey: true, key: "/" });
    expect(cycles).toBe(2);
  });
});
