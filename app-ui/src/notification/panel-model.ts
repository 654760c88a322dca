// What the notification panel shows for a payload, what its actions do, and the restart of
// recording that a stalled capture offers.

export interface NotificationAction {
  label: string;
  action: string;
  primary?: boolean;
}

export interface NotificationPayload {
  id: string;
  type: string;
  title: string;
  body: string;
  actions: NotificationAction[];
  autoDismissMs?: number;
}

export const DEFAULT_DISPLAY_MS = 20000;

// The shell sends the payload as JSON text; a test or an older sender may hand the object.
export function parsePayload(raw: unknown): NotificationPayload {
  const value = typeof raw === "string" ? JSON.parse(raw) : raw;
  if (!value || typeof value !== "object") throw new Error("notification payload is not an object");
  const v = value as Record<string, unknown>;
  const actions = Array.isArray(v.actions)
    ? v.actions.filter((a): a is NotificationAction => !!a && typeof a === "object" && typeof (a as NotificationAction).action === "string")
    : [];
  return {
    id: String(v.id ?? ""),
    type: String(v.type ?? ""),
    title: String(v.title ?? ""),
    body: String(v.body ?? ""),
    actions: actions.map((a) => ({ label: String(a.label ?? a.action), action: a.action, primary: a.primary === true })),
    autoDismissMs: typeof v.autoDismissMs === "number" && v.autoDismissMs > 0 ? v.autoDismissMs : undefined,
  };
}

export interface DisplayTexts {
  // A translation key (namespace `notification`) or the payload's own text.
  title: { key: string } | { text: string };
  body: { key: string } | { text: string };
  // Translation keys replacing the labels of these actions.
  labels: Record<string, string>;
}

export function displayTexts(n: NotificationPayload): DisplayTexts {
  if (n.type === "capture_stall") {
    const audio = n.title.toLowerCase().includes("audio");
    return {
      title: { key: audio ? "captureStallAudioTitle" : "captureStallScreenTitle" },
      body: { key: audio ? "captureStallAudioBody" : "captureStallScreenBody" },
      labels: { restart_recording: "captureStallAction" },
    };
  }
  if (n.type === "no_sound_server") {
    return { title: { key: "noSoundServerTitle" }, body: { key: "noSoundServerBody" }, labels: { open_recording_settings: "noSoundServerAction" } };
  }
  if (n.type === "pipe-suggestion") {
    return { title: { key: "pipeSuggestionTitle" }, body: { key: "pipeSuggestionBody" }, labels: { open_pipe_suggestions: "pipeSuggestionAction" } };
  }
  return { title: { text: n.title }, body: { text: n.body }, labels: {} };
}

export function remainingPercent(elapsedMs: number, displayMs: number): number {
  return Math.max(0, 100 - (elapsedMs / displayMs) * 100);
}

export const PIPE_IDEAS_PREFILL = {
  prompt: "what pipes should i create based on my recent activity?",
  autoSend: true,
  source: "pipe-suggestion-notification",
  context:
    "you are a glimmerbox automation advisor. the user wants ideas for pipes (scheduled AI agents) they can create based on their actual workflow.\n\n## what is glimmerbox?\n\nglimmerbox is a desktop app that continuously captures screen text (via accessibility APIs) and audio (transcription).\nit runs a local API at http://localhost:3030 that lets you query everything you've seen, said, or heard.\n\n## what is a pipe?\n\na pipe is a scheduled AI agent defined as a single markdown file: ~/.brindlewood/pipes/{name}/pipe.md\nevery N minutes, glimmerbox runs a coding agent with the pipe's prompt.\nthe agent can query screen data, write files, call external APIs, send notifications, etc.\n\n## your task\n\n1. first, query the user's recent screen data from the last 24 hours:\n   curl \"http://localhost:3030/search?limit=50&content_type=all&start_time=<24h_ago_ISO>&end_time=<now_ISO>\"\n\n2. analyze what apps they use, what they work on, what patterns you see\n\n3. suggest 3-5 specific, practical pipe ideas based on their ACTUAL data. each suggestion should:\n   - have a short name\n   - explain what it automates in one sentence\n   - mention which APIs or tools it would connect to\n   - be something they'd actually want running daily/hourly\n\nfocus on things like: summarizing meetings, tracking time on projects, syncing notes, monitoring specific topics, auto-journaling, sending digest emails, etc.\n\nbe specific to what you see in their data — not generic suggestions.",
};

export interface RestartDeps {
  stop(): Promise<unknown>;
  spawn(): Promise<unknown>;
  healthy(): Promise<boolean>;
  sleep(ms: number): Promise<void>;
}

export type RestartOutcome = { ok: true } | { ok: false; error: string | null };

// Stop, wait 2 s, start, then up to 15 health checks a second apart. A failing stop is
// ignored; a failing start ends the procedure with its message. `error: null` means the
// engine never answered (the page shows its own text for that).
export async function restartRecording(deps: RestartDeps): Promise<RestartOutcome> {
  try {
    await deps.stop().catch(() => undefined);
    await deps.sleep(2000);
    await deps.spawn();
    for (let attempt = 0; attempt < 15; attempt++) {
      await deps.sleep(1000);
      if (await deps.healthy().catch(() => false)) return { ok: true };
    }
    return { ok: false, error: null };
  } catch (e) {
    return { ok: false, error: e instanceof Error ? e.message : String(e) };
  }
}
