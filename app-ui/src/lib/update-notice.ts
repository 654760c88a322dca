// What the shell said about an update, for every update notice of the page: the timeline
// window's page listens, the notices show it.
import { create } from "zustand";
import { listen } from "./bridge";

export interface DownloadProgress {
  version: string | null;
  downloaded: number;
  total: number | null;
  percent: number;
}

interface UpdateNoticeState {
  isVisible: boolean;
  updateInfo: { version?: string } | null;
  isInstalling: boolean;
  isDownloading: boolean;
  downloadProgress: DownloadProgress | null;
  hide(): void;
}

export const useUpdateNotice = create<UpdateNoticeState>((set) => ({
  isVisible: false,
  updateInfo: null,
  isInstalling: false,
  isDownloading: false,
  downloadProgress: null,
  hide: () => set({ isVisible: false }),
}));

// Follows the shell's update events until the returned function is called.
export function installUpdateListeners(): () => void {
  const set = useUpdateNotice.setState;
  const offs = [
    listen<string>("update-downloading", (e) => set({ isDownloading: true, isVisible: true,
      downloadProgress: { version: typeof e.payload === "string" ? e.payload : null, downloaded: 0, total: null, percent: 0 } })),
    listen<DownloadProgress>("update-download-progress", (e) => set({ downloadProgress: e.payload })),
    listen<{ version?: string }>("update-available", (e) => set({ isDownloading: false, downloadProgress: null,
      updateInfo: e.payload ?? {}, isVisible: true })),
    listen("update-now-clicked", () => set({ isVisible: true })),
  ];
  return () => offs.forEach((p) => p.then((off) => off()));
}
