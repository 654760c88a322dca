// Opens an address with the desktop's application for it (the browser, the e-mail program, LM
// Studio) through the shell's opener; outside the shell (tests, a plain browser) in a new tab.
// Every link out of the pages goes through here, so a link that did not open is said, never
// dropped.
import { invoke } from "./bridge";
import { toast } from "./toast";
import { DEFAULT_ACCOUNT_SERVICE } from "./user";

export async function openExternal(url: string): Promise<void> {
  try {
    await invoke("plugin:opener|open_url", { url });
  } catch (e) {
    if (typeof window !== "undefined" && !window.glimmerbox) window.open(url, "_blank", "noopener,noreferrer");
    else throw e;
  }
}

// The shell's sentence for a link that did not open (which application is missing, or what the
// one started said).
export function openFailure(e: unknown): string {
  const text = e instanceof Error ? e.message : typeof e === "string" ? e : "";
  return text.trim() || "The link did not open.";
}

// Opens `url`; a failure is a toast titled `title` with the shell's sentence. True once opened.
export async function openLink(url: string, title = "The link did not open"): Promise<boolean> {
  try {
    await openExternal(url);
    return true;
  } catch (e) {
    console.warn(`${title}: ${openFailure(e)}`);
    toast({ title, description: openFailure(e), variant: "destructive" });
    return false;
  }
}

// The product's web service (pipe share links, the team service, the calendar sign-in): the
// account service's address of the settings.
export function webServiceBase(settings: object): string {
  const value = (settings as { accountServiceUrl?: unknown }).accountServiceUrl;
  const url = typeof value === "string" && value ? value : DEFAULT_ACCOUNT_SERVICE;
  return url.replace(/\/$/, "");
}

export const DOCS_SITE = "https://docs.glimmerbox.app";
