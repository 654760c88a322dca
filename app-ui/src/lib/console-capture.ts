// Console lines of a page also go to the shell's log (batched through write_browser_logs) and
// to local storage ("console_logs", the newest 1,000 lines), which the "send logs" procedures read.
type Level = "log" | "error" | "warn" | "debug" | "info";

export function formatArgs(args: unknown[]): string {
  return args.map((a) => {
    if (typeof a === "string") return a;
    if (a instanceof Error) return a.message;
    try {
      return JSON.stringify(a);
    } catch {
      return String(a);
    }
  }).join(" ");
}

// Entries for the shell: sent at once at 100, else 2 s after the first one since the last send.
export class LogQueue {
  private entries: { level: string; message: string }[] = [];
  private timer: ReturnType<typeof setTimeout> | null = null;
  constructor(private readonly send: (entries: { level: string; message: string }[]) => Promise<unknown>) {}

  push(level: string, message: string): void {
    this.entries.push({ level, message });
    if (this.entries.length >= 100) this.flush();
    else this.timer ??= setTimeout(() => this.flush(), 2000);
  }

  flush(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    if (!this.entries.length) return;
    const batch = this.entries;
    this.entries = [];
    this.send(batch).catch(() => undefined);
  }
}

// Lines kept for local storage: the newest 1,000, stored 1 s after the last line. When storing
// fails the older half is dropped and storing is tried once more.
export class StoredLines {
  lines: string[] = [];
  private timer: ReturnType<typeof setTimeout> | null = null;
  constructor(private readonly store: (text: string) => void) {}

  push(line: string): void {
    this.lines.push(line);
    if (this.lines.length > 1000) this.lines.splice(0, this.lines.length - 1000);
    if (this.timer) clearTimeout(this.timer);
    this.timer = setTimeout(() => this.save(), 1000);
  }

  save(): void {
    try {
      this.store(this.lines.join("\n"));
    } catch {
      this.lines = this.lines.slice(Math.floor(this.lines.length / 2));
      try {
        this.store(this.lines.join("\n"));
      } catch {
        // Given up: the next line tries again.
      }
    }
  }
}

export function installConsoleCapture(send: (entries: { level: string; message: string }[]) => Promise<unknown>): () => void {
  const queue = new LogQueue(send);
  const stored = new StoredLines((text) => localStorage.setItem("console_logs", text));
  const original: Partial<Record<Level, (...a: unknown[]) => void>> = {};
  const toShell: Record<Level, string | null> = { log: "info", error: "error", warn: "warn", debug: "debug", info: null };
  for (const level of ["log", "error", "warn", "debug", "info"] as Level[]) {
    original[level] = console[level];
    console[level] = (...args: unknown[]) => {
      original[level]!.apply(console, args);
      const message = formatArgs(args);
      if (toShell[level]) queue.push(toShell[level]!, message);
      if (level !== "debug") stored.push(`[${level.toUpperCase()}] ${message}`);
    };
  }
  return () => {
    for (const [level, fn] of Object.entries(original)) console[level as Level] = fn!;
    queue.flush();
  };
}
