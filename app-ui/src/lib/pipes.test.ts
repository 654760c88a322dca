import { describe, expect, it } from "vitest";
import { answerDeparture, loadDocument } from "../../scripts/engine-contract.mjs";
import { pipeLists, type PipeStatus } from "./pipes";

// A pipe as GET /pipes lists it: the front matter's extra keys (template, title, icon) sit in
// `config` beside the pipe's settings.
const pipe = (name: string | undefined, enabled: boolean, extra: Record<string, unknown>, prompt: string): PipeStatus => ({
  config: { ...(name === undefined ? {} : { name }), schedule: "manual", enabled, ...extra },
  consecutive_failures: 0, current_execution_id: null, is_running: false, last_error: null, last_run: null, last_success: null, load_error: null,
  prompt_body: prompt, raw_content: "",
});

describe("pipe lists", () => {
  it("templates come from the template key of the front matter, prompt pipes from enabled pipes with a prompt", async () => {
    const data = [
      pipe("recap", false, { template: true, title: "Day Recap", icon: "📋" }, "sum up"),
      pipe("bare", true, { template: true }, ""),
      pipe("notes", true, {}, "  write notes "),
      pipe("off", false, {}, "x"),
      pipe("blank", true, {}, "   "),
      pipe("quoted", true, { template: "true" }, "not a template: the flag is text"),
      pipe(undefined, true, { template: true }, "nameless"),
    ];
    expect(await answerDeparture(loadDocument(), "GET", "/pipes", { data })).toBeNull();
    const { templatePipes, promptPipes } = pipeLists(data);
    expect(templatePipes).toEqual([
      { name: "recap", title: "Day Recap", description: "", icon: "📋", featured: false, prompt: "sum up" },
      { name: "bare", title: "bare", description: "", icon: "\u{1F4C4}", featured: false, prompt: "" },
    ]);
    expect(promptPipes.map((p) => p.name)).toEqual(["notes", "quoted"]);
  });

  it("the shape pages used to read (an inner config object) is not one the engine sends", async () => {
    const inner = { data: [{ config: { name: "recap", enabled: false, config: { template: true } }, prompt_body: "x" }] };
    expect(await answerDeparture(loadDocument(), "GET", "/pipes", inner)).toMatch(/required property/);
  });
});
