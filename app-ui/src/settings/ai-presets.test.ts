import { describe, expect, it } from "vitest";
import type { AiPreset } from "../lib/settings-store";
import {
  checkApiKey, checkFormName, checkPresetName, checkUrl, cycleDefault, defaultKeys, deletePreset, displayName, formCopy,
  isComplete, providerLabel, recommendedMaxTokens, saveEdited, saveFromSelector,
} from "./ai-presets";

const p = (id: string, over: Partial<AiPreset> = {}): AiPreset =>
  ({ id, provider: "openai", url: "https://api.openai.com/v1", model: "gpt-4.1", maxContextChars: 512000, defaultPreset: false, prompt: "x", ...over });

describe("preset display", () => {
  it("shows UUID names short, the built-in cloud preset as incomplete, providers capitalised", () => {
    expect(displayName("3F2504E0-4F89-11D3-9A0C-0305E82C3301")).toBe("Preset 3F2504E0...");
    expect(displayName("work")).toBe("work");
    expect(isComplete(p("pi-agent", { provider: "pi", url: "", model: "MiniMax-M2.7" }))).toBe(false);
    expect(providerLabel("native-ollama")).toBe("Native Ollama");
    expect(providerLabel("openai-chatgpt")).toBe("Openai Chatgpt");
  });

  it.each([["claude-sonnet-4-20250514", 64000], ["llama3.3:70b", 4096], ["gpt-5.4", 128000], ["o4-mini", 100000], ["unknown-x", null]])(
    "recommends an output limit for %s", (model, tokens) => expect(recommendedMaxTokens(model)).toBe(tokens));
});

describe("validation", () => {
  const presets = [p("Work"), p("home")];
  it.each([
    ["  ", null, "Preset name is required"],
    ["work copy", null, "Preset name cannot end with 'copy'"],
    ["WORK", null, "A preset with this name already exists"],
    ["Work", "Work", undefined],
    ["bad/name", null, "Only letters, numbers, spaces, hyphens, and underscores are allowed"],
    ["new one_2", null, undefined],
  ])("name %j", (name, editing, error) => expect(checkPresetName(name, presets, editing).error).toBe(error));

  it("urls and keys", () => {
    expect(checkUrl("").error).toBe("URL is required");
    expect(checkUrl("localhost:1234").isValid).toBe(true);
    expect(checkUrl("not a url").error).toBe("Please enter a valid URL");
    expect(checkApiKey("sk-proj-1", "anthropic").isValid).toBe(false);
    expect(checkApiKey("sk-ant-1", "anthropic").isValid).toBe(true);
    expect(checkApiKey("abc", "openai").error).toContain("sk-");
    expect(checkApiKey("anything", "custom").isValid).toBe(true);
  });
});

describe("list operations", () => {
  it("a new default copies its model, provider, prompt and URL; without an apiKey field the key is left alone", () => {
    expect(defaultKeys(p("a", { apiKey: "sk-1" }))).toEqual({ aiModel: "gpt-4.1", aiProviderType: "openai", customPrompt: "x", aiUrl: "https://api.openai.com/v1", openaiApiKey: "sk-1" });
    expect(defaultKeys(p("a"))).not.toHaveProperty("openaiApiKey");
  });

  it("the default preset is never deleted and a missing one is reported", () => {
    const list = [p("a", { defaultPreset: true }), p("b")];
    expect(deletePreset(list, "a")).toEqual({ ok: false, reason: "default" });
    expect(deletePreset(list, "zz")).toEqual({ ok: false, reason: "missing" });
    expect(deletePreset(list, "b")).toEqual({ ok: true, presets: [list[0]] });
  });

  it("the editor's first preset becomes the default; an edit keeps the stored default flag; empty prompt gets the default", () => {
    const first = saveEdited([], p("a", { prompt: "", maxContextChars: 0 }), "new", "DEFAULT");
    expect(first.kind).toBe("first");
    expect(first.presets[0]).toMatchObject({ defaultPreset: true, prompt: "DEFAULT", maxContextChars: 512000 });
    const edited = saveEdited([p("a", { defaultPreset: true })], p("a", { model: "m2", defaultPreset: false }), "edit", "D");
    expect(edited.presets[0]).toMatchObject({ model: "m2", defaultPreset: true });
    expect(saveEdited(edited.presets, p("b"), "duplicate", "D").presets.map((x) => [x.id, x.defaultPreset])).toEqual([["a", true], ["b", false]]);
  });

  it.each([[1, "c"], [2, "a"]])("Ctrl+/ with the preset at %i default makes %s the default", (at, next) => {
    const list = [p("a"), p("b"), p("c")].map((x, i) => ({ ...x, defaultPreset: i === at }));
    expect(cycleDefault(list, list[at].id)?.find((x) => x.defaultPreset)?.id).toBe(next);
    expect(cycleDefault([], null)).toBeNull();
  });

  it("the selector form: copies refuse names ending in copy, old model names open translated, an anthropic edit keeps its key", () => {
    const list = [p("a", { defaultPreset: true }), p("claude", { provider: "anthropic", apiKey: "sk-ant-9", model: "claude-sonnet-4-5" })];
    expect(checkFormName("a-copy", list, "a")).toBe("name cannot end with 'copy'");
    expect(formCopy(list[1]).model).toBe("MiniMax-M2.7");
    const saved = saveFromSelector(list, list[1], { ...formCopy(list[1]), apiKey: "changed" });
    expect(saved.ok && saved.presets[1]).toMatchObject({ apiKey: "sk-ant-9", model: "MiniMax-M2.7", maxTokens: 4096 });
    expect(saveFromSelector(list, list[0], { ...list[0], id: "claude" })).toEqual({ ok: false, reason: "exists" });
    const copied = saveFromSelector(list, list[0], { ...list[0], id: "fresh" });
    expect(copied.ok && copied.kind).toBe("copied");
  });
});
