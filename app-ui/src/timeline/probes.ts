// Questions to the engine's raw SQL endpoint about where frames exist. Timestamps are compared
// as ISO texts, as the database stores them.
import { rawSql, sqlText } from "../lib/engine";
import { addDays, endOfDay, isSameDay, startOfDay } from "./dates";

const RECENT_MS = 300_000;

// The range probed for a day: today ends five minutes ago, so frames still being written
// do not make an otherwise empty day count.
export function probeRange(date: Date, now: Date): { start: Date; end: Date } {
  const start = startOfDay(date);
  const end = isSameDay(date, now) ? new Date(now.getTime() - RECENT_MS) : endOfDay(date);
  return { start, end };
}

const q = (d: Date) => `'${d.toISOString()}'`;

export async function hasFramesForDate(date: Date, now = new Date()): Promise<boolean> {
  const { start, end } = probeRange(date, now);
  try {
    const rows = await rawSql(`SELECT 1 AS has_frames FROM frames WHERE timestamp >= ${q(start)} AND timestamp <= ${q(end)} LIMIT 1`);
    return rows.length > 0;
  } catch (e) {
    console.error("Error checking frames for date:", e);
    return false;
  }
}

export async function findNearestDateWithFrames(date: Date, direction: "backward" | "forward" = "backward", days = 7,
  now = new Date()): Promise<Date | null> {
  let start: Date;
  let end: Date;
  if (direction === "backward") {
    start = startOfDay(addDays(date, -days));
    end = endOfDay(date);
  } else {
    start = startOfDay(date);
    end = endOfDay(addDays(date, days));
    if (end > now) end = now;
  }
  const order = direction === "backward" ? "DESC" : "ASC";
  try {
    const rows = await rawSql(
      `SELECT timestamp FROM frames WHERE timestamp >= ${q(start)} AND timestamp <= ${q(end)} ORDER BY timestamp ${order} LIMIT 1`);
    const found = sqlText(rows[0]?.timestamp);
    return found ? startOfDay(new Date(found)) : null;
  } catch (e) {
    console.error("Error finding nearest date with frames:", e);
    return null;
  }
}

export async function getTimelineStartDate(): Promise<{ ok: true; date: Date } | { ok: false; error: string }> {
  try {
    const [frames, audio] = await Promise.all([
      rawSql(
        "SELECT f.timestamp, f.offset_index, o.text, f.app_name, f.window_name, vc.device_name AS screen_device, " +
          "vc.file_path AS video_path FROM frames f JOIN video_chunks vc ON f.video_chunk_id = vc.id " +
          "LEFT JOIN ocr_text o ON o.frame_id = f.id ORDER BY f.timestamp ASC, f.offset_index ASC LIMIT 1"),
      rawSql(
        "SELECT at.timestamp, at.transcription, at.device AS audio_device, at.is_input_device, ac.file_path AS audio_path " +
          "FROM audio_transcriptions at JOIN audio_chunks ac ON at.audio_chunk_id = ac.id ORDER BY at.timestamp ASC LIMIT 1"),
    ]);
    const stamps = [sqlText(frames[0]?.timestamp), sqlText(audio[0]?.timestamp)].filter((t): t is string => !!t);
    if (stamps.length === 0) return { ok: false, error: "no data" };
    return { ok: true, date: new Date(stamps.sort()[0]) };
  } catch (e) {
    return { ok: false, error: e instanceof Error ? e.message : String(e) };
  }
}
