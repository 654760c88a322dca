import { useEffect, useState } from "react";
import { engineWsUrl } from "../lib/engine";
import { INITIAL_METRICS, nextMetricsBackoff, reduceMetrics, type CaptureMetrics, type MetricsMemory } from "./metrics";

export function useCaptureMetrics(): CaptureMetrics {
  const [metrics, setMetrics] = useState<CaptureMetrics>(INITIAL_METRICS);
  useEffect(() => {
    let ws: WebSocket | null = null;
    let timer: ReturnType<typeof setTimeout> | null = null;
    let backoff = 1000;
    let gone = false;
    const memory: MetricsMemory = { frames: null, ocr: null };
    const schedule = () => {
      if (timer || gone) return;
      timer = setTimeout(() => {
        timer = null;
        connect();
      }, backoff);
      backoff = nextMetricsBackoff(backoff);
    };
    const connect = () => {
      if (ws && ws.readyState <= WebSocket.OPEN) ws.close();
      try {
        ws = new WebSocket(engineWsUrl("/ws/metrics").replace("localhost", "127.0.0.1"));
      } catch {
        schedule();
        return;
      }
      ws.onopen = () => {
        backoff = 1000;
        if (timer) clearTimeout(timer);
        timer = null;
      };
      ws.onmessage = (e) => setMetrics((s) => reduceMetrics(s, memory, String(e.data), Date.now()));
      ws.onerror = () => {
        setMetrics((s) => ({ ...s, audioActive: false, screenActive: false }));
        schedule();
      };
      ws.onclose = (e) => {
        if (e.code !== 1000) schedule();
      };
    };
    connect();
    return () => {
      gone = true;
      if (timer) clearTimeout(timer);
      ws?.close(1000, "unmount");
    };
  }, []);
  return metrics;
}
