// The pipe.md editor's drafts and saves, per pipe: each edit restarts a 1.5 s timer, a save
// reports "saving", "saved" (for 2 s) or "error", and closing the section saves what waits.
// Drafts stay until the engine's own text equals them, so a failed save is tried again by
// the next edit.
export type SaveState = "saving" | "saved" | "error";

export const SAVE_DEBOUNCE_MS = 1500;
const SAVED_SHOWN_MS = 2000;

export class PipeEditor {
  readonly drafts = new Map<string, string>();
  readonly states = new Map<string, SaveState>();
  readonly errors = new Map<string, string>();
  private readonly timers = new Map<string, ReturnType<typeof setTimeout>>();
  private readonly waiting = new Map<string, string>();
  private readonly listeners = new Set<() => void>();

  // `save` writes the text and fails with the reason.
  constructor(private readonly save: (name: string, text: string) => Promise<void>) {}

  subscribe(cb: () => void): () => void {
    this.listeners.add(cb);
    return () => this.listeners.delete(cb);
  }

  private changed() {
    for (const cb of this.listeners) cb();
  }

  edit(name: string, text: string) {
    this.drafts.set(name, text);
    this.waiting.set(name, text);
    clearTimeout(this.timers.get(name));
    this.timers.set(name, setTimeout(() => {
      this.timers.delete(name);
      const pending = this.waiting.get(name);
      this.waiting.delete(name);
      if (pending !== undefined) void this.write(name, pending);
    }, SAVE_DEBOUNCE_MS));
    this.changed();
  }

  // Every waiting text saved at once (the section closes).
  flush() {
    for (const [name, text] of this.waiting) {
      clearTimeout(this.timers.get(name));
      void this.write(name, text);
    }
    this.timers.clear();
    this.waiting.clear();
  }

  // Drops the drafts the engine now holds.
  dropSavedDrafts(pipes: { config: { name: string }; raw_content: string }[]) {
    let any = false;
    for (const p of pipes) {
      if (this.drafts.get(p.config.name) === p.raw_content) {
        this.drafts.delete(p.config.name);
        any = true;
      }
    }
    if (any) this.changed();
  }

  private async write(name: string, text: string) {
    this.states.set(name, "saving");
    this.errors.delete(name);
    this.changed();
    try {
      await this.save(name, text);
      this.states.set(name, "saved");
      setTimeout(() => {
        if (this.states.get(name) === "saved") {
          this.states.delete(name);
          this.changed();
        }
      }, SAVED_SHOWN_MS);
    } catch (e) {
      console.error("pipe save failed:", e);
      this.errors.set(name, (e instanceof Error && e.message) || "unknown error");
      this.states.set(name, "error");
    }
    this.changed();
  }
}
