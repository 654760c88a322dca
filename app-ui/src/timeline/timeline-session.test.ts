import { describe, expect, it } from "vitest";
import { TimelineSession } from "./timeline-session";

describe("timeline session", () => {
  it("counts loading spans, frames viewed and failed, and day changes until it closes", () => {
    const s = new TimelineSession(1000);
    s.dateShown(0);
    s.loading(true, 1000);
    s.loading(true, 1200); // still the same span
    s.loading(false, 1500);
    s.frameShown(7);
    s.frameShown(7); // the same frame again is not a new view
    s.frameShown(8);
    s.frameShown(null);
    s.frameFailed();
    s.dateShown(0);
    s.dateShown(86_400_000);
    s.loading(true, 2500); // still loading when the window closes
    expect(s.summary(3000)).toEqual({ session_duration_ms: 2000, loading_time_ms: 1000, loading_percentage: 50,
      frames_viewed: 2, frames_failed: 1, date_changes: 1 });
  });

  it("a timeline closed at once has no share of loading to divide by", () => {
    expect(new TimelineSession(5).summary(5)).toEqual({ session_duration_ms: 0, loading_time_ms: 0, loading_percentage: 0,
      frames_viewed: 0, frames_failed: 0, date_changes: 0 });
    const s = new TimelineSession(0);
    s.loading(true, 0);
    s.loading(false, 1);
    expect(s.summary(3).loading_percentage).toBe(33.3);
  });
});
