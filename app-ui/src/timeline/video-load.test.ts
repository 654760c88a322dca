import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MediaStall } from "../lib/media";
import { VideoLoads } from "./video-load";

// Records what is asked of it, and which of those asks came while a load was under way (the
// calls that make WebKit's player tear its pipeline down mid-load); a load ends when the test says.
class FakeVideo extends EventTarget {
  calls: string[] = [];
  midLoad: string[] = [];
  loading = false;
  private current = "";
  constructor(readonly name: string) {
    super();
  }
  get src() {
    return this.current;
  }
  set src(url: string) {
    this.note(`src ${url}`);
    this.current = url;
  }
  load() {
    this.note("load");
    this.loading = this.current !== "";
  }
  removeAttribute(name: string) {
    this.note(`remove ${name}`);
    if (name === "src") this.current = "";
  }
  end(event: "loadeddata" | "error") {
    this.loading = false;
    this.dispatchEvent(new Event(event));
  }
  private note(call: string) {
    this.calls.push(call);
    if (this.loading) this.midLoad.push(call);
  }
}

const STALL_MS = 8000;
const settle = () => vi.advanceTimersByTimeAsync(0);

describe("the viewer's video loads", () => {
  let elements: FakeVideo[];
  let loads: VideoLoads<FakeVideo>;
  beforeEach(() => {
    vi.useFakeTimers();
    vi.spyOn(console, "warn").mockImplementation(() => undefined);
    elements = [new FakeVideo("v0")];
    loads = new VideoLoads(elements[0], async () => {
      const el = new FakeVideo(`v${elements.length}`);
      elements.push(el);
      return el;
    }, STALL_MS);
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it("a second pass for the chunk being loaded waits on that load instead of loading it again", async () => {
    const v = elements[0];
    let gen = 1;
    const first = loads.hold("a.mp4", "blob:a", () => gen === 1);
    gen = 2; // the next frame, of the same chunk, before the first load ended
    const second = loads.hold("a.mp4", "blob:a", () => gen === 2);
    await settle();
    expect(v.calls).toEqual(["src blob:a", "load"]);
    v.end("loadeddata");
    expect(await Promise.all([first, second])).toEqual([true, true]);
    // Held: a later frame of the chunk only seeks.
    expect(await loads.hold("a.mp4", "blob:a", () => true)).toBe(true);
    expect(v.calls).toEqual(["src blob:a", "load"]);
  });

  it("a pass for another chunk lets the load under way end first; one overtaken meanwhile loads nothing", async () => {
    const v = elements[0];
    let gen = 1;
    const a = loads.hold("a.mp4", "blob:a", () => gen === 1).catch((e: unknown) => e);
    gen = 2;
    const b = loads.hold("b.mp4", "blob:b", () => gen === 2);
    await settle();
    expect(v.calls).toEqual(["src blob:a", "load"]);
    v.end("error");
    expect(String(await a)).toContain("ended with error");
    await settle();
    expect(v.calls).toEqual(["src blob:a", "load", "src blob:b", "load"]);
    v.end("loadeddata");
    expect(await b).toBe(true);

    // While c loads, d is asked for and then overtaken by e: e loads once c ended, d never.
    const c = loads.hold("c.mp4", "blob:c", () => gen === 2);
    gen = 3;
    const d = loads.hold("d.mp4", "blob:d", () => gen === 3);
    gen = 4;
    const e = loads.hold("e.mp4", "blob:e", () => gen === 4);
    v.end("loadeddata");
    expect(await c).toBe(true);
    await settle();
    v.end("loadeddata");
    expect([await d, await e]).toEqual([false, true]);
    expect(v.calls.filter((call) => call.startsWith("src"))).toEqual(["src blob:a", "src blob:b", "src blob:c", "src blob:e"]);
    expect(v.midLoad).toEqual([]);
  });

  it("a stalled load is tried once more in a new element; the stuck one is let go of only once its load ends", async () => {
    const [stuck] = elements;
    const a = loads.hold("a.mp4", "blob:a", () => true);
    const later = loads.hold("a.mp4", "blob:a", () => true);
    await vi.advanceTimersByTimeAsync(STALL_MS);
    expect(elements.map((e) => e.name)).toEqual(["v0", "v1"]);
    const fresh = elements[1];
    expect(loads.element).toBe(fresh);
    expect(stuck.calls).toEqual(["src blob:a", "load"]);
    expect(fresh.calls).toEqual(["src blob:a", "load"]);
    fresh.end("loadeddata");
    expect([await a, await later]).toEqual([true, true]);
    // The stuck element's load ends late: only then is it emptied.
    stuck.end("loadeddata");
    await settle();
    expect(stuck.calls).toEqual(["src blob:a", "load", "remove src", "load"]);
    for (const el of elements) expect(el.midLoad).toEqual([]);
  });

  it("a load that stalls twice fails as a stall, and the next chunk loads in a third element", async () => {
    const a = loads.hold("a.mp4", "blob:a", () => true).catch((e: unknown) => e);
    await vi.advanceTimersByTimeAsync(2 * STALL_MS);
    expect(await a).toBeInstanceOf(MediaStall);
    const b = loads.hold("b.mp4", "blob:b", () => true);
    await settle();
    expect(elements.map((e) => e.calls)).toEqual([["src blob:a", "load"], ["src blob:a", "load"], ["src blob:b", "load"]]);
    elements[2].end("loadeddata");
    expect(await b).toBe(true);
  });

  it("a stalled load no pass wants any more is not tried again", async () => {
    let gen = 1;
    const a = loads.hold("a.mp4", "blob:a", () => gen === 1).catch((e: unknown) => e);
    gen = 2;
    const b = loads.hold("b.mp4", "blob:b", () => gen === 2);
    await vi.advanceTimersByTimeAsync(STALL_MS);
    expect(await a).toBeInstanceOf(MediaStall);
    await settle();
    expect(elements.map((e) => e.calls)).toEqual([["src blob:a", "load"], ["src blob:b", "load"]]);
    elements[1].end("loadeddata");
    expect(await b).toBe(true);
  });
});
