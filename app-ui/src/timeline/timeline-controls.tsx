// The row of controls at the top of the timeline: the day (step, calendar, jump to now),
// playback with speed and per-device muting while audio is near, and the search and chat
// buttons.
import { useEffect, useRef, useState } from "react";
import { useTranslations } from "use-intl";
import { formatDate } from "../lib/date-format";
import { useSettings } from "../components/settings-provider";
import { usePlatform } from "../hooks/use-platform";
import { CalendarIcon, ChatIcon, ChevronLeftIcon, ChevronRightIcon, JumpToNowIcon, MicIcon, PauseIcon, PlayIcon, SearchIcon,
  SpeakerIcon } from "../components/icons";
import { Calendar } from "./calendar";
import { dayChoosable, nextDayDisabled, previousDayDisabled, shortcutLabel, steppedDay } from "./controls-model";
import { HomeButton } from "../components/home-button";

export interface PlaybackControls {
  isPlaying: boolean;
  playbackSpeed: number;
  hasAudioNearby: boolean;
  togglePlayPause(): void;
  cycleSpeed(): void;
  activeDevices: [string, boolean][];
  mutedDevices: Set<string>;
  toggleDeviceMute(device: string): void;
}

export interface TimelineControlsProps {
  rangeStart: Date;
  currentDate: Date;
  onDateChange(day: Date): void;
  onJumpToday(): void;
  onSearch(): void;
  onChat?: () => void;
  embedded: boolean;
  isNavigating: boolean;
  playback: PlaybackControls;
}

export function TimelineControls(p: TimelineControlsProps) {
  const t = useTranslations("timeline.controls");
  const { settings } = useSettings();
  const { isMac } = usePlatform();
  const [calendarOpen, setCalendarOpen] = useState(false);
  const dayGroup = useRef<HTMLDivElement>(null);
  const now = new Date();

  // A press outside the open calendar closes it.
  useEffect(() => {
    if (!calendarOpen) return;
    const onDown = (e: MouseEvent) => {
      if (!dayGroup.current?.contains(e.target as Node)) setCalendarOpen(false);
    };
    document.addEventListener("mousedown", onDown);
    return () => document.removeEventListener("mousedown", onDown);
  }, [calendarOpen]);

  const { playback: pb } = p;
  const searchLabel = shortcutLabel(String(settings.searchShortcut ?? (isMac ? "Control+Super+K" : "Alt+K")), isMac);
  const chatLabel = shortcutLabel(String(settings.showChatShortcut ?? (isMac ? "Control+Super+L" : "Alt+L")), isMac);
  return (
    <div className={`timeline-controls ${p.embedded ? "embedded" : "page"}`} data-testid="timeline-controls">
      <div className="control-group day-group" ref={dayGroup}>
        <button className="control-button" data-control="previous-day" aria-label="previous day"
          disabled={previousDayDisabled(p.currentDate, p.rangeStart, p.isNavigating)}
          onClick={() => p.onDateChange(steppedDay(p.currentDate, -1, new Date()))}><ChevronLeftIcon /></button>
        <button className="control-button date-button" data-control="date" onClick={() => setCalendarOpen((o) => !o)}>
          {p.isNavigating ? <span className="spinner small" /> : <CalendarIcon />}
          <span className="date-label">{formatDate(p.currentDate, "d MMM yyyy")}</span>
        </button>
        <button className="control-button" data-control="next-day" aria-label="next day"
          disabled={nextDayDisabled(p.currentDate, p.isNavigating, now)}
          onClick={() => p.onDateChange(steppedDay(p.currentDate, 1, new Date()))}><ChevronRightIcon /></button>
        <button className="control-button" data-control="jump-to-now" title={t("jumpToNow")} onClick={p.onJumpToday}><JumpToNowIcon /></button>
        {calendarOpen && (
          <div className="calendar-popover">
            <Calendar selected={p.currentDate} isDisabled={(d) => !dayChoosable(d, p.rangeStart, new Date())}
              onSelect={(d) => {
                setCalendarOpen(false);
                p.onDateChange(d);
              }} />
          </div>
        )}
      </div>
      {pb.hasAudioNearby && (
        <div className="control-group playback-group play-controls">
          <button className="control-button" data-control="play" title={pb.isPlaying ? t("pause") : t("play")} onClick={pb.togglePlayPause}>
            {pb.isPlaying ? <PauseIcon /> : <PlayIcon />}
          </button>
          <button className="control-button speed" data-control="speed" title={t("playbackSpeed")} onClick={pb.cycleSpeed}>{pb.playbackSpeed}x</button>
          {pb.isPlaying && pb.activeDevices.length >= 2 && (
            <>
              <span className="divider" />
              {pb.activeDevices.map(([device, isInput]) => {
                const off = pb.mutedDevices.has(device);
                return (
                  <button key={device} className={`control-button round mute-button ${off ? "muted" : ""}`}
                    title={`${off ? t("unmute") : t("mute")} ${device}`} onClick={() => pb.toggleDeviceMute(device)}>
                    {isInput ? <MicIcon /> : <SpeakerIcon />}
                  </button>
                );
              })}
            </>
          )}
        </div>
      )}
      <div className="control-group">
        {p.embedded ? (
          <button className="control-button" data-control="search" title={t("search")} onClick={p.onSearch}><SearchIcon /></button>
        ) : (
          <button className="control-button labelled" data-control="search" onClick={p.onSearch}>
            <SearchIcon /><kbd>{searchLabel}</kbd><span>{t("search")}</span>
          </button>
        )}
      </div>
      {!p.embedded && p.onChat && (
        <div className="control-group">
          <button className="control-button labelled" data-control="chat" onClick={p.onChat}>
            <ChatIcon /><kbd>{chatLabel}</kbd><span>{t("chat")}</span>
          </button>
        </div>
      )}
      {!p.embedded && (
        <div className="control-group">
          <HomeButton className="control-button labelled" labelled />
        </div>
      )}
    </div>
  );
}
