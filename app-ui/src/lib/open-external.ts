// Opens an address in the user's browser through the shell's opener; outside the shell (tests,
// a plain browser) in a new tab.
import { invoke } from "./bridge";
import { DEFAULT_ACCOUNT_SERVICE } from "./user";

export async function openExternal(url: string): Promise<void> {
  try {
    await invoke("plugin:opener|open_url", { url });
  } catch (e) {
    if (typeof window !== "undefined" && !window.glimmerbox) window.open(url, "_blank", "noopener,noreferrer");
    else throw e;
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
