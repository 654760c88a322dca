// The home window's frame: sidebar with the main sections, device indicators and the manual
// meeting button; the content area with the active section; the settings dialog over it. The
// section lives in the URL's `section` parameter; without one the frame opens on the chat.
import { lazy, Suspense, useCallback, useEffect, useState } from "react";
import { useTranslations } from "use-intl";
import { listen, listenFromStart } from "../lib/bridge";
import { engine, engineData, engineServing } from "../lib/engine";
import { useCaptureMetrics } from "../hooks/use-capture-metrics";
import { useSettings } from "../components/settings-provider";
import "../chat/chat.css";
import { loadPipesSection, preloadPipesList } from "../pipes/pipes-preload";
import { sectionCode, type SectionCode } from "../lib/section-code";
import { devicesFromHealth, isSettingsSection, sameDevices, sectionFromParam, sectionFromRoute, type Device, type Section } from "./sections";
import { useUpdateListener } from "../settings/update-notice";
import { ChatIcon, ClockIcon, CollapseIcon, HelpIcon, MeetingIcon, MicIcon, MonitorIcon, PipesIcon, SettingsIcon, SpeakerIcon } from "../components/icons";

// Each section's code loads when it is first shown, so that the window paints the section it
// opens on without waiting for the others.
const timelineCode = sectionCode(() => import("../timeline/timeline-view"), (m) => m.TimelineView);
const chatCode = sectionCode(() => import("../chat/chat-view"), (m) => m.ChatView);
const pipesCode = sectionCode(loadPipesSection, (m) => m.PipesSection);
const TimelineView = timelineCode.Component;
const ChatView = chatCode.Component;
const PipesSection = pipesCode.Component;
const HelpSection = lazy(() => import("../sections/help-section").then((m) => ({ default: m.HelpSection })));
const SettingsDialog = lazy(() => import("./settings-dialog").then((m) => ({ default: m.SettingsDialog })));

// The section shows once the settings and its code have loaded: the code of the one the window
// opens on is fetched and parsed meanwhile (and the pipes list with the pipes section). Shown
// before its code, it would suspend and be held back by its boundary's fallback.
let openingCode: Pick<SectionCode<unknown>, "preload" | "isLoaded"> | null = null;
if (typeof window !== "undefined") {
  const opening = sectionFromParam(new URLSearchParams(window.location.search).get("section"));
  if (opening === "pipes") {
    openingCode = pipesCode;
    preloadPipesList();
  } else if (opening === "timeline") {
    openingCode = timelineCode;
  } else if (opening === "home" || isSettingsSection(opening)) {
    openingCode = chatCode;
  }
  openingCode?.preload().catch(() => undefined);
}

const HEALTH_POLL_MS = 10_000;
const MEETING_POLL_MS = 5_000;

function initialSection(): Section {
  return sectionFromParam(new URLSearchParams(window.location.search).get("section"));
}

function writeSectionParam(section: string) {
  const url = new URL(window.location.href);
  url.searchParams.set("section", section);
  window.history.replaceState(null, "", url);
}

// A section the shell asks for (the tray's settings entries) while this page still waits for
// its settings is kept until the page has mounted, not lost.
const navigations = listenFromStart<{ url?: string } | string>("navigate");

// The capture indicators of the sidebar. They follow the engine's metrics (a message every
// 500 ms) on their own, so that a change of their brightness does not draw the open section again.
function DeviceIndicators({ devices }: { devices: Device[] }) {
  const metrics = useCaptureMetrics();
  const monitors = devices.filter((d) => d.kind === "monitor");
  const inputs = devices.filter((d) => d.kind === "input");
  const outputs = devices.filter((d) => d.kind === "output");
  const screenOpacity = metrics.screenActive ? 0.5 + Math.min(metrics.captureFps / 2, 0.5) : 0.2;
  const audioOpacity = metrics.audioActive ? 0.5 + Math.min(metrics.speechRatio, 0.5) : 0.2;
  return (
    <span className="device-indicators">
      {([["monitors", <MonitorIcon />, monitors, screenOpacity], ["inputs", <MicIcon />, inputs, audioOpacity],
        ["outputs", <SpeakerIcon />, outputs, audioOpacity]] as const).map(([key, icon, list, op]) =>
        list.length > 0 ? (
          <span key={key} title={list.map((d) => d.name).join(", ")} style={{ opacity: op }} className="device-indicator"
            data-devices={key}>
            {icon}{list.length > 1 && <small>{list.length}</small>}
          </span>
        ) : null)}
    </span>
  );
}

