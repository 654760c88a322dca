// The change handling the recording and privacy sections share: every change saved at once,
// validated 300 ms after the last one, and an engine restart asked for when the change needs
// it. A write the shell refuses is shown as a toast, never dropped silently.
import { useCallback, useEffect, useRef, useState } from "react";
import { useSettings } from "../components/settings-provider";
import { commands, type CommandResult } from "../lib/commands";
import { capture } from "../lib/analytics";
import { toast } from "../lib/toast";
import { normaliseChange, restartEngine, validateRecording } from "./recording-change";

export interface RestartTexts {
  updating: string;
  mayTake: string;
  success: string;
  restarted: string;
  failed: string;
  tryAgain: string;
}

// The restart texts of a section whose translations hold the shared restart keys.
export function restartTexts(t: (key: string) => string, updatingKey: string): RestartTexts {
  return { updating: t(updatingKey), mayTake: t("mayTakeFewMoments"), success: t("settingsUpdatedSuccessfully"),
    restarted: t("brindlewoodHasBeenRestartedNew"), failed: t("errorUpdatingSettings"), tryAgain: t("pleaseTryAgainCheckLogs") };
}

export function useSectionChange(options: { validate: boolean; texts: RestartTexts }) {
  const { settings, updateSettings } = useSettings();
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [restartPending, setRestartPending] = useState(false);
  const [applying, setApplying] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const latest = useRef(settings);
  latest.current = settings;

  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);

  const change = useCallback(async (partial: Record<string, unknown>, needsRestart = true) => {
    const values = normaliseChange(partial);
    try {
      await updateSettings(values);
    } catch (e) {
      toast({ title: "failed to save setting", description: e instanceof Error ? e.message : String(e), variant: "destructive" });
      return;
    }
    if (options.validate) {
      if (timer.current) clearTimeout(timer.current);
      timer.current = setTimeout(() => setErrors(validateRecording({ ...latest.current, ...values })), 300);
    }
    if (needsRestart) setRestartPending(true);
  }, [updateSettings, options.validate]);

  const apply = useCallback(async () => {
    const t = options.texts;
    if (Object.keys(errors).length > 0) {
      toast({ title: "Validation errors", description: "Please fix all validation errors before applying changes", variant: "destructive" });
      return;
    }
    setApplying(true);
    setRestartPending(false);
    toast({ title: t.updating, description: t.mayTake });
    const outcome = await restartEngine(latest.current.analyticsEnabled !== false, {
      stop: () => commands.stopGlimmerbox() as Promise<CommandResult>,
      spawn: () => commands.spawnGlimmerbox(null) as Promise<CommandResult>,
      sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
      // The client follows the stored switch by itself; off, nothing is sent.
      analytics: (enabled) => capture("telemetry", { enabled }),
    });
    if (outcome.ok) {
      toast({ title: t.success, description: t.restarted });
    } else {
      console.error("engine restart failed:", outcome.error);
      toast({ title: t.failed, description: `${t.tryAgain} (${outcome.error})`, variant: "destructive" });
      setRestartPending(true);
    }
    setApplying(false);
  }, [errors, options.texts]);

  return { settings, change, errors, restartPending, applying, apply };
}
