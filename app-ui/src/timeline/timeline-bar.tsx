// The strip along the bottom of the timeline: one bar per frame around the current one,
// grouped by app, newest at the right, with hour and day labels, a filter column and zoom.
import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { addDays, startOfDay } from "./dates";
import { appGroups, barMargin, barWidth, conversationForGroup, conversationSpans, fillUrls, groupKeys, HoverEvents, hourMarks, inputEventLine,
  inputEventOf, nameHue, visibleHalfWindow, visibleRange, type AppGroup, type ConversationSpan } from "./bar-model";
import { filterChoices } from "./bar-filters";
import { FilterColumn } from "./bar-filter-column";
import { AppIcon, IconStack, SiteIcon } from "./bar-icons";
import { AppContextPopover } from "./app-context-popover";
import { iconStack } from "./icon-sources";
import { emit, invoke } from "../lib/bridge";
import type { AnswerOf } from "../lib/command-answers";
import { MicIcon } from "../components/icons";
import { capture } from "../lib/analytics";
import { rawSql } from "../lib/engine";
import { domainOf } from "./filters";
import { dragSelection, inSelection, outsideSelection, selectionAnchor, useSelectionStore } from "./selection-store";
import { allDeviceIds, type Filters } from "./filters";
import type { DerivedMeeting } from "./audio";
import type { StreamedFrame } from "./types";
import { frameApp, frameId } from "./types";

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
  onDomainChange(v: string): void;
  onSpeakerChange(v: string): void;
  onTagChange(v: string): void;
  // Tags per frame id (first device), as far as they are known.
  tags?: ReadonlyMap<string, string[]>;
}

const NO_TAGS: ReadonlyMap<string, string[]> = new Map();

const EDGE_THROTTLE_MS = 1000;
// Moves of the current frame closer together than this are a scrub (a smooth scroll takes
// about as long).
const QUICK_FOLLOW_MS = 250;

// Input events around hovered frames, shared by every bar of the page.
const inputEvents = new HoverEvents((query) => rawSql(query).then((rows) => rows.map(inputEventOf)));

const TIME_FORMAT_SHORT = new Intl.DateTimeFormat("en-US", { hour: "numeric", minute: "2-digit", hour12: true });
const TIME_FORMAT = new Intl.DateTimeFormat("en-US", { hour: "numeric", minute: "2-digit", second: "2-digit", hour12: true });

