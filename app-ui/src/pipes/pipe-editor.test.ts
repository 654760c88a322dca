import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PipeEditor, SAVE_DEBOUNCE_MS } from "./pipe-editor";

describe("the pipe.md editor", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("saves once, 1.5 s after the last key, however long the typing lasts", async () => {
    const saved: string[] = [];
    const editor = new PipeEditor(async (_n, text) => void saved.push(text));
    for (const text of ["a", "ab", "abc"]) {
      editor.edit("p", text);
      await vi.advanceTimersByTimeAsync(SAVE_DEBOUNCE_MS - 100);
    }
    expect(saved).toEqual([]);
    await vi.advanceTimersByTimeAsync(100);
    expect(saved).toEqual(["abc"]);
    expect(editor.states.get("p")).toBe("saved");
    await vi.advanceTimersByTimeAsync(2000);
    expect(editor.states.has("p")).toBe(false);
  });

  it("saves a waiting text at once when the section closes, and not again after", async () => {
    const saved: string[] = [];
    const editor = new PipeEditor(async (n, text) => void saved.push(`${n}:${text}`));
    editor.edit("p", "draft");
    editor.flush();
    await vi.advanceTimersByTimeAsync(SAVE_DEBOUNCE_MS * 2);
    expect(saved).toEqual(["p:draft"]);
  });

  it("keeps the draft and the reason of a failed save, and drops a draft the engine holds", async () => {
    const editor = new PipeEditor(async () => {
      throw new Error("save failed");
    });
    editor.edit("p", "text");
    await vi.advanceTimersByTimeAsync(SAVE_DEBOUNCE_MS);
    expect(editor.states.get("p")).toBe("error");
    expect(editor.errors.get("p")).toBe("save failed");
    expect(editor.drafts.get("p")).toBe("text");
    editor.dropSavedDrafts([{ config: { name: "p" }, raw_content: "other" }]);
    expect(editor.drafts.get("p")).toBe("text");
    editor.dropSavedDrafts([{ config: { name: "p" }, raw_content: "text" }]);
    expect(editor.drafts.has("p")).toBe(false);
  });
});
