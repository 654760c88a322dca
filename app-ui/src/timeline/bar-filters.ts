// What the bar's filter column offers and how its dots look: the values of the drawn window
// ranked by use, the tooltip of a call, and the size and colour of each dot.
import type { DerivedMeeting } from "./audio";
import { nameHue } from "./bar-model";
import { domainOf } from "./filters";
import type { StreamedFrame } from "./types";
import { frameId } from "./types";

export interface FilterChoices {
  apps: string[];
  domains: string[];
  speakers: string[];
  tags: string[];
}

// Values ordered by count, most first; equal counts keep the order in which they were met.
function ranked(counts: Map<string, number>): string[] {
  return [...counts.entries()].sort((a, b) => b[1] - a[1]).map(([v]) => v);
}

function bump(counts: Map<string, number>, v: string | null | undefined) {
  if (v) counts.set(v, (counts.get(v) ?? 0) + 1);
}

// Apps count the frame devices that name them ("Unknown" and blanks left out), domains the
// frame devices whose URL has them, speakers the audio entries, tags the frames.
export function filterChoices(frames: StreamedFrame[], tagsOf: (frameId: string) => string[] | undefined): FilterChoices {
  const apps = new Map<string, number>();
  const domains = new Map<string, number>();
  const speakers = new Map<string, number>();
  const tags = new Map<string, number>();
  for (const f of frames) {
    for (const d of f.devices) {
      // The filter compares names as stored, so a name is offered as it is.
      const app = d.metadata?.app_name;
      if (app && app.trim() && app !== "Unknown") bump(apps, app);
      bump(domains, domainOf(d.metadata?.browser_url));
      for (const a of d.audio ?? []) bump(speakers, a.speaker_name);
    }
    const id = frameId(f);
    for (const t of new Set(id ? tagsOf(id) ?? [] : [])) bump(tags, t);
  }
  return { apps: ranked(apps), domains: ranked(domains), speakers: ranked(speakers), tags: ranked(tags) };
}

const hourMinute = new Intl.DateTimeFormat("en-US", { hour: "numeric", minute: "2-digit", hour12: true });

// "Ann, Bob +2 (3:05 PM)": the first two named speakers and how many more; a call without named
// speakers reads as its length ("12m call").
export function meetingDotTitle(m: Pick<DerivedMeeting, "speakers" | "durationSecs" | "startTime">): string {
  const names = [...m.speakers.values()].map((s) => s.name).filter((n) => n);
  const who = names.length ? names.slice(0, 2).join(", ") + (names.length > 2 ? ` +${names.length - 2}` : "")
    : `${Math.round(m.durationSecs / 60)}m call`;
  return `${who} (${hourMinute.format(new Date(m.startTime))})`;
}

export type DotKind = "monitor" | "call" | "named";

export interface DotLook {
  size: number;
  background: string;
  opacity: number;
}

// The chosen value is larger and in the accent colour. While the filter is "all" every dot is
// shown in its own colour (a name's hue; monitors neutral, calls green); once another value is
// chosen the rest fade.
export function dotLook(kind: DotKind, value: string, chosen: string): DotLook {
  if (chosen === value) return { size: 8, background: "var(--accent)", opacity: 1 };
  if (chosen !== "all") return { size: 6, background: "var(--fg)", opacity: 0.15 };
  if (kind === "monitor") return { size: 6, background: "var(--fg)", opacity: 0.4 };
  return { size: 6, background: kind === "call" ? "hsl(142, 40%, 55%)" : `hsl(${nameHue(value)}, 40%, 55%)`, opacity: 0.6 };
}

// Clicking a dot chooses its value; clicking the chosen one returns to "all".
export const toggledChoice = (value: string, chosen: string) => (chosen === value ? "all" : value);
