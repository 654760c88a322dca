// The strip along the bottom of the timeline: one bar per frame around the current one,
// grouped by app, newest at the right, with hour and day labels, a filter column and zoom.
import { useEffect, useMemo, useRef, useState } from "react";
import { useTranslations } from "use-intl";
import { RefreshIcon } from "../components/icons";
import { addDays, startOfDay } from "./dates";
import { appGroups, barMargin, barWidth, hourMarks, nameHue, visibleHalfWindow, visibleRange } from "./bar-model";
import { allDeviceIds, type Filters } from "./filters";
import { clampZoom } from "./navigation";
import type { DerivedMeeting } from "./audio";
import type { StreamedFrame } from "./types";
import { frameApp } from "./types";

interface Props {
  frames: StreamedFrame[];
  currentIndex: number;
  onFrameChange(index: number): void;
  fetchNextDayData(date: Date): void;
  currentDate: Date;
  rangeStart: Date;
  zoomLevel: number;
  targetZoom: number;
  setTargetZoom(z: number): void;
  filters: Filters;
  matching: number[] | null;
  onDeviceChange(v: string): void;
  onAppChange(v: string): void;
  meetings: DerivedMeeting[];
  onMeetingChange(v: string): void;
}

const EDGE_THROTTLE_MS = 1000;

