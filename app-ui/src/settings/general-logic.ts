// The general section's rules: the suggestion intervals and the list of earlier versions.

export const SUGGESTION_HOURS = [1, 2, 3, 6, 12, 24, 72, 168];

// This build installs Linux x86_64 releases only (the shell's rollback asks for the same
// target), so the list is of that target's versions.
export const VERSION_TARGET = "linux-x86_64";

// The update server is a setting; without one there is no list to fetch.
export function versionsUrl(server: unknown): string {
  const base = typeof server === "string" ? server.trim().replace(/\/+$/, "") : "";
  if (!/^https?:\/\//.test(base)) throw new Error("no update server is configured");
  return `${base}/api/app-update/versions/${VERSION_TARGET}`;
}

// The answer's versions without the running one.
export function installableVersions(versions: unknown, current: string | null): string[] {
  return (Array.isArray(versions) ? versions : []).filter((v): v is string => typeof v === "string" && v !== "" && v !== current);
}
