// Small line icons drawn inline, so that pages need no icon font or emoji glyphs.
import type { ReactNode } from "react";

export function Icon({ children, size = 16 }: { children: ReactNode; size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={2} strokeLinecap="round"
      strokeLinejoin="round" aria-hidden="true">
      {children}
    </svg>
  );
}

export const ChatIcon = () => <Icon><path d="M21 15a2 2 0 0 1-2 2H7l-4 4V5a2 2 0 0 1 2-2h14a2 2 0 0 1 2 2z" /></Icon>;
export const PipesIcon = () => <Icon><path d="M4 7h10M4 17h6M14 7a3 3 0 1 0 6 0 3 3 0 0 0-6 0M10 17a3 3 0 1 0 6 0 3 3 0 0 0-6 0" /></Icon>;
export const ClockIcon = () => <Icon><circle cx="12" cy="12" r="9" /><path d="M12 7v5l3 2" /></Icon>;
export const SettingsIcon = () => (
  <Icon><circle cx="12" cy="12" r="3" /><path d="M12 2v3M12 19v3M4.9 4.9l2.1 2.1M17 17l2.1 2.1M2 12h3M19 12h3M4.9 19.1 7 17M17 7l2.1-2.1" /></Icon>
);
export const PaperclipIcon = () => (
  <Icon size={14}><path d="M21.4 11.1 12.2 20.3a6 6 0 0 1-8.5-8.5l9.2-9.2a4 4 0 0 1 5.7 5.7l-9.2 9.2a2 2 0 0 1-2.8-2.8l8.5-8.5" /></Icon>
);
export const HelpIcon = () => <Icon><circle cx="12" cy="12" r="9" /><path d="M9.1 9a3 3 0 0 1 5.8 1c0 2-3 3-3 3M12 17h.01" /></Icon>;
export const MonitorIcon = () => <Icon size={14}><rect x="2" y="3" width="20" height="14" rx="2" /><path d="M8 21h8M12 17v4" /></Icon>;
export const MicIcon = () => <Icon size={14}><rect x="9" y="2" width="6" height="12" rx="3" /><path d="M5 10a7 7 0 0 0 14 0M12 17v4" /></Icon>;
export const SpeakerIcon = () => <Icon size={14}><path d="M11 5 6 9H2v6h4l5 4zM15.5 8.5a5 5 0 0 1 0 7M19 5a10 10 0 0 1 0 14" /></Icon>;
export const MeetingIcon = () => <Icon><path d="M15 10l5-3v10l-5-3zM3 6h12v12H3z" /></Icon>;
export const CollapseIcon = () => <Icon><rect x="3" y="3" width="18" height="18" rx="2" /><path d="M9 3v18" /></Icon>;
export const RefreshIcon = () => <Icon size={14}><path d="M21 12a9 9 0 1 1-3-6.7L21 8M21 3v5h-5" /></Icon>;
export const AppsIcon = () => <Icon size={14}><rect x="3" y="3" width="7" height="7" rx="1" /><rect x="14" y="3" width="7" height="7" rx="1" /><rect x="3" y="14" width="7" height="7" rx="1" /><rect x="14" y="14" width="7" height="7" rx="1" /></Icon>;
export const GlobeIcon = () => <Icon size={14}><circle cx="12" cy="12" r="9" /><path d="M3 12h18M12 3a14 14 0 0 1 0 18M12 3a14 14 0 0 0 0 18" /></Icon>;
export const PhoneIcon = () => <Icon size={14}><path d="M22 16.9v3a2 2 0 0 1-2.2 2A19.8 19.8 0 0 1 2.1 4.2 2 2 0 0 1 4.1 2h3a2 2 0 0 1 2 1.7l.5 3a2 2 0 0 1-.6 1.8L7.6 9.9a16 16 0 0 0 6.5 6.5l1.4-1.4a2 2 0 0 1 1.8-.6l3 .5a2 2 0 0 1 1.7 2z" /></Icon>;
export const TagIcon = () => <Icon size={14}><path d="M20.6 13.4 13.4 20.6a2 2 0 0 1-2.8 0L2 12V2h10l8.6 8.6a2 2 0 0 1 0 2.8zM7 7h.01" /></Icon>;
export const ZoomInIcon = () => <Icon size={14}><circle cx="11" cy="11" r="7" /><path d="M21 21l-4.3-4.3M11 8v6M8 11h6" /></Icon>;
export const ZoomOutIcon = () => <Icon size={14}><circle cx="11" cy="11" r="7" /><path d="M21 21l-4.3-4.3M8 11h6" /></Icon>;
export const FilterIcon = () => <Icon size={14}><path d="M22 3H2l8 9.5V19l4 2v-8.5z" /></Icon>;
export const FilterOffIcon = () => <Icon size={14}><path d="M22 3H2l8 9.5V19l4 2v-8.5zM2 2l20 20" /></Icon>;
export const SearchIcon = () => <Icon><circle cx="11" cy="11" r="7" /><path d="m21 21-4.3-4.3" /></Icon>;
export const ChevronLeftIcon = () => <Icon><path d="m15 18-6-6 6-6" /></Icon>;
export const ChevronRightIcon = () => <Icon><path d="m9 18 6-6-6-6" /></Icon>;
export const CalendarIcon = () => <Icon size={14}><rect x="3" y="4" width="18" height="18" rx="2" /><path d="M16 2v4M8 2v4M3 10h18" /></Icon>;
export const JumpToNowIcon = () => <Icon><path d="M5 12h14M13 6l6 6-6 6M21 5v14" /></Icon>;
export const PlayIcon = () => <Icon size={14}><path d="m6 4 14 8-14 8z" /></Icon>;
export const PauseIcon = () => <Icon size={14}><path d="M7 4h3v16H7zM14 4h3v16h-3z" /></Icon>;
export const LockIcon = () => <Icon size={12}><rect x="4" y="11" width="16" height="10" rx="2" /><path d="M8 11V7a4 4 0 0 1 8 0v4" /></Icon>;
export const ExternalLinkIcon = () => <Icon size={12}><path d="M15 3h6v6M10 14 21 3M18 13v6a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2V8a2 2 0 0 1 2-2h6" /></Icon>;
export const MonitorOffIcon = () => <Icon size={32}><path d="M17 17H4a2 2 0 0 1-2-2V5M22 15V5a2 2 0 0 0-2-2H9M8 21h8M12 17v4M2 2l20 20" /></Icon>;
export const SparkleIcon = () => <Icon size={28}><path d="M12 3l1.9 5.8L20 11l-6.1 2.2L12 19l-1.9-5.8L4 11l6.1-2.2z" /></Icon>;
export const AlertIcon = ({ size = 20 }: { size?: number }) => <Icon size={size}><circle cx="12" cy="12" r="9" /><path d="M12 8v4M12 16h.01" /></Icon>;
export const WifiOffIcon = () => <Icon size={12}><path d="M2 2l20 20M8.5 16.5a5 5 0 0 1 7 0M2 8.8a15 15 0 0 1 4.2-2.7M10.7 5.1A15 15 0 0 1 22 8.8M5 12.9a10 10 0 0 1 5.2-2.8M19 12.9a10 10 0 0 0-2.2-1.6M12 20h.01" /></Icon>;
export const CloseIcon = () => <Icon size={14}><path d="M18 6 6 18M6 6l12 12" /></Icon>;
export const CopyIcon = () => <Icon size={12}><rect x="9" y="9" width="13" height="13" rx="2" /><path d="M5 15H4a2 2 0 0 1-2-2V4a2 2 0 0 1 2-2h9a2 2 0 0 1 2 2v1" /></Icon>;
export const CheckIcon = () => <Icon size={12}><path d="M20 6 9 17l-5-5" /></Icon>;
export const ArrowRightIcon = () => <Icon size={14}><path d="M5 12h14M13 6l6 6-6 6" /></Icon>;
