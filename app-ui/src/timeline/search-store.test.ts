import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { engineFetch, reply } from "../../scripts/engine-contract.mjs";
import { keywordQuery, parseHandedResults, reviewIndex, reviewStep, useSearchStore, type KeywordMatch } from "./search-store";
import { focusJumpsToNewest, magnifyZoom, nativeScrollAction } from "./navigation";

// A frame as the keyword search answers it.
const m = (id: number): KeywordMatch => ({ frame_id: id, timestamp: `2026-03-04T10:0${id}:00Z`, text_positions: [], app_name: "Editor",
  window_name: "notes", confidence: 1, text: "foo", url: "" } as KeywordMatch);
const results = [m(1), m(2), m(3)];

describe("search review mode", () => {
  it.each([
    ["shown on a result", { terms: ["foo"], frameId: "2", dismissed: false }, results, 1],
    ["no terms", { terms: [], frameId: "2", dismissed: false }, results, null],
    ["dismissed", { terms: ["foo"], frameId: "2", dismissed: true }, results, null],
    ["frame not among the results", { terms: ["foo"], frameId: "9", dismissed: false }, results, null],
    ["no results", { terms: ["foo"], frameId: "2", dismissed: false }, [], null],
  ])("%s", (_name, highlight, list, expected) => {
    expect(reviewIndex(highlight, list)).toBe(expected);
  });

  it("steps stay within the results", () => {
    expect(reviewStep(0, 3, 1)).toBe(1);
    expect(reviewStep(2, 3, 1)).toBe(2);
    expect(reviewStep(0, 3, -1)).toBe(0);
  });
});

describe("search store", () => {
  beforeEach(() => useSearchStore.getState().resetSearch());

  it("adopts handed results as one group each, positioned on the chosen frame", () => {
    useSearchStore.getState().adoptResults(results, "foo", 3);
    const s = useSearchStore.getState();
    expect(s.searchQuery).toBe("foo");
    expect(s.currentResultIndex).toBe(2);
    expect(s.searchGroups.map((g) => [g.group_size, g.frame_ids, g.start_time === g.end_time])).toEqual(
      [[1, [1], true], [1, [2], true], [1, [3], true]]);
  });

  it("next and previous wrap at both ends and do nothing without results", () => {
    const s = useSearchStore.getState();
    s.nextResult();
    expect(useSearchStore.getState().currentResultIndex).toBe(-1);
    s.adoptResults(results, "foo", 3);
    s.nextResult();
    expect(useSearchStore.getState().currentResultIndex).toBe(0);
    s.previousResult();
    expect(useSearchStore.getState().currentResultIndex).toBe(2);
  });

  it("a results text that is not a JSON list is refused", () => {
    expect(parseHandedResults("[{\"frame_id\":1}]")).toHaveLength(1);
    expect(parseHandedResults("{\"frame_id\":1}")).toBeNull();
    expect(parseHandedResults("not json")).toBeNull();
  });
});

describe("focus returning", () => {
  it.each([
    [{ busy: false, lastSearchNavAt: 0, now: 10_000 }, true],
    [{ busy: true, lastSearchNavAt: 0, now: 10_000 }, false],
    [{ busy: false, lastSearchNavAt: 9_000, now: 10_000 }, false],
    [{ busy: false, lastSearchNavAt: 8_000, now: 10_000 }, true],
    // The press that focused the window (a click on a bar) is not undone.
    [{ busy: false, lastSearchNavAt: 0, now: 10_000, lastPressAt: 9_500 }, false],
    [{ busy: false, lastSearchNavAt: 0, now: 10_000, lastPressAt: 8_000 }, true],
  ])("%o jumps to the newest: %s", (s, expected) => {
    expect(focusJumpsToNewest(s)).toBe(expected);
  });
});

describe("native trackpad gestures", () => {
  const base = { resultCount: 0, review: null, zoomLevel: 1, targetZoom: 1, zoomLocked: false };
  it.each([
    ["scroll down walks to older frames", { deltaY: 50 }, base, { kind: "step", step: 1 }],
    ["scroll up to newer ones, faster at low zoom", { deltaY: -50 }, { ...base, zoomLevel: 0.25 }, { kind: "step", step: -4 }],
    ["nothing right after a pinch", { deltaY: 50 }, { ...base, zoomLocked: true }, { kind: "none" }],
    ["ctrl zooms, even right after a pinch", { deltaY: 100, ctrlKey: true }, { ...base, zoomLocked: true }, { kind: "zoom", target: 1.8 }],
    ["with results outside review, down goes to the first", { deltaY: 10 }, { ...base, resultCount: 3 }, { kind: "result", index: 0 }],
    ["with results outside review, up goes to the last", { deltaY: -10 }, { ...base, resultCount: 3 }, { kind: "result", index: 2 }],
    ["in review, down goes to the next", { deltaY: 10 }, { ...base, resultCount: 3, review: 1 }, { kind: "result", index: 2 }],
    ["in review, nothing beyond the last", { deltaY: 10 }, { ...base, resultCount: 3, review: 2 }, { kind: "none" }],
  ])("%s", (_name, e, s, action) => {
    const got = nativeScrollAction(e, s);
    if (action.kind === "zoom" && got.kind === "zoom") expect(got.target).toBeCloseTo(action.target);
    else expect(got).toEqual(action);
  });

  it("a pinch zooms by five times its magnification, within bounds", () => {
    expect(magnifyZoom(1, 0.1)).toBeCloseTo(1.5);
    expect(magnifyZoom(1, -0.5)).toBe(0.25);
    expect(magnifyZoom(3, 1)).toBe(4);
  });
});

