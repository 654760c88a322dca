// What one opening of the timeline was like, sent when it closes: how long it was open, how much
// of that it spent loading, how many frames were looked at or could not be shown, how often the
// day changed. Times are the page clock's milliseconds, passed in so the counts are plain to test.
export interface TimelineSessionSummary {
  session_duration_ms: number;
  loading_time_ms: number;
  loading_percentage: number;
  frames_viewed: number;
  frames_failed: number;
  date_changes: number;
}

export class TimelineSession {
  private loadingSince: number | null = null;
  private loadingMs = 0;
  private framesViewed = 0;
  private framesFailed = 0;
  private dateChanges = 0;
  private lastFrame: string | number | null = null;
  private lastDate: number | null = null;

  constructor(private readonly openedAt: number) {}

  // The store is loading, or the loading overlay is shown; repeated reports change nothing.
  loading(on: boolean, at: number): void {
    if (on && this.loadingSince === null) this.loadingSince = at;
    if (!on && this.loadingSince !== null) {
      this.loadingMs += at - this.loadingSince;
      this.loadingSince = null;
    }
  }

  // The frame on screen; the first one and every change count as viewed.
  frameShown(id: string | number | null | undefined): void {
    if (id === null || id === undefined || id === this.lastFrame) return;
    this.lastFrame = id;
    this.framesViewed += 1;
  }

  frameFailed(): void {
    this.framesFailed += 1;
  }

  // The current day (its start, in ms); the day at opening is no change.
  dateShown(day: number): void {
    if (this.lastDate !== null && day !== this.lastDate) this.dateChanges += 1;
    this.lastDate = day;
  }

  summary(at: number): TimelineSessionSummary {
    const session = Math.max(0, at - this.openedAt);
    const loading = this.loadingMs + (this.loadingSince !== null ? at - this.loadingSince : 0);
    return {
      session_duration_ms: Math.round(session),
      loading_time_ms: Math.round(loading),
      loading_percentage: session > 0 ? Math.round((loading / session) * 1000) / 10 : 0,
      frames_viewed: this.framesViewed,
      frames_failed: this.framesFailed,
      date_changes: this.dateChanges,
    };
  }
}