export function HomePage() {
  const t = useTranslations("home");
  const { isSettingsLoaded } = useSettings();
  // A failed load shows the section's own failure, as before.
  const [openingLoaded, setOpeningLoaded] = useState(() => !openingCode || openingCode.isLoaded());
  useEffect(() => {
    if (openingLoaded || !openingCode) return;
    const done = () => setOpeningLoaded(true);
    openingCode.preload().then(done, done);
  }, [openingLoaded]);
  const [section, setSectionState] = useState<Section>(initialSection);
  const [dialogOpen, setDialogOpen] = useState(() => isSettingsSection(initialSection()));
  const [dialogSection, setDialogSection] = useState<string>(() => (isSettingsSection(initialSection()) ? initialSection() : "general"));
  const [collapsed, setCollapsed] = useState(() => localStorage.getItem("sidebar-collapsed") === "true");
  const [devices, setDevices] = useState<Device[]>([]);
  const [meetingRunning, setMeetingRunning] = useState(false);
  const [meetingBusy, setMeetingBusy] = useState(false);
  // An engine without the meetings routes answers 404: the button is then not offered.
  const [meetingsAvailable, setMeetingsAvailable] = useState(true);
  // This page owns the update notice its settings dialog shows.
  useUpdateListener();

  const setSection = useCallback((s: Section) => {
    setSectionState(s);
    writeSectionParam(s);
    if (isSettingsSection(s)) {
      setDialogSection(s);
      setDialogOpen(true);
    }
  }, []);

  useEffect(() => {
    const detach = navigations.attach((payload) => {
      const route = typeof payload === "string" ? payload : payload?.url ?? "";
      const s = sectionFromRoute(route, window.location.origin);
      if (s) setSection(s);
    });
    const off = listen("watch_pipe", () => setSection("home"));
    return () => {
      detach();
      void off.then((stop) => stop());
    };
  }, [setSection]);

  useEffect(() => {
    const toggle = (e: KeyboardEvent) => {
      if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "b") {
        e.preventDefault();
        setCollapsed((c) => {
          localStorage.setItem("sidebar-collapsed", String(!c));
          return !c;
        });
      }
    };
    window.addEventListener("keydown", toggle);
    return () => window.removeEventListener("keydown", toggle);
  }, []);

  useEffect(() => {
    let gone = false;
    const poll = () => engineData(engine.GET("/health"))
      .then((h) => setDevices((shown) => sameDevices(shown, devicesFromHealth(h))));
    // The engine may still be starting with the window: then the devices show once it serves.
    poll().catch(() => engineServing().then((up) => (up && !gone ? poll() : undefined))).catch(() => undefined);
    const timer = setInterval(() => poll().catch(() => undefined), HEALTH_POLL_MS);
    return () => {
      gone = true;
      clearInterval(timer);
    };
  }, []);

  useEffect(() => {
    const poll = () => engine.GET("/meetings", { params: { query: { limit: 5 } } })
      .then(({ data, response }) => {
        setMeetingsAvailable(response.status !== 404);
        const list = data ?? [];
        setMeetingRunning(list.some((m) => m.meeting_end == null && m.detection_source === "manual"));
      })
      .catch(() => undefined);
    poll();
    const timer = setInterval(poll, MEETING_POLL_MS);
    return () => clearInterval(timer);
  }, []);

  const toggleMeeting = async () => {
    setMeetingBusy(true);
    try {
      if (meetingRunning) {
        await engineData(engine.POST("/meetings/stop"));
        setMeetingRunning(false);
      } else {
        await engineData(engine.POST("/meetings/start", { body: { app: "manual", title: null, attendees: null } }));
        setMeetingRunning(true);
      }
    } catch (e) {
      console.error("meeting toggle failed:", e);
    } finally {
      setMeetingBusy(false);
    }
  };

  if (!isSettingsLoaded || !openingLoaded) return <div className="loading-screen">{t("loadingSettings")}</div>;

  const closeDialog = () => {
    setDialogOpen(false);
    if (isSettingsSection(section)) setSection("home");
  };
  const openDialog = (s: string) => {
    setDialogSection(s);
    setDialogOpen(true);
    setSectionState(s as Section);
    writeSectionParam(s);
  };
  const choose = (s: Section) => {
    setDialogOpen(false);
    setSection(s);
  };
  const fills = section === "home" || section === "timeline";

  return (
    <div className="home-frame">
      <div className="drag-strip" />
      <div className="home-body">
        <aside className={`sidebar ${collapsed ? "collapsed" : ""}`}>
          <div className="sidebar-header">
            {!collapsed && <strong className="sidebar-title">青梧阁</strong>}
            {!collapsed && (
              <DeviceIndicators devices={devices} />
            )}
            {meetingsAvailable && (
              <button className="meeting-button" disabled={meetingBusy} onClick={toggleMeeting}
                title={meetingRunning ? t("sidebar.stopMeeting") : t("sidebar.startMeeting")}>
                <MeetingIcon />{meetingRunning && <span className="pulse-dot" />}
              </button>
            )}
            <button className="collapse-button" onClick={() => setCollapsed((c) => {
              localStorage.setItem("sidebar-collapsed", String(!c));
              return !c;
            })} title={`${collapsed ? t("sidebar.expand") : t("sidebar.collapse")} ⌘B`}><CollapseIcon /></button>
          </div>
          <nav className="sidebar-nav">
            {(["home", "pipes", "timeline"] as const).map((s) => (
              <button key={s} data-nav={s} className={`nav-entry ${section === s && !dialogOpen ? "active" : ""}`} onClick={() => choose(s)}
                title={collapsed ? t(s === "home" ? "chat" : s) : undefined}>
                <span className="nav-icon">{s === "home" ? <ChatIcon /> : s === "pipes" ? <PipesIcon /> : <ClockIcon />}</span>
                {!collapsed && <span>{t(s === "home" ? "chat" : s)}</span>}
              </button>
            ))}
          </nav>
          <div className="sidebar-gap" />
          <nav className="sidebar-nav bottom">
            <button data-nav="settings" className={`nav-entry ${dialogOpen ? "active" : ""}`} onClick={() => openDialog("general")}>
              <span className="nav-icon"><SettingsIcon /></span>{!collapsed && <span>{t("settings")}</span>}
            </button>
            <button data-nav="help" className={`nav-entry ${section === "help" && !dialogOpen ? "active" : ""}`} onClick={() => choose("help")}>
              <span className="nav-icon"><HelpIcon /></span>{!collapsed && <span>{t("help")}</span>}
            </button>
          </nav>
        </aside>
        <main className={`content ${fills ? "fill" : "scroll"}`} data-section={section}>
          <Suspense fallback={<div className="section-placeholder" />}>
            {section === "timeline" ? <TimelineView embedded /> : section === "pipes" ? <PipesSection />
              : section === "help" ? <HelpSection />
              : section === "home" || isSettingsSection(section) ? <ChatView className="h-full" /> : <div className="section-placeholder" />}
          </Suspense>
          {dialogOpen && (
            <Suspense fallback={null}>
              <SettingsDialog section={dialogSection} onClose={closeDialog} onSelect={(s) => openDialog(s)} />
            </Suspense>
          )}
        </main>
      </div>
    </div>
  );
}
