// The local tab's arithmetic over the shell's disk usage record and its error texts.

export interface DiskUsage {
  recording_since?: string | null;
  total_data_bytes: number;
  available_space_bytes: number;
  total_data_size?: string;
  total_cache_size?: string;
  available_space?: string;
  media?: { monitors?: { name: string; size: string; size_bytes: number }[]; audios_size?: string; total_media_size?: string };
  other?: { database_size?: string; logs_size?: string };
}

const MONTH_MS = 2_592_000_000;
const GIB = 1_073_741_824;

export function usageSummary(u: DiskUsage, now: number) {
  const since = u.recording_since ? Date.parse(u.recording_since) : Number.NaN;
  if (Number.isNaN(since)) return null;
  const elapsedMonths = Math.max(1, (now - since) / MONTH_MS);
  const months = Math.max(1, Math.round((now - since) / MONTH_MS));
  const sum = u.total_data_bytes + u.available_space_bytes;
  const perMonth = u.total_data_bytes / months;
  return {
    months,
    elapsedMonths,
    dataGb: (u.total_data_bytes / GIB).toFixed(1),
    usagePercent: sum === 0 ? 0 : Math.round((100 * u.total_data_bytes) / sum),
    monthsLeft: u.total_data_bytes > 0 ? Math.round(u.available_space_bytes / perMonth) : 0,
  };
}

export function monthlyRate(sizeBytes: number, elapsedMonths: number): string {
  return (sizeBytes / Math.max(1, elapsedMonths) / GIB).toFixed(1);
}

export function diskUsageError(e: unknown): string {
  const text = typeof e === "string" ? e : e instanceof Error ? e.message : "Unknown error occurred";
  const lower = text.toLowerCase();
  if (lower.includes("permission") || lower.includes("access")) return "Permission denied. Please check file access permissions.";
  if (lower.includes("not found") || lower.includes("directory")) return "Glimmerbox data directory not found. Make sure Glimmerbox has been initialized.";
  if (lower.includes("timeout")) return "Calculation timed out. Try again or check for very large datasets.";
  return text;
}

export function logsAreLarge(size: string | undefined): boolean {
  return (size ?? "").includes("GB");
}
