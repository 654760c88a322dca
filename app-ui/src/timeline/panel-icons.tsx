// Line icons of the timeline's popover and transcript panel (the shared frame draws them all
// the same way).
import { Icon } from "../components/icons";

export const TrashIcon = () => <Icon size={14}><path d="M3 6h18M8 6V4h8v2M6 6l1 14h10l1-14M10 11v6M14 11v6" /></Icon>;
export const SparklesIcon = () => <Icon size={14}><path d="M12 3l1.8 5.2L19 10l-5.2 1.8L12 17l-1.8-5.2L5 10l5.2-1.8zM19 16l.8 2.2L22 19l-2.2.8L19 22l-.8-2.2L16 19l2.2-.8z" /></Icon>;
export const CopyIcon = () => <Icon size={14}><rect x="9" y="9" width="12" height="12" rx="2" /><path d="M5 15V5a2 2 0 0 1 2-2h10" /></Icon>;
export const CheckIcon = () => <Icon size={14}><path d="M5 12l5 5L20 7" /></Icon>;
export const UserIcon = () => <Icon size={12}><circle cx="12" cy="8" r="4" /><path d="M4 21a8 8 0 0 1 16 0" /></Icon>;