export function TimelineBar(p: Props) {
  const scrubberRef = useRef<HTMLDivElement>(null);
  const stripRef = useRef<HTMLDivElement>(null);
  const [scrubberWidth, setScrubberWidth] = useState<number | null>(null);
  useEffect(() => {
    const el = scrubberRef.current;
    if (!el) return;
    const obs = new ResizeObserver(() => setScrubberWidth(el.clientWidth));
    obs.observe(el);
    return () => obs.disconnect();
  }, []);

  // Drag selection: a press on a bar starts it, entering other bars extends it, the release
  // ends it. A press and release on one bar is a click that goes to that frame.
  const drag = useRef<{ start: number; moved: boolean } | null>(null);
  const [selected, setSelected] = useState<Set<number>>(new Set());
  const selectionRange = useSelectionStore((s) => s.selectionRange);
  useEffect(() => {
    if (!selectionRange) setSelected(new Set());
  }, [selectionRange]);
  // Moving the current frame far from a selection drops it; making a selection does not.
  const currentTs = p.frames[p.currentIndex]?.timestamp;
  useEffect(() => {
    const range = useSelectionStore.getState().selectionRange;
    if (range && currentTs && outsideSelection(range, new Date(currentTs))) useSelectionStore.getState().setSelectionRange(null);
  }, [currentTs]);
  const [hovered, setHovered] = useState<{ index: number; x: number; y: number } | null>(null);
  const [, setEventsLoaded] = useState(0);

  // The app context card of one group, anchored at the top centre of its icons.
  const [popover, setPopover] = useState<{ group: AppGroup; anchor: { x: number; y: number } } | null>(null);

  const interacting = drag.current !== null || selectionRange !== null || popover !== null;
  const half = visibleHalfWindow(scrubberWidth, p.zoomLevel);
  const live = visibleRange(p.frames.length, p.currentIndex, half);
  // The drawn window holds still while the user drags or has a selection, so bars do not move
  // under the pointer (or under an open app card).
  const frozen = useRef(live);
  if (!interacting) frozen.current = live;
  const { from, to } = interacting ? frozen.current : live;

  const onBarDown = (index: number) => {
    drag.current = { start: index, moved: false };
    setPopover(null);
  };
  const onBarEnter = (index: number, el: HTMLElement) => {
    const r = el.getBoundingClientRect();
    setHovered({ index, x: r.left + r.width / 2, y: r.top });
    const ts = p.frames[index]?.timestamp;
    if (ts) inputEvents.request(ts, () => setEventsLoaded((n) => n + 1));
    const d = drag.current;
    if (!d) return;
    if (index !== d.start) d.moved = true;
    if (!d.moved) return;
    const sel = dragSelection(p.frames, d.start, index);
    setSelected(new Set(sel.indices));
    useSelectionStore.getState().setSelectionRange(sel.range);
  };
  const endDrag = (clicked: number | null) => {
    const d = drag.current;
    drag.current = null;
    if (!d) return;
    if (d.moved) {
      // Tags become known for the frames of a finished selection, once, not at every bar a drag
      // passes.
      const range = useSelectionStore.getState().selectionRange;
      if (range?.frameIds.length) void useSelectionStore.getState().loadTagsForFrames(range.frameIds);
      if (selected.size > 1) {
        capture("timeline_selection_made", { frames_selected: selected.size });
        useSelectionStore.getState().setPopoverAnchor(selectionAnchor(scrubberRef.current));
      }
      return;
    }
    if (clicked !== null) {
      useSelectionStore.getState().setSelectionRange(null);
      p.onFrameChange(clicked);
    }
  };
  // The bars' handlers, one object for the page's life, so that a bar whose own state did not
  // change is not drawn again when the current frame moves.
  const barHandlers = useRef({ onBarDown, onBarEnter, endDrag, setHovered });
  barHandlers.current = { onBarDown, onBarEnter, endDrag, setHovered };
  const barEvents = useMemo((): BarEvents => ({
    down: (i) => barHandlers.current.onBarDown(i),
    enter: (i, el) => barHandlers.current.onBarEnter(i, el),
    leave: (i) => barHandlers.current.setHovered((h) => (h?.index === i ? null : h)),
    up: (i) => barHandlers.current.endDrag(i),
  }), []);
  // Drawing order is oldest at the left: the window reversed.
  const windowFrames = useMemo(() => {
    const out: { frame: StreamedFrame; index: number }[] = [];
    for (let i = to; i >= from; i--) out.push({ frame: p.frames[i], index: i });
    return out;
  }, [p.frames, from, to]);
  const urls = useMemo(() => fillUrls(windowFrames.map((x) => x.frame)), [windowFrames]);
  const groups = useMemo(() => appGroups(windowFrames, urls), [windowFrames, urls]);
  const keys = useMemo(() => groupKeys(groups), [groups]);
  // Per drawn frame: its group and its (filled) site, for the hover card.
  const placeOf = useMemo(() => {
    const out = new Map<number, { group: AppGroup; url: string | null }>();
    let at = 0;
    for (const g of groups) for (const x of g.frames) out.set(x.index, { group: g, url: urls[at++] });
    return out;
  }, [groups, urls]);
  const tags = p.tags ?? NO_TAGS;
  const tagsOf = (f: StreamedFrame) => {
    const id = frameId(f);
    return id ? tags.get(id) ?? [] : [];
  };
  const hours = useMemo(() => hourMarks(windowFrames.map((x) => x.frame)), [windowFrames]);
  const matchingSet = useMemo(() => (p.matching ? new Set(p.matching) : null), [p.matching]);
  const bw = barWidth(p.zoomLevel);
  const bm = barMargin(p.zoomLevel);

  // Centre the current bar: smoothly when it moved after a rest; while a scrub moves it again
  // before a smooth scroll could end, at once, with the bars' own animations off, since an
  // animation that every step starts over only keeps the page redrawing the strip.
  const lastFollow = useRef(-Infinity);
  useLayoutEffect(() => {
    const ts = p.frames[p.currentIndex]?.timestamp;
    const strip = stripRef.current;
    if (!ts || !strip) return;
    const now = performance.now();
    const quick = now - lastFollow.current < QUICK_FOLLOW_MS;
    lastFollow.current = now;
    strip.classList.toggle("scrubbing", quick);
    const el = strip.querySelector(`[data-timestamp="${CSS.escape(ts)}"]`);
    el?.scrollIntoView?.({ behavior: quick ? "instant" : "smooth", inline: "center", block: "nearest" });
    if (!quick) return;
    const rest = setTimeout(() => strip.classList.remove("scrubbing"), QUICK_FOLLOW_MS);
    return () => clearTimeout(rest);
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

  // Chat conversations from the history files the chat keeps, read again whenever the number of
  // frames changes.
  const [conversations, setConversations] = useState<ConversationSpan[]>([]);
  useEffect(() => {
    invoke<AnswerOf<"chat_history_list">>("chat_history_list").then((list) => setConversations(conversationSpans(list)))
      .catch(() => setConversations([]));
  }, [p.frames.length]);
  const openConversation = (id: string) => {
    invoke("show_window", { window: "Chat" }).catch(() => undefined);
    setTimeout(() => emit("chat-load-conversation", { conversationId: id }).catch(() => undefined), 300);
  };

  const monitors = useMemo(() => allDeviceIds(p.frames), [p.frames]);
  const choices = useMemo(() => filterChoices(windowFrames.map((x) => x.frame), (id) => tags.get(id)), [windowFrames, tags]);
  const filterHandlers: Record<keyof Filters, (v: string) => void> = {
    selectedDeviceId: p.onDeviceChange, selectedAppName: p.onAppChange, selectedDomain: p.onDomainChange,
    selectedSpeaker: p.onSpeakerChange, selectedTag: p.onTagChange, selectedMeeting: p.onMeetingChange,
  };

  let position = 0;
  const current = p.frames[p.currentIndex];
  return (
    <div className="timeline-bar">
      <FilterColumn monitors={monitors} choices={choices} meetings={p.meetings} filters={p.filters}
        onFilterChange={(key, v) => filterHandlers[key](v)} targetZoom={p.targetZoom} setTargetZoom={p.setTargetZoom} />
      <div className="scrubber" ref={scrubberRef} tabIndex={0}>
        <div className="strip" ref={stripRef} onMouseLeave={() => endDrag(null)} onMouseUp={() => endDrag(null)}>
          <div className="edge-pad" />
          <div ref={leftRef} className="sentinel" />
          {groups.map((g, gi) => {
            const hue = nameHue(g.app);
            return (
              <div key={keys[gi]} className="app-group" data-app={g.app}>
                {g.dayLabel && <div className="day-boundary"><span>{g.dayLabel}</span></div>}
                {(() => {
                  const width = g.frames.length * (bw + 2 * bm);
                  const times: [number, number] = [new Date(g.frames[0].frame.timestamp).getTime(),
                    new Date(g.frames[g.frames.length - 1].frame.timestamp).getTime()];
                  const chat = width > 30 ? conversationForGroup(conversations, times) : null;
                  const stack = iconStack(g, width);
                  const created = chat && Number.isFinite(chat.createdAt) ? TIME_FORMAT_SHORT.format(new Date(chat.createdAt)) : "";
                  return (
                    <>
                      {stack.length > 0 && (
                        <IconStack entries={stack} onOpen={(el) => {
                          const r = el.getBoundingClientRect();
                          setPopover({ group: g, anchor: { x: r.left + r.width / 2, y: r.top } });
                        }} />
                      )}
                      {chat && (
                        <button className="chat-marker" title={`${chat.title}\n${created} · ${chat.messageCount} messages`}
                          onMouseDown={(e) => e.stopPropagation()} onClick={() => openConversation(chat.id)}>💬</button>
                      )}
                    </>
                  );
                })()}
                {g.frames.map(({ frame, index }) => {
                  const isSelected = selected.has(index) || (selectionRange !== null && inSelection(selectionRange, frame.timestamp));
                  const frameTags = tagsOf(frame);
                  return (
                    <Bar key={frame.timestamp} frame={frame} index={index} hue={hue} width={bw} margin={bm} current={index === p.currentIndex}
                      selected={isSelected} hovered={hovered?.index === index} matches={!matchingSet || matchingSet.has(index)}
                      label={hours.get(position++)} tags={frameTags.length > 0 ? frameTags.join(", ") : null} events={barEvents} />
                  );
                })}
              </div>
            );
          })}
          <div ref={rightRef} className="sentinel" />
          <div className="edge-pad" />
        </div>
      </div>
      {current && <div className="bar-time">{new Date(current.timestamp).toLocaleString()}</div>}
      {popover && (
        <AppContextPopover appName={popover.group.app} appNames={popover.group.appNames} frames={popover.group.frames.map((x) => x.frame)}
          anchor={popover.anchor} onClose={() => setPopover(null)} />
      )}
      {hovered && p.frames[hovered.index] && (
        <HoverCard frame={p.frames[hovered.index]} x={hovered.x} y={hovered.y} group={placeOf.get(hovered.index)?.group ?? null}
          url={placeOf.get(hovered.index)?.url ?? null} tags={tagsOf(p.frames[hovered.index])} />
      )}
    </div>
  );
}

interface BarEvents {
  down(index: number): void;
  enter(index: number, el: HTMLElement): void;
  leave(index: number): void;
  up(index: number): void;
}

// One frame's bar. Drawn again only when its own look changes: a scrub moves the current frame
// at every wheel step, and redrawing every bar of the window each time kept the page busy.
const Bar = memo(function Bar(b: { frame: StreamedFrame; index: number; hue: number; width: number; margin: number; current: boolean;
  selected: boolean; hovered: boolean; matches: boolean; label: string | undefined; tags: string | null; events: BarEvents }) {
  const hasAudio = b.frame.devices.some((d) => d.audio?.some((a) => a.transcription));
  const { index, events } = b;
  return (
    <div
      className={`bar ${b.current ? "current" : ""} ${b.selected ? "selected" : ""}`}
      data-timestamp={b.frame.timestamp}
      data-index={index}
      data-selected={b.selected ? "true" : undefined}
      style={{
        width: b.width, marginLeft: b.margin, marginRight: b.margin,
        height: b.current || b.selected ? "80%" : b.hovered ? "75%" : hasAudio ? "60%" : "45%",
        background: `hsl(${b.hue}, 35%, 65%)`,
        opacity: !b.matches ? 0.15 : b.current || b.selected || b.hovered ? 1 : hasAudio ? 0.9 : 0.7,
      }}
      onMouseDown={(e) => {
        e.preventDefault();
        events.down(index);
      }}
      onMouseEnter={(e) => events.enter(index, e.currentTarget)}
      onMouseLeave={() => events.leave(index)}
      onMouseUp={() => events.up(index)}
    >
      {b.tags && <span className="tag-dot" title={b.tags} />}
      {b.label && <span className="hour-label">{b.label}</span>}
    </div>
  );
});

// Details of the bar under the pointer, above it and kept 80 px inside the window.
function HoverCard({ frame, x, y, group, url, tags }: { frame: StreamedFrame; x: number; y: number; group: AppGroup | null;
  url: string | null; tags: string[] }) {
  const app = group?.app ?? frameApp(frame);
  const domain = domainOf(url) ?? group?.topDomains[0] ?? null;
  const hasAudio = frame.devices.some((d) => d.audio?.some((a) => a.transcription));
  const events = inputEvents.get(frame.timestamp);
  const lines = Array.isArray(events) ? events.map(inputEventLine).filter((l): l is string => l !== null) : [];
  const left = Math.max(80, Math.min(window.innerWidth - 80, x));
  return (
    <div className="bar-hover-card" style={{ left, top: y }}>
      <div className="hover-head">
        {domain ? <SiteIcon domain={domain} app={app} /> : <AppIcon app={app} />}
        <span className="hover-title">{domain ?? app}</span>
      </div>
      <div className="hover-time">{TIME_FORMAT.format(new Date(frame.timestamp))}</div>
      {hasAudio && <div className="hover-audio"><MicIcon /> audio recorded</div>}
      {tags.length > 0 && <div className="hover-tags">{tags.map((t) => <span key={t} className="hover-tag">#{t}</span>)}</div>}
      {lines.length > 0 && (
        <div className="hover-events">
          {lines.slice(0, 5).map((l, i) => <div key={i}>{l}</div>)}
          {lines.length > 5 && <div>{lines.length - 5} more...</div>}
        </div>
      )}
    </div>
  );
}