export function TimelineBar(p: Props) {
  const t = useTranslations("timeline");
  const scrubberRef = useRef<HTMLDivElement>(null);
  const [scrubberWidth, setScrubberWidth] = useState<number | null>(null);
  useEffect(() => {
    const el = scrubberRef.current;
    if (!el) return;
    const obs = new ResizeObserver(() => setScrubberWidth(el.clientWidth));
    obs.observe(el);
    return () => obs.disconnect();
  }, []);

  const half = visibleHalfWindow(scrubberWidth, p.zoomLevel);
  const { from, to } = visibleRange(p.frames.length, p.currentIndex, half);
  // Drawing order is oldest at the left: the window reversed.
  const windowFrames = useMemo(() => {
    const out: { frame: StreamedFrame; index: number }[] = [];
    for (let i = to; i >= from; i--) out.push({ frame: p.frames[i], index: i });
    return out;
  }, [p.frames, from, to]);
  const groups = useMemo(() => appGroups(windowFrames), [windowFrames]);
  const hours = useMemo(() => hourMarks(windowFrames.map((x) => x.frame)), [windowFrames]);
  const matchingSet = useMemo(() => (p.matching ? new Set(p.matching) : null), [p.matching]);
  const bw = barWidth(p.zoomLevel);
  const bm = barMargin(p.zoomLevel);

  // Centre the current bar.
  useEffect(() => {
    const ts = p.frames[p.currentIndex]?.timestamp;
    if (!ts) return;
    const el = scrubberRef.current?.querySelector(`[data-timestamp="${CSS.escape(ts)}"]`);
    el?.scrollIntoView?.({ behavior: "smooth", inline: "center", block: "nearest" });
  }, [p.currentIndex, p.frames.length, p.frames]);

  // Neighbouring days when an end of the strip comes fully into view.
  const leftRef = useRef<HTMLDivElement>(null);
  const rightRef = useRef<HTMLDivElement>(null);
  const lastEdge = useRef({ left: 0, right: 0 });
  const propsRef = useRef(p);
  propsRef.current = p;
  useEffect(() => {
    const root = scrubberRef.current;
    if (!root || !leftRef.current || !rightRef.current) return;
    const observe = (el: Element, margin: string, side: "left" | "right") => {
      const obs = new IntersectionObserver((entries) => {
        if (!entries.some((e) => e.isIntersecting)) return;
        const now = Date.now();
        if (now - lastEdge.current[side] < EDGE_THROTTLE_MS) return;
        lastEdge.current[side] = now;
        const cur = propsRef.current;
        const day = addDays(startOfDay(cur.currentDate), side === "left" ? -1 : 1);
        if (side === "left" && day > cur.rangeStart) cur.fetchNextDayData(day);
        if (side === "right" && day <= new Date()) cur.fetchNextDayData(day);
      }, { root, threshold: 1, rootMargin: margin });
      obs.observe(el);
      return obs;
    };
    const a = observe(leftRef.current, "0px 20% 0px 0px", "left");
    const b = observe(rightRef.current, "0px 0px 0px 20%", "right");
    return () => {
      a.disconnect();
      b.disconnect();
    };
  }, []);

  const monitors = useMemo(() => allDeviceIds(p.frames), [p.frames]);
  const apps = useMemo(() => {
    const counts = new Map<string, number>();
    for (const x of windowFrames) for (const d of x.frame.devices) {
      const a = d.metadata?.app_name;
      if (a && a !== "Unknown") counts.set(a, (counts.get(a) ?? 0) + 1);
    }
    return [...counts.entries()].sort((a, b) => b[1] - a[1]).map(([a]) => a);
  }, [windowFrames]);

  let position = 0;
  const current = p.frames[p.currentIndex];
  return (
    <div className="timeline-bar">
      <div className="bar-filters">
        <button title={t("refresh")} onClick={() => window.location.reload()}><RefreshIcon /></button>
        {monitors.length > 1 && (
          <div className="filter-group" title={t("monitors")}>
            {monitors.map((m) => (
              <button key={m} className={`dot ${p.filters.selectedDeviceId === m ? "chosen" : ""}`} title={m.replace("monitor_", "Monitor ")}
                onClick={() => p.onDeviceChange(p.filters.selectedDeviceId === m ? "all" : m)} />
            ))}
          </div>
        )}
        {apps.length > 1 && (
          <div className="filter-group" title={t("apps")}>
            {apps.map((a) => (
              <button key={a} title={a} className={`dot ${p.filters.selectedAppName === a ? "chosen" : ""}`}
                style={{ background: `hsl(${nameHue(a)}, 40%, 55%)` }}
                onClick={() => p.onAppChange(p.filters.selectedAppName === a ? "all" : a)} />
            ))}
          </div>
        )}
        {p.meetings.length > 0 && (
          <div className="filter-group" title={t("calls")}>
            {p.meetings.map((m) => {
              const names = [...m.speakers.values()].map((x) => x.name);
              const who = names.length ? names.slice(0, 2).join(", ") + (names.length > 2 ? ` +${names.length - 2}` : "")
                : `${Math.round(m.durationSecs / 60)}m call`;
              const at = new Date(m.startTime);
              return (
                <button key={m.id} className={`dot ${p.filters.selectedMeeting === m.id ? "chosen" : ""}`}
                  style={{ background: "hsl(142, 40%, 55%)" }}
                  title={`${who} (${String(at.getHours()).padStart(2, "0")}:${String(at.getMinutes()).padStart(2, "0")})`}
                  onClick={() => p.onMeetingChange(p.filters.selectedMeeting === m.id ? "all" : m.id)} />
              );
            })}
          </div>
        )}
        <button title={t("zoomIn")} onClick={() => p.setTargetZoom(clampZoom(p.targetZoom * 1.5))}>+</button>
        <button title={t("zoomOut")} onClick={() => p.setTargetZoom(clampZoom(p.targetZoom / 1.5))}>−</button>
        <span className="zoom-label">{Math.round(p.targetZoom * 100)}%</span>
      </div>
      <div className="scrubber" ref={scrubberRef} tabIndex={0}>
        <div className="strip">
          <div className="edge-pad" />
          <div ref={leftRef} className="sentinel" />
          {groups.map((g, gi) => (
            <div key={gi} className="app-group" data-app={g.app}>
              {g.dayLabel && <div className="day-boundary"><span>{g.dayLabel}</span></div>}
              {g.frames.map(({ frame, index }) => {
                const isCurrent = index === p.currentIndex;
                const hasAudio = frame.devices.some((d) => d.audio?.some((a) => a.transcription));
                const matches = !matchingSet || matchingSet.has(index);
                const label = hours.get(position++);
                return (
                  <div
                    key={frame.timestamp}
                    className={`bar ${isCurrent ? "current" : ""}`}
                    data-timestamp={frame.timestamp}
                    data-index={index}
                    title={`${frameApp(frame)} ${new Date(frame.timestamp).toLocaleTimeString()}`}
                    style={{
                      width: bw, marginLeft: bm, marginRight: bm,
                      height: isCurrent ? "80%" : hasAudio ? "60%" : "45%",
                      background: `hsl(${nameHue(g.app)}, 35%, 65%)`,
                      opacity: !matches ? 0.15 : isCurrent ? 1 : hasAudio ? 0.9 : 0.7,
                    }}
                    onClick={() => p.onFrameChange(index)}
                  >
                    {label && <span className="hour-label">{label}</span>}
                  </div>
                );
              })}
            </div>
          ))}
          <div ref={rightRef} className="sentinel" />
          <div className="edge-pad" />
        </div>
      </div>
      {current && <div className="bar-time">{new Date(current.timestamp).toLocaleString()}</div>}
    </div>
  );
}
