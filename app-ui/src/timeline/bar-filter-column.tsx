// The column of controls at the bar's left: refresh, the filter groups (monitors, apps, sites,
// speakers, calls, tags), zoom, and a switch that hides the filter groups. Each control is a
// small button whose drawer slides open while the pointer is over it.
import { useState, type ReactNode, type Ref } from "react";
import { useTranslations } from "use-intl";
import { AppsIcon, FilterIcon, FilterOffIcon, GlobeIcon, MicIcon, MonitorIcon, PhoneIcon, RefreshIcon, TagIcon, ZoomInIcon,
  ZoomOutIcon } from "../components/icons";
import type { DerivedMeeting } from "./audio";
import { dotLook, meetingDotTitle, toggledChoice, type DotKind, type FilterChoices } from "./bar-filters";
import type { Filters } from "./filters";
import { clampZoom } from "./navigation";

export interface FilterColumnProps {
  monitors: string[];
  choices: FilterChoices;
  meetings: DerivedMeeting[];
  filters: Filters;
  onFilterChange(key: keyof Filters, value: string): void;
  targetZoom: number;
  setTargetZoom(z: number): void;
  columnRef?: Ref<HTMLDivElement>;
}

interface Dot {
  value: string;
  title: string;
}

export function FilterColumn(p: FilterColumnProps) {
  const t = useTranslations("timeline");
  const [collapsed, setCollapsed] = useState(false);
  const [hoveredGroup, setHoveredGroup] = useState<string | null>(null);

  const group = (id: string, title: string, icon: ReactNode, body: ReactNode, ringed = false, onClick?: () => void) => (
    <div key={id} className={`filter-group ${hoveredGroup === id ? "open" : ""} ${ringed ? "ringed" : ""}`} data-group={id}
      onMouseEnter={() => setHoveredGroup(id)} onMouseLeave={() => setHoveredGroup((g) => (g === id ? null : g))}>
      <button className="filter-button" title={title} aria-label={title} onClick={onClick}>{icon}</button>
      <div className="filter-drawer">{body}</div>
    </div>
  );
  const dotGroup = (id: string, key: keyof Filters, kind: DotKind, title: string, icon: ReactNode, dots: Dot[]) => {
    const chosen = p.filters[key];
    return group(id, title, icon, dots.map((d) => {
      const look = dotLook(kind, d.value, chosen);
      return (
        <button key={d.value} className={`dot ${chosen === d.value ? "chosen" : ""}`} title={d.title} data-value={d.value}
          style={{ width: look.size, height: look.size, background: look.background, opacity: look.opacity }}
          onClick={() => p.onFilterChange(key, toggledChoice(d.value, chosen))} />
      );
    }), chosen !== "all");
  };

  const named = (values: string[], title: (v: string) => string = (v) => v) => values.map((v) => ({ value: v, title: title(v) }));
  const groups: ReactNode[] = [];
  if (p.monitors.length > 1) {
    groups.push(dotGroup("monitors", "selectedDeviceId", "monitor", t("monitors"), <MonitorIcon />,
      named(p.monitors, (m) => m.replace("monitor_", "Monitor "))));
  }
  if (p.choices.apps.length > 1) groups.push(dotGroup("apps", "selectedAppName", "named", t("apps"), <AppsIcon />, named(p.choices.apps)));
  if (p.choices.domains.length > 1) {
    groups.push(dotGroup("domains", "selectedDomain", "named", t("domains"), <GlobeIcon />, named(p.choices.domains)));
  }
  if (p.choices.speakers.length > 0) {
    groups.push(dotGroup("speakers", "selectedSpeaker", "named", t("speakers"), <MicIcon />, named(p.choices.speakers)));
  }
  if (p.meetings.length > 0) {
    groups.push(dotGroup("calls", "selectedMeeting", "call", t("calls"), <PhoneIcon />,
      p.meetings.map((m) => ({ value: m.id, title: meetingDotTitle(m) }))));
  }
  if (p.choices.tags.length > 0) groups.push(dotGroup("tags", "selectedTag", "named", t("tags"), <TagIcon />, named(p.choices.tags, (v) => `#${v}`)));

  return (
    <div className="bar-filters" ref={p.columnRef}>
      <div className="filter-group" data-group="refresh">
        <button className="filter-button" title={t("refresh")} aria-label={t("refresh")} onClick={() => window.location.reload()}>
          <RefreshIcon />
        </button>
      </div>
      {!collapsed && groups}
      {group("zoom", t("zoomIn"), <ZoomInIcon />, (
        <>
          <button className="filter-button" title={t("zoomOut")} aria-label={t("zoomOut")}
            onClick={() => p.setTargetZoom(clampZoom(p.targetZoom / 1.5))}><ZoomOutIcon /></button>
          <span className="zoom-label">{Math.round(p.targetZoom * 100)}%</span>
        </>
      ), false, () => p.setTargetZoom(clampZoom(p.targetZoom * 1.5)))}
      <div className="filter-group" data-group="toggle">
        <button className="filter-button" title={collapsed ? "Show filters" : "Hide filters"} onClick={() => setCollapsed((c) => !c)}>
          {collapsed ? <FilterIcon /> : <FilterOffIcon />}
        </button>
      </div>
    </div>
  );
}