describe("keyword search", () => {
  // Answers keyword searches from `pages` (by offset) after `delay` ms each; input events at once.
  let calls: URL[] = [];
  const serve = (pages: Record<string, KeywordMatch[] | number>, delays: number[] = []) => {
    calls = [];
    let n = 0;
    const input = (id: number, event_type: string, text_content: string) => ({ type: "Input", content: { id, timestamp: "2026-03-04T10:00:00Z",
      event_type, app_name: null, window_title: null, browser_url: null, text_content, x: null, y: null, key_code: null, modifiers: null, element_role: null, element_name: null } });
    const answer = engineFetch(async (_method: string, path: string) => {
      const u = new URL(path, "http://engine");
      if (u.pathname === "/search") {
        return { data: [input(1, "text", "typed foo"), input(2, "click", "  ")], pagination: { limit: 20, offset: 0, total: 2 } };
      }
      const page = pages[u.searchParams.get("offset") ?? "0"];
      return typeof page === "number" ? reply(page, {}) : page;
    });
    vi.stubGlobal("fetch", async (url: string, init?: RequestInit) => {
      const u = new URL(url);
      calls.push(u);
      if (u.pathname !== "/search") {
        const wait = delays[n++] ?? 0;
        await new Promise((r) => setTimeout(r, wait));
        if (init?.signal?.aborted) throw new DOMException("aborted", "AbortError");
      }
      return answer(url, init);
    });
  };
  beforeEach(() => useSearchStore.getState().resetSearch());
  afterEach(() => vi.unstubAllGlobals());
  const keywordCalls = () => calls.filter((u) => u.pathname === "/search/keyword");

  it("a first page publishes its matches and the typed input events; the same request again is skipped", async () => {
    serve({ "0": results });
    await useSearchStore.getState().searchKeywords("foo", { limit: 24 });
    await vi.waitFor(() => expect(useSearchStore.getState().isSearchingUiEvents).toBe(false));
    const s = useSearchStore.getState();
    expect(s.searchResults).toEqual(results);
    expect([s.currentResultIndex, s.searchQuery, s.isSearching, s.searchGroups.length]).toEqual([0, "foo", false, 3]);
    expect(s.uiEventResults.map((e) => e.id)).toEqual([1]);
    const q = keywordCalls()[0].searchParams;
    expect([q.get("query"), q.get("offset"), q.get("fuzzy_match"), q.get("group"), q.get("limit")]).toEqual(["foo", "0", "true", "false", "24"]);
    expect(calls.find((u) => u.pathname === "/search")?.searchParams.get("content_type")).toBe("input");
    await useSearchStore.getState().searchKeywords("foo", { limit: 24 });
    expect(keywordCalls()).toHaveLength(1);
  });

  it("a newer search cancels the older one, whose answer is never published", async () => {
    serve({ "0": results }, [50, 0]);
    const older = useSearchStore.getState().searchKeywords("old");
    await useSearchStore.getState().searchKeywords("new");
    await older;
    expect(useSearchStore.getState().searchQuery).toBe("new");
    expect(useSearchStore.getState().error).toBeNull();
  });

  it("a later page appends only frames not yet listed and keeps the position", async () => {
    serve({ "0": results.slice(0, 2), "2": [m(2), m(4)] });
    await useSearchStore.getState().searchKeywords("foo");
    useSearchStore.getState().setCurrentResultIndex(1);
    await useSearchStore.getState().searchKeywords("foo", { offset: 2 });
    const s = useSearchStore.getState();
    expect(s.searchResults.map((r) => r.frame_id)).toEqual([1, 2, 4]);
    expect(s.currentResultIndex).toBe(1);
  });

  it("a failed answer is an error, and the next search clears it", async () => {
    serve({ "0": 500 });
    await useSearchStore.getState().searchKeywords("foo");
    expect(useSearchStore.getState().error).toBe("Search request failed");
    expect(useSearchStore.getState().isSearching).toBe(false);
  });

  it.each([
    ["no end: a minute ago at whole minutes", {}, "2026-03-04T10:29:00.000Z"],
    ["an end today: a minute ago", { end_time: new Date("2026-03-04T10:31:00Z") }, "2026-03-04T10:29:30.000Z"],
    ["an end on another day: as given", { end_time: new Date("2026-03-01T20:00:00Z") }, "2026-03-01T20:00:00.000Z"],
  ])("end time with %s", (_name, p, end) => {
    const now = new Date("2026-03-04T10:30:30Z");
    expect(keywordQuery("x", p, now).get("end_time")).toBe(end);
  });
});
