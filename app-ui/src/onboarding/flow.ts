// The onboarding flow's rules that hold no state of their own: step order and window sizes,
// where a stored step resumes, the show shortcut's key caps, the engine step's progress and
// the log upload's text.

export const STEPS = ["login", "permissions", "engine", "read", "shortcut"] as const;
export type Step = (typeof STEPS)[number];

export const STEP_SIZES: Record<Step, { width: number; height: number }> = {
  login: { width: 500, height: 480 },
  permissions: { width: 500, height: 560 },
  engine: { width: 500, height: 560 },
  read: { width: 500, height: 520 },
  shortcut: { width: 520, height: 480 },
};

// Names an older flow stored map onto today's steps; anything else is ignored.
const RESUME: Record<string, Step> = {
  login: "login", welcome: "login", intro: "login",
  permissions: "permissions", usecases: "permissions", status: "permissions", setup: "permissions",
  engine: "engine", read: "read", shortcut: "shortcut",
};

export interface OnboardingRecord {
  isCompleted: boolean;
  completedAt: string | null;
  currentStep: string | null;
}

// The step a loaded record resumes at; none when the record gives no usable step.
export function resumeStep(record: OnboardingRecord): Step | null {
  if (record.isCompleted || !record.currentStep) return null;
  return Object.hasOwn(RESUME, record.currentStep) ? RESUME[record.currentStep] : null;
}

export function nextStep(step: Step): Step {
  const i = STEPS.indexOf(step);
  return STEPS[Math.min(i + 1, STEPS.length - 1)];
}

// Which step is shown and whether a move to the next is under way. A step asks to move on from
// itself; a request made while a move runs, or by a step no longer shown (its button clicked
// after the next step took over, before the page redrew), is refused, so it can neither skip
// a step nor swallow the request of the step that is now shown.
export class StepGate {
  private moving = false;
  constructor(public current: Step) {}

  // The step to move to, or null when the request is refused.
  request(from: Step): Step | null {
    if (this.moving || from !== this.current) return null;
    this.moving = true;
    return nextStep(from);
  }

  // The move has ended on `step` (a resumed record also lands here).
  settle(step: Step): void {
    this.current = step;
    this.moving = false;
  }
}

export function stepIndex(step: Step): number {
  return STEPS.indexOf(step) + 1;
}

// Key caps of the show shortcut on the shortcut step.
export function showShortcutCaps(shortcut: string | null | undefined, isMac: boolean): string[] {
  if (!shortcut || !shortcut.trim()) return isMac ? ["⌃", "⌘", "S"] : ["Ctrl", "Super", "S"];
  return shortcut.split("+").map((raw) => {
    const part = raw.trim().toLowerCase();
    switch (part) {
      case "super": return isMac ? "⌘" : "Super";
      case "command": case "cmd": return isMac ? "⌘" : "Ctrl";
      case "control": case "ctrl": return isMac ? "⌃" : "Ctrl";
      case "alt": case "option": return isMac ? "⌥" : "Alt";
      case "shift": return isMac ? "⇧" : "Shift";
      default: return part.toUpperCase();
    }
  });
}

export interface EngineReadiness {
  serverStarted: boolean;
  audioReady: boolean;
  visionReady: boolean;
}

// Folds one successful health answer into the flags; flags are only ever set.
export function readinessFromHealth(prev: EngineReadiness, health: unknown): EngineReadiness {
  const h = (health ?? {}) as { audio_status?: unknown; frame_status?: unknown };
  const usable = (s: unknown) => s === "ok" || s === "disabled";
  return {
    serverStarted: true,
    audioReady: prev.audioReady || usable(h.audio_status),
    visionReady: prev.visionReady || usable(h.frame_status),
  };
}

export function progressTarget(r: EngineReadiness): number {
  const p = (r.serverStarted ? 0.33 : 0) + (r.audioReady ? 0.33 : 0) + (r.visionReady ? 0.34 : 0);
  return Math.max(0.15, p);
}

// One animation tick toward the target: 8 % of the way, snapping when close.
export function progressTick(shown: number, target: number): number {
  const next = shown + (target - shown) * 0.08;
  return Math.abs(target - next) < 0.005 ? target : next;
}

const LOG_FILE_LIMIT = 51200;
const CONSOLE_LIMIT = 50000;

export function truncateLog(text: string): string {
  return text.length > LOG_FILE_LIMIT ? `... [truncated] ...\n${text.slice(-LOG_FILE_LIMIT)}` : text;
}

// The text uploaded for the newest log files and the captured console, then `tail`.
export function logUploadBody(files: { name: string; content: string }[], consoleLog: string, tail: string): string {
  const sections = files.map((f) => `\n=== ${f.name} ===\n${f.content}`).join("\n\n");
  return `${sections}\n\n=== Browser Console Logs ===\n${consoleLog.slice(-CONSOLE_LIMIT)}${tail}`;
}

// The titled note that ends an upload made for a stated reason.
export function titledNote(title: string, note: string): string {
  return `\n\n=== ${title} ===\n${note}`;
}
