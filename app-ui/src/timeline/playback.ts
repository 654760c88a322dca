// Replays the recorded audio in step with the frames: a clock runs from the frame on screen at
// the chosen speed, shows the frame nearest to it, and starts and stops the audio segments that
// cover it. Segments come from the shell's get_media_file, at most 20 kept loaded.
import { useCallback, useEffect, useRef, useState } from "react";
import { mediaFileObjectUrl } from "./segment-player";
import { frameIndexAt, recordingStart } from "./audio";
import type { StreamedFrame } from "./types";

interface Segment {
  audio: HTMLAudioElement;
  url: string;
  start: number;
  duration: number;
  device: string;
  isInput: boolean;
  playing: boolean;
}

const MAX_SEGMENTS = 20;
const SPEEDS = [1, 1.5, 2];

export function usePlayback(frames: StreamedFrame[], index: number, showIndex: (i: number) => void) {
  const [isPlaying, setPlaying] = useState(false);
  const [speed, setSpeed] = useState(1);
  const [muted, setMuted] = useState<Set<string>>(new Set());
  const segments = useRef(new Map<string, Segment>());
  const loading = useRef(new Set<string>());
  const anchor = useRef({ frameTime: 0, wall: 0 });
  const raf = useRef<number | null>(null);
  const live = useRef({ frames, index, speed, muted, isPlaying });
  live.current = { frames, index, speed, muted, isPlaying };

  const load = useCallback(async (path: string, duration: number, frameTime: number, device: string, isInput: boolean) => {
    if (segments.current.has(path) || loading.current.has(path)) return;
    loading.current.add(path);
    try {
      const url = await mediaFileObjectUrl(path);
      const audio = new Audio();
      audio.preservesPitch = true;
      audio.preload = "auto";
      audio.playbackRate = live.current.speed;
      audio.src = url;
      await new Promise<void>((r) => {
        audio.onloadedmetadata = () => r();
        audio.onerror = () => r();
      });
      const d = Number.isFinite(audio.duration) && audio.duration > 0 ? audio.duration : duration;
      segments.current.set(path, { audio, url, start: recordingStart(path, frameTime), duration: d, device, isInput, playing: false });
      for (const [p, s] of segments.current) {
        if (segments.current.size <= MAX_SEGMENTS) break;
        if (s.playing) continue;
        s.audio.pause();
        s.audio.removeAttribute("src");
        URL.revokeObjectURL(s.url);
        segments.current.delete(p);
      }
    } catch (e) {
      console.warn(String(e));
    } finally {
      loading.current.delete(path);
    }
  }, []);

  const preload = useCallback((moment: number) => {
    const seen = new Set<number>();
    for (const f of live.current.frames) {
      const t = new Date(f.timestamp).getTime();
      if (t < moment - 5000 || t > moment + 60_000) continue;
      for (const d of f.devices) for (const a of d.audio ?? []) {
        if (!a.audio_file_path || seen.has(a.audio_chunk_id)) continue;
        seen.add(a.audio_chunk_id);
        load(a.audio_file_path, a.duration_secs, t, a.device_name, a.is_input);
      }
    }
  }, [load]);

  const sync = useCallback((moment: number) => {
    for (const s of segments.current.values()) {
      const covers = s.start <= moment && moment <= s.start + s.duration * 1000;
      if (covers && !s.playing) {
        s.audio.currentTime = Math.max(0, Math.min((moment - s.start) / 1000, s.duration - 0.01));
        s.audio.playbackRate = live.current.speed;
        s.audio.volume = live.current.muted.has(s.device) ? 0 : 1;
        s.audio.play().catch(() => undefined);
        s.playing = true;
      } else if (!covers && s.playing) {
        s.audio.pause();
        s.playing = false;
      }
    }
  }, []);

  const pauseAll = () => {
    for (const s of segments.current.values()) {
      s.audio.pause();
      s.playing = false;
    }
  };

  const pause = useCallback(() => {
    setPlaying(false);
    if (raf.current !== null) cancelAnimationFrame(raf.current);
    raf.current = null;
    pauseAll();
  }, []);

  const clock = () => anchor.current.frameTime + (performance.now() - anchor.current.wall) * live.current.speed;

  const tick = useCallback(() => {
    const { frames: fs, index: cur } = live.current;
    const now = clock();
    const i = frameIndexAt(fs.map((f) => new Date(f.timestamp).getTime()), now);
    if (i <= 0) {
      pause();
      return;
    }
    if (i !== cur) showIndex(i);
    sync(now);
    if (Math.random() < 0.02) preload(now);
    raf.current = requestAnimationFrame(tick);
  }, [pause, preload, showIndex, sync]);

  const play = useCallback(() => {
    const f = live.current.frames[live.current.index];
    if (!f) return;
    anchor.current = { frameTime: new Date(f.timestamp).getTime(), wall: performance.now() };
    setPlaying(true);
    preload(anchor.current.frameTime);
    sync(anchor.current.frameTime);
    raf.current = requestAnimationFrame(tick);
  }, [preload, sync, tick]);

  const seekTo = useCallback((moment: number) => {
    anchor.current = { frameTime: moment, wall: performance.now() };
    pauseAll();
    sync(moment);
    preload(moment);
  }, [preload, sync]);

  const setPlaybackSpeed = useCallback((s: number) => {
    anchor.current = { frameTime: clock(), wall: performance.now() };
    setSpeed(s);
    live.current.speed = s;
    if (live.current.isPlaying) for (const seg of segments.current.values()) if (seg.playing) seg.audio.playbackRate = s;
  }, []);

  const toggleDeviceMute = useCallback((device: string) => {
    setMuted((m) => {
      const next = new Set(m);
      if (next.has(device)) next.delete(device);
      else next.add(device);
      for (const s of segments.current.values()) if (s.device === device) s.audio.volume = next.has(device) ? 0 : 1;
      return next;
    });
  }, []);

  useEffect(() => () => {
    if (raf.current !== null) cancelAnimationFrame(raf.current);
    for (const s of segments.current.values()) {
      s.audio.pause();
      URL.revokeObjectURL(s.url);
    }
  }, []);

  useEffect(() => {
    if (frames.length === 0) pause();
  }, [frames.length, pause]);

  return {
    isPlaying,
    playbackSpeed: speed,
    togglePlayPause: () => (isPlaying ? pause() : play()),
    setPlaybackSpeed,
    cycleSpeed: () => setPlaybackSpeed(SPEEDS[(SPEEDS.indexOf(speed) + 1) % SPEEDS.length]),
    pause,
    seekTo,
    mutedDevices: muted,
    toggleDeviceMute,
    activeDevices: () => [...new Map([...segments.current.values()].map((s) => [s.device, s.isInput])).entries()],
  };
}
