import { describe, expect, it } from "vitest";
import { customSummaryPrompt, parseFollowUps, schedulePipePrompt, suggestionTexts, translateSuggestion } from "./prompts";

describe("chat prompts", () => {
  it("the custom summary without instructions asks for the comprehensive summary", () => {
    expect(customSummaryPrompt("2 hours", "  ")).toBe("Analyze my screen and audio recordings from 2 hours.\n\n"
      + "Provide a comprehensive summary with key activities, accomplishments, and notable moments.\n\n"
      + "Only report activities you can verify from the recordings. If uncertain, say so. Format with clear headings and bullet points.");
    expect(customSummaryPrompt("today", " blockers ")).toContain("\n\nUser instructions: blockers\n\n");
  });

  it.each([
    ["summarize my day so far", "zh", "总结我今天的活动"],
    ["what was I doing in VS Code?", "zh", "我最近在 VS Code 里做了什么？"],
    ['summarize "Q3 plan"', "zh", "总结「Q3 plan」"],
    ["summarize my day so far", "en", "summarize my day so far"],
    ["something new", "zh", "something new"],
  ])("suggestion %j in %s", (text, lang, out) => expect(translateSuggestion(text, lang)).toBe(out));

  it("the shell's suggestions are texts: each one drawn as its own label, blanks dropped", () => {
    const answer = { suggestions: ["summarize my day so far", " ", "what was I doing in VS Code?"], generatedAt: "2026-01-01T00:00:00+00:00",
      mode: "coding", aiGenerated: false, tags: [] };
    expect(suggestionTexts(answer, "en")).toEqual(["summarize my day so far", "what was I doing in VS Code?"]);
    expect(suggestionTexts(answer, "zh")).toEqual(["总结我今天的活动", "我最近在 VS Code 里做了什么？"]);
    expect(suggestionTexts(null, "en")).toEqual([]);
  });

  it("follow-ups come from a JSON array or the first array inside the reply", () => {
    expect(parseFollowUps('["a?","b?","c?"]')).toEqual(["a?", "b?"]);
    expect(parseFollowUps('Sure: ["only one"] ok')).toEqual(["only one"]);
    expect(parseFollowUps("no list")).toEqual([]);
  });

  it("a pipe with an empty name is called scheduled-summary and the prompt is cut at 2000", () => {
    const p = schedulePipePrompt(" ", "every 1h", "p".repeat(2500));
    expect(p.name).toBe("scheduled-summary");
    expect(p.message.startsWith("create a glimmerbox pipe that does the following.")).toBe(true);
    expect(p.message).toContain(`Create a pipe called "scheduled-summary" with schedule: every 1h\n\nThe pipe should run this prompt against my glimmerbox data:\n\n${"p".repeat(2000)}\n\nSend the output as a desktop notification.`);
  });
});
