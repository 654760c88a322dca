import { useCallback, useEffect, useRef, useState } from "react";
import { engineServing, engineWsUrl } from "../lib/engine";

export interface EngineHealth {
  status: string;
  status_code: number;
  last_frame_timestamp: string | null;
  last_audio_timestamp: string | null;
  last_ui_timestamp: string | null;
  frame_status: string;
  audio_status: string;
  ui_status: string;
  message: string;
  [key: string]: unknown;
}

const COMPARED = ["status", "status_code", "last_frame_timestamp", "last_audio_timestamp", "last_ui_timestamp",
  "frame_status", "audio_status", "ui_status", "message"] as const;

// True when a new record differs from the last in any field the pages react to.
export function healthChanged(prev: EngineHealth | null, next: EngineHealth): boolean {
  return !prev || COMPARED.some((k) => prev[k] !== next[k]);
}

function errorRecord(message: string): EngineHealth {
  return { status: "error", status_code: 500, last_frame_timestamp: null, last_audio_timestamp: null, last_ui_timestamp: null,
    frame_status: "error", audio_status: "error", ui_status: "error", message };
}

const DOWN_AFTER_MS = 5000;
const RECONNECT_EVERY_MS = 10_000;

export function useEngineHealth() {
  const [health, setHealth] = useState<EngineHealth | null>(null);
  const [isServerDown, setDown] = useState(false);
  const [isLoading, setLoading] = useState(true);
  const r = useRef({ ws: null as WebSocket | null, down: null as ReturnType<typeof setTimeout> | null,
    retry: null as ReturnType<typeof setInterval> | null, failed: false, isDown: false, last: null as EngineHealth | null,
    lastDebounced: 0, gone: false, opened: false, awaitingEngine: false });

  const connect = useCallback(() => {
    const s = r.current;
    if (s.gone) return;
    const failing = () => {
      setLoading(false);
      if (!s.isDown && !s.down) {
        s.down = setTimeout(() => {
          s.down = null;
          s.isDown = true;
          setDown(true);
        }, DOWN_AFTER_MS);
      }
      s.retry ??= setInterval(() => connect(), RECONNECT_EVERY_MS);
      // Never reached yet: the engine is most likely still starting with the window. Asked
      // again as soon as it serves, not at the next retry.
      if (!s.opened && !s.awaitingEngine) {
        s.awaitingEngine = true;
        engineServing().then((up) => {
          s.awaitingEngine = false;
          if (up && !s.gone && !s.opened) connect();
        }, () => (s.awaitingEngine = false));
      }
    };
    if (s.ws && s.ws.readyState <= WebSocket.OPEN) s.ws.close(1000);
    let ws: WebSocket;
    try {
      ws = new WebSocket(engineWsUrl("/ws/health").replace("localhost", "127.0.0.1"));
    } catch (e) {
      console.error("Error creating WebSocket:", e);
      failing();
      return;
    }
    s.ws = ws;
    ws.onopen = () => {
      s.opened = true;
      if (s.down) clearTimeout(s.down);
      if (s.retry) clearInterval(s.retry);
      s.down = null;
      s.retry = null;
      if (s.failed) console.log("health WebSocket reconnected");
      s.failed = false;
      s.isDown = false;
      setDown(false);
      setLoading(false);
    };
    ws.onmessage = (e) => {
      try {
        const rec = JSON.parse(String(e.data)) as EngineHealth;
        if (healthChanged(s.last, rec)) {
          s.last = rec;
          setHealth(rec);
          s.isDown = false;
          setDown(false);
        }
      } catch (err) {
        console.error("Error parsing health data:", err);
      }
    };
    ws.onerror = () => {
      if (s.ws !== ws) return;
      if (!s.failed) console.warn("health WebSocket: server unreachable, retrying silently...");
      s.failed = true;
      s.last = errorRecord("Connection error");
      setHealth(s.last);
      failing();
    };
    ws.onclose = (e) => {
      if (s.ws !== ws) return;
      s.last = errorRecord("WebSocket connection closed");
      setHealth(s.last);
      if (e.code !== 1000) {
        s.failed = true;
        failing();
      }
    };
  }, []);

  useEffect(() => {
    const s = r.current;
    s.gone = false;
    connect();
    return () => {
      s.gone = true;
      if (s.down) clearTimeout(s.down);
      if (s.retry) clearInterval(s.retry);
      s.ws?.close(1000, "Component unmounting");
    };
  }, [connect]);

  const debouncedFetchHealth = useCallback(() => {
    const s = r.current;
    if (Date.now() - s.lastDebounced < 1000 || s.ws?.readyState !== WebSocket.OPEN) return;
    s.lastDebounced = Date.now();
    connect();
  }, [connect]);

  return { health, isServerDown, isLoading, fetchHealth: connect, debouncedFetchHealth };
}
