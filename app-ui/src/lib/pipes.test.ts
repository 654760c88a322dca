import { describe, expect, it } from "vitest";
import { pipeLists } from "./pipes";

describe("pipe lists", () => {
  it("templates come from the inner template flag, prompt pipes from enabled pipes with a prompt", () => {
    const { templatePipes, promptPipes } = pipeLists([
      { config: { name: "recap", enabled: false, config: { template: true, title: "Day Recap", icon: "📋" } }, prompt_body: "sum up" },
      { config: { name: "bare", enabled: true, config: { template: true } }, prompt_body: null },
      { config: { name: "notes", enabled: true, config: {} }, prompt_body: "  write notes " },
      { config: { name: "off", enabled: false, config: {} }, prompt_body: "x" },
      { config: { name: "blank", enabled: true, config: {} }, prompt_body: "   " },
      { config: { enabled: true, config: { template: true } }, prompt_body: "nameless" },
    ]);
    expect(templatePipes).toEqual([
      { name: "recap", title: "Day Recap", description: "", icon: "📋", featured: false, prompt: "sum up" },
      { name: "bare", title: "bare", description: "", icon: "\u{1F4C4}", featured: false, prompt: "" },
    ]);
    expect(promptPipes.map((p) => p.name)).toEqual(["notes"]);
  });
});
