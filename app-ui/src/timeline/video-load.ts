// The frame viewer's video element loads one chunk at a time, and a load is never cut short.
// WebKitGTK's player tears its pipeline down on the page's main thread when a `src` is set (or
// `load()` called) on an element still loading, while the demuxer's thread, which holds the lock
// that teardown waits for, can at that moment wait for the main thread in the player's
// stream-collection handler: the web process then hangs for good. So a pass for the chunk being
// loaded waits on that load, a pass for another chunk waits for the load to end first, and a
// load that stalls is not started over on its element: the stuck element is replaced by a new
// one (the stuck one, out of the page, is released once its load ends), and the chunk is loaded
// there once more (if still wanted) before the frame is shown another way.
import { MediaStall, MEDIA_STALL_MS } from "../lib/media";

// The part of a video element a load uses.
export interface LoadableVideo extends EventTarget {
  src: string;
  load(): void;
  removeAttribute(name: string): void;
}

type Ending = "loadeddata" | "error" | "abort";

// Resolves with the event that ended the element's load.
function loadEnded(el: LoadableVideo): Promise<Ending> {
  return new Promise((resolve) => {
    const events: Ending[] = ["loadeddata", "error", "abort"];
    const on = (e: Event) => {
      for (const ev of events) el.removeEventListener(ev, on);
      resolve(e.type as Ending);
    };
    for (const ev of events) el.addEventListener(ev, on);
  });
}

export class VideoLoads<V extends LoadableVideo> {
  private el: V;
  // The chunk the element holds, loaded.
  private loaded: string | null = null;
  // The load under way, and whether the newest pass that waits on it still wants the chunk.
  private loading: { file: string; done: Promise<void>; wanted: () => boolean } | null = null;

  // `replace` puts a new element in the page in place of the current one and resolves with it.
  constructor(el: V, private readonly replace: () => Promise<V>, private readonly stallMs = MEDIA_STALL_MS) {
    this.el = el;
  }

  get element(): V {
    return this.el;
  }

  // Makes the element hold `file` (from `url`): true once it does, false when `wanted()` turned
  // false while another chunk's load was ending. A failed or twice stalled load rejects.
  async hold(file: string, url: string, wanted: () => boolean): Promise<boolean> {
    for (;;) {
      const current = this.loading;
      if (current) {
        if (current.file === file) {
          current.wanted = wanted;
          await current.done;
          return true;
        }
        await current.done.catch(() => undefined);
        if (!wanted()) return false;
        continue;
      }
      if (this.loaded === file) return true;
      const entry = { file, done: Promise.resolve(), wanted };
      entry.done = this.load(file, url, () => entry.wanted());
      this.loading = entry;
      const clear = () => {
        if (this.loading === entry) this.loading = null;
      };
      entry.done.then(clear, clear);
    }
  }

  // A chunk whose seek failed is loaded afresh by the next pass that wants it.
  forget(file: string): void {
    if (this.loaded === file) this.loaded = null;
  }

  private async load(file: string, url: string, wanted: () => boolean): Promise<void> {
    this.loaded = null;
    for (let attempt = 0; ; attempt++) {
      const el = this.el;
      const ended = loadEnded(el);
      el.src = url;
      el.load();
      let timer: ReturnType<typeof setTimeout> | undefined;
      const stalled = new Promise<"stall">((resolve) => (timer = setTimeout(() => resolve("stall"), this.stallMs)));
      const outcome = await Promise.race([ended, stalled]);
      clearTimeout(timer);
      if (outcome === "loadeddata") {
        this.loaded = file;
        return;
      }
      if (outcome !== "stall") throw new Error(`video load of ${file} ended with ${outcome}`);
      // Still loading: the element is let go of, never loaded again while its load runs.
      void ended.then(() => {
        el.removeAttribute("src");
        el.load();
      });
      this.el = await this.replace();
      const stall = new MediaStall(`video loadeddata stalled for ${this.stallMs} ms`);
      if (attempt > 0 || !wanted()) throw stall;
      console.warn(`${stall.message}; loading ${file} again in a new video element`);
    }
  }
}
