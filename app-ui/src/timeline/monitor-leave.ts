// The full-page timeline belongs to the monitor it opened on: once the pointer leaves that
// monitor the user has moved on, and the window closes. The shell answers where the window's
// monitor lies and where the pointer is, both in the same desktop coordinates.
import { invoke } from "../lib/bridge";

export interface MonitorRect {
  position: { x: number; y: number };
  size: { width: number; height: number };
}

export const POINTER_POLL_MS = 500;

// Right and bottom edges belong to the next monitor.
export function outsideMonitor(m: MonitorRect, p: { x: number; y: number }): boolean {
  return p.x < m.position.x || p.y < m.position.y || p.x >= m.position.x + m.size.width || p.y >= m.position.y + m.size.height;
}

// Calls `onLeave` once, the first time a poll finds the pointer outside the window's monitor.
// Returns the function that stops watching. A failed poll is skipped; a failure to learn the
// monitor gives up with one log line.
export function watchMonitorLeave(onLeave: () => void, call: typeof invoke = invoke, every = POINTER_POLL_MS): () => void {
  let stopped = false;
  let timer: ReturnType<typeof setInterval> | null = null;
  const stop = () => {
    stopped = true;
    if (timer) clearInterval(timer);
  };
  call<MonitorRect | null>("plugin:window|current_monitor")
    .then((monitor) => {
      if (stopped) return;
      if (!monitor?.position || !monitor.size) throw new Error("the window's monitor is unknown");
      let busy = false;
      timer = setInterval(async () => {
        if (busy || stopped) return;
        busy = true;
        try {
          const pointer = await call<{ x: number; y: number }>("plugin:window|cursor_position");
          if (!stopped && pointer && outsideMonitor(monitor, pointer)) {
            stop();
            onLeave();
          }
        } catch {
          // The next poll asks again.
        } finally {
          busy = false;
        }
      }, every);
    })
    .catch((e: unknown) => console.log("Failed to init screen bounds check:", e));
  return stop;
}
