// Sections of the home window and how URLs and events select them.
export const MAIN_SECTIONS = ["home", "timeline", "pipes", "help"] as const;
export const SETTINGS_SECTIONS = ["account", "recording", "ai", "general", "display", "shortcuts", "connections", "privacy",
  "storage", "meetings", "memories", "about"] as const;
const ALIASES: Record<string, string> = { feedback: "help", "disk-usage": "storage", "cloud-archive": "storage", "cloud-sync": "storage" };

export type Section = (typeof MAIN_SECTIONS)[number] | (typeof SETTINGS_SECTIONS)[number];

export function isSettingsSection(s: string): boolean {
  return (SETTINGS_SECTIONS as readonly string[]).includes(s);
}

// The meaning of an identifier (aliases resolved), or null when it is not one.
export function resolveSection(value: string | null | undefined): Section | null {
  if (!value) return null;
  const v = ALIASES[value] ?? value;
  return (MAIN_SECTIONS as readonly string[]).includes(v) || isSettingsSection(v) ? (v as Section) : null;
}

// The section of a page URL's `section` parameter; anything unknown shows the chat.
export function sectionFromParam(value: string | null): Section {
  return resolveSection(value) ?? "home";
}

// A "navigate" event's route: its section when known, else null (the event is ignored).
export function sectionFromRoute(route: string, origin: string): Section | null {
  try {
    return resolveSection(new URL(route, origin).searchParams.get("section"));
  } catch {
    return null;
  }
}

export interface Device {
  name: string;
  kind: "monitor" | "input" | "output";
  active: boolean;
}

// Devices from the engine's health answer: every monitor is active; audio devices come from the
// "name: status, name: status" text, their kind from an "(input)" or "(output)" marker.
export function devicesFromHealth(health: { monitors?: unknown; device_status_details?: unknown }): Device[] {
  const out: Device[] = [];
  if (Array.isArray(health.monitors)) for (const m of health.monitors) out.push({ name: String(m), kind: "monitor", active: true });
  const details = typeof health.device_status_details === "string" ? health.device_status_details : "";
  for (const entry of details.split(", ")) {
    const at = entry.indexOf(": ");
    if (at < 0) continue;
    const name = entry.slice(0, at);
    const status = entry.slice(at + 2);
    if (!name || !status) continue;
    const lower = name.toLowerCase();
    const kind = lower.includes("(output)") ? "output" : "input";
    out.push({ name: name.replace(/\((input|output)\)/gi, "").trim(), kind, active: status.startsWith("active") });
  }
  return out;
}

// The list shown when `next` says the same of the same devices: a poll that finds nothing new
// leaves the page as it is instead of drawing it again.
export function sameDevices(shown: Device[], next: Device[]): Device[] {
  const same = shown.length === next.length &&
    shown.every((d, i) => d.name === next[i].name && d.kind === next[i].kind && d.active === next[i].active);
  return same ? shown : next;
}

export const SETTINGS_GROUPS: { heading: string; sections: (typeof SETTINGS_SECTIONS)[number][] }[] = [
  { heading: "home.modal.appGroup", sections: ["general", "display", "recording", "ai", "shortcuts"] },
  { heading: "home.modal.dataGroup", sections: ["privacy", "storage", "connections", "meetings", "memories"] },
  { heading: "home.modal.accountGroup", sections: ["account"] },
  { heading: "home.modal.aboutGroup", sections: ["about"] },
];
