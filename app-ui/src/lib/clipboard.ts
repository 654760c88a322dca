// Every copy of the pages goes through here. Each copy resolves only once the shell says the
// clipboard holds it, and rejects with the reason otherwise, so a page that says "copied" when
// it resolves can never say so for a copy that failed. (The shell's copy commands answer a
// result record, which resolves on failure too: a page reading it with `.then` alone once told
// the user a sync key was copied when it was not.)
import { commands, type CommandResult } from "./commands";
import { toast } from "./toast";

async function held(result: Promise<CommandResult<unknown>>): Promise<void> {
  const r = await result;
  if (r.status === "error") throw new Error(r.error || "the clipboard was not set");
}

// Outside the shell (a plain browser, the end-to-end stand-in has a bridge) the browser's own.
export async function copyText(text: string): Promise<void> {
  if (typeof window !== "undefined" && !window.glimmerbox) {
    if (typeof navigator === "undefined" || !navigator.clipboard) throw new Error("this window has no clipboard");
    return navigator.clipboard.writeText(text);
  }
  await held(commands.copyTextToClipboard(text));
}

// The frame's picture, fetched from the engine by the shell.
export const copyFrameImage = (frameId: string | number) => held(commands.copyFrameToClipboard(frameId));
// The frame's link ("brindlewood://frame/<id>").
export const copyFrameLink = (frameId: string | number) => held(commands.copyDeeplinkToClipboard(frameId));

export const copyFailure = (e: unknown) => (e instanceof Error ? e.message : typeof e === "string" ? e : "") || "the clipboard was not set";

// A copy that says what happened in a toast: `copied` once the clipboard holds it, else
// `failed` (destructive) with the reason. True when copied.
export async function copyAndSay(copy: Promise<void>, copied: { title: string; description?: string },
  failed = "copy failed"): Promise<boolean> {
  try {
    await copy;
    toast(copied);
    return true;
  } catch (e) {
    console.warn(`${failed}: ${copyFailure(e)}`);
    toast({ title: failed, description: copyFailure(e), variant: "destructive" });
    return false;
  }
}
