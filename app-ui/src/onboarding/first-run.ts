// The reminder shown two hours after onboarding finished: scheduled by the shortcut step,
// looked at each time the timeline page starts, shown once through the notification panel.
import { get as idbGet, set as idbSet } from "idb-keyval";
import { invoke } from "../lib/bridge";

export const FIRST_RUN_DELAY_MS = 2 * 60 * 60 * 1000;

export const FIRST_RUN_NOTIFICATION = {
  id: "first-run-2h",
  type: "first_run",
  title: "2 hours of memory ready",
  body: "you have 2h of screen & audio recorded. explore your timeline or ask ai about your day.",
  autoDismissMs: 20000,
  actions: [
    { label: "timeline", action: "open_timeline", primary: true },
    { label: "chat", action: "open_chat" },
  ],
};

export interface FirstRunDeps {
  get(key: string): Promise<unknown>;
  set(key: string, value: unknown): Promise<void>;
  now(): number;
  setTimer(fn: () => void, ms: number): void;
  show(payload: string): Promise<unknown>;
  log(...args: unknown[]): void;
}

const defaultDeps: FirstRunDeps = {
  get: (key) => idbGet(key),
  set: (key, value) => idbSet(key, value),
  now: () => Date.now(),
  setTimer: (fn, ms) => void setTimeout(fn, ms),
  show: (payload) => invoke("show_notification_panel", { payload }),
  log: (...args) => console.log(...args),
};

export async function scheduleFirstRunNotification(deps: FirstRunDeps = defaultDeps): Promise<void> {
  try {
    if (await deps.get("firstRunNotificationScheduled")) {
      deps.log("first run notification already scheduled, skipping");
      return;
    }
    await deps.set("firstRunNotificationScheduled", true);
    await deps.set("firstRunNotificationTime", deps.now());
    deps.log("first run notification scheduled for 2 hours from now");
  } catch (e) {
    deps.log("failed to schedule first run notification:", e);
  }
}

async function showFirstRun(deps: FirstRunDeps): Promise<void> {
  try {
    await deps.show(JSON.stringify(FIRST_RUN_NOTIFICATION));
    await deps.set("firstRunNotificationSent", true);
    deps.log("first run notification sent");
  } catch (e) {
    deps.log("failed to show notification panel:", e);
  }
}

export async function checkFirstRunNotification(deps: FirstRunDeps = defaultDeps): Promise<void> {
  try {
    if (await deps.get("firstRunNotificationSent")) return;
    const at = await deps.get("firstRunNotificationTime");
    if (typeof at !== "number") return;
    const remaining = FIRST_RUN_DELAY_MS - (deps.now() - at);
    if (remaining <= 0) {
      await showFirstRun(deps);
      return;
    }
    deps.log(`first run notification in ${Math.round(remaining / 60000)}m`);
    deps.setTimer(() => {
      void (async () => {
        if (await deps.get("firstRunNotificationSent")) return;
        await showFirstRun(deps);
      })().catch((e) => deps.log("failed to check first run notification:", e));
    }, remaining);
  } catch (e) {
    deps.log("failed to check first run notification:", e);
  }
}
