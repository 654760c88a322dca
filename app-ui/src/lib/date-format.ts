// Date patterns the pages show, in local time with English month names: "yyyy" year, "MMM"
// short month, "MM" month number, "dd" and "d" day of month, "h" hour of 12, "mm" minutes,
// "ss" seconds, "a" AM or PM. Other characters are copied; words are added around a pattern, never
// inside it (their letters would read as tokens).
const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
const TOKENS = /yyyy|MMM|MM|dd|d|h|mm|ss|a/g;
const pad = (n: number) => String(n).padStart(2, "0");

export function formatDate(d: Date, pattern: string): string {
  return pattern.replace(TOKENS, (t) => {
    switch (t) {
      case "yyyy": return String(d.getFullYear());
      case "MMM": return MONTHS[d.getMonth()];
      case "MM": return pad(d.getMonth() + 1);
      case "dd": return pad(d.getDate());
      case "d": return String(d.getDate());
      case "h": return String(d.getHours() % 12 === 0 ? 12 : d.getHours() % 12);
      case "mm": return pad(d.getMinutes());
      case "ss": return pad(d.getSeconds());
      default: return d.getHours() < 12 ? "AM" : "PM";
    }
  });
}

// The local calendar day of a moment as "yyyy-MM-dd", the key by which day filters compare.
export const localDayKey = (d: Date) => formatDate(d, "yyyy-MM-dd");

// Whole local days from `d`'s day to `now`'s day: 0 today, 1 yesterday.
export function daysAgo(d: Date, now: Date): number {
  const a = new Date(d.getFullYear(), d.getMonth(), d.getDate());
  const b = new Date(now.getFullYear(), now.getMonth(), now.getDate());
  return Math.round((b.getTime() - a.getTime()) / 86_400_000);
}
