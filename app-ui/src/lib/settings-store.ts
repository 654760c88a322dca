// The shared settings record: the key "settings" of the shell's store.bin, read with a fixed
// series of migrations and written back by shallow merge. The store behind it is an interface
// so that the migrations and the serialised writes are tested against an in-memory store.
import { invoke, listen } from "./bridge";

export type Platform = "windows" | "macos" | "linux" | "unknown";

export interface AiPreset {
  id: string;
  provider: string;
  url: string;
  model: string;
  maxContextChars: number;
  defaultPreset: boolean;
  prompt: string;
  [key: string]: unknown;
}

export interface UserRecord {
  id: string | null;
  name: string | null;
  email: string | null;
  phone: string | null;
  image: string | null;
  token: string | null;
  clerk_id: string | null;
  api_key: string | null;
  github_username: string | null;
  bio: string | null;
  website: string | null;
  contact: string | null;
}

export type SettingsRecord = Record<string, unknown> & {
  aiPresets: AiPreset[];
  deviceId: string;
  user: UserRecord;
  language?: string;
  analyticsEnabled: boolean;
  analyticsId: string;
  overlayMode: string;
  port: number;
};

export const DEFAULT_AI_PRESET: AiPreset = {
  id: "pi-agent",
  provider: "pi",
  url: "",
  model: "MiniMax-M2.7",
  maxContextChars: 1000000,
  defaultPreset: true,
  prompt: "",
};

const EMPTY_USER: UserRecord = {
  id: null, name: null, email: null, phone: null, image: null, token: null, clerk_id: null,
  api_key: null, github_username: null, bio: null, website: null, contact: null,
};

const COMMON_IGNORED = ["bit", "VPN", "Trash", "Private", "Incognito", "Wallpaper", "Settings", "Keepass",
  "Recorder", "Vaults", "OBS Studio", "glimmerbox"];
const IGNORED_BY_PLATFORM: Record<Platform, string[]> = {
  windows: ["Nvidia", "Control Panel", "System Properties"],
  macos: [".env", "Item-0", "App Icon Window", "Battery", "Shortcuts", "WiFi", "BentoBox", "Clock", "Dock", "DeepL",
    "Control Center"],
  linux: ["Info center", "Discover", "Parted"],
  unknown: [],
};

// Shortcuts whose defaults differ on Windows, and which migration 7 refills when blank.
const SHORTCUTS: Record<string, { other: string; windows: string }> = {
  showGlimmerboxShortcut: { other: "Control+Super+S", windows: "Alt+S" },
  startAudioShortcut: { other: "Control+Super+A", windows: "Alt+Shift+A" },
  stopAudioShortcut: { other: "Control+Super+Z", windows: "Alt+Shift+Z" },
  showChatShortcut: { other: "Control+Super+L", windows: "Alt+L" },
  searchShortcut: { other: "Control+Super+K", windows: "Alt+K" },
  lockVaultShortcut: { other: "Super+Shift+L", windows: "Ctrl+Shift+L" },
};

function newUuid(): string {
  return globalThis.crypto.randomUUID();
}

// The default record with the adjustments for `platform` ("unknown": none).
export function platformDefaults(platform: Platform, deviceId: string = newUuid()): SettingsRecord {
  const win = platform === "windows";
  const shortcut = (k: string) => (win ? SHORTCUTS[k].windows : SHORTCUTS[k].other);
  const ocr = { windows: "windows-native", macos: "apple-native", linux: "tesseract", unknown: "default" }[platform];
  return {
    aiPresets: [{ ...DEFAULT_AI_PRESET }],
    deviceId,
    deepgramApiKey: "",
    isLoading: false,
    userId: "",
    analyticsId: "",
    devMode: false,
    audioTranscriptionEngine: "whisper-large-v3-turbo",
    ocrEngine: ocr,
    monitorIds: ["default"],
    audioDevices: ["default"],
    useSystemDefaultAudio: true,
    usePiiRemoval: false,
    port: 3030,
    dataDir: "default",
    disableAudio: false,
    ignoredWindows: [...COMMON_IGNORED, ...IGNORED_BY_PLATFORM[platform]],
    includedWindows: [],
    ignoredUrls: [],
    teamFilters: { ignoredWindows: [], includedWindows: [], ignoredUrls: [] },
    fps: win ? 1 : 0.5,
    vadSensitivity: "medium",
    analyticsEnabled: true,
    audioChunkDuration: 30,
    useChineseMirror: false,
    languages: [],
    embeddedLLM: { enabled: false, model: "ministral-3:latest", port: 11434 },
    updateChannel: "stable",
    autoStartEnabled: true,
    platform: platform === "unknown" ? "unknown" : platform,
    disabledShortcuts: [],
    user: { ...EMPTY_USER },
    showGlimmerboxShortcut: shortcut("showGlimmerboxShortcut"),
    startRecordingShortcut: "Super+Alt+U",
    stopRecordingShortcut: "Super+Alt+X",
    startAudioShortcut: shortcut("startAudioShortcut"),
    stopAudioShortcut: shortcut("stopAudioShortcut"),
    showChatShortcut: shortcut("showChatShortcut"),
    searchShortcut: shortcut("searchShortcut"),
    lockVaultShortcut: shortcut("lockVaultShortcut"),
    realtimeAudioTranscriptionEngine: "deepgram",
    disableVision: false,
    disableOcr: win,
    useAllMonitors: true,
    adaptiveFps: false,
    showShortcutOverlay: true,
    chatHistory: { conversations: [], activeConversationId: null, historyEnabled: true },
    enableInputCapture: win,
    enableAccessibility: true,
    overlayMode: win || platform === "linux" ? "window" : "fullscreen",
    showOverlayInScreenRecording: false,
    videoQuality: "balanced",
    transcriptionMode: "batch",
    cloudArchiveEnabled: false,
    cloudArchiveRetentionDays: 7,
    filterMusic: false,
  };
}

export interface HardwareCapability {
  isWeakForLargeModel?: boolean;
  recommendedEngine?: string;
}

// Applies the migrations to a stored record in place. `platform` is null when the OS query
// failed; `hardware` may reject, which only postpones its step. Returns whether anything changed.
export async function migrateSettings(
  record: Record<string, unknown>,
  platform: Platform | null,
  hardware: () => Promise<HardwareCapability>,
): Promise<boolean> {
  let changed = false;
  if (typeof record.deviceId !== "string" || record.deviceId === "") {
    record.deviceId = newUuid();
    changed = true;
  }
  let presets = Array.isArray(record.aiPresets) ? (record.aiPresets as AiPreset[]) : [];
  if (presets.length === 0) {
    presets = [{ ...DEFAULT_AI_PRESET }];
    changed = true;
  }
  if (!presets.some((p) => p.id === "pi-agent" || p.provider === "pi")) {
    presets = [{ ...DEFAULT_AI_PRESET }, ...presets.map((p) => ({ ...p, defaultPreset: false }))];
    changed = true;
  }
  if (presets.some((p) => p.provider === "glimmerbox-cloud")) {
    const hadDefault = presets.some((p) => p.provider === "glimmerbox-cloud" && p.defaultPreset);
    presets = presets.filter((p) => p.provider !== "glimmerbox-cloud");
    if (hadDefault) {
      const pi = presets.findIndex((p) => p.provider === "pi");
      if (pi >= 0) presets[pi] = { ...presets[pi], defaultPreset: true };
    }
    if (presets.length === 0) presets = [{ ...DEFAULT_AI_PRESET }];
    changed = true;
  }
  if (record.chatHistory === undefined || record.chatHistory === null) {
    record.chatHistory = { conversations: [], activeConversationId: null, historyEnabled: true };
    changed = true;
  }
  for (const key of ["showChatShortcut", "startAudioShortcut", "stopAudioShortcut"]) {
    const v = record[key];
    if (typeof v !== "string" || v.trim() === "") {
      record[key] = platform === "windows" ? SHORTCUTS[key].windows : SHORTCUTS[key].other;
      changed = true;
    }
  }
  if (presets.some((p) => p.model === "gemini-3.1-pro")) {
    presets = presets.map((p) => (p.model === "gemini-3.1-pro" ? { ...p, model: "MiniMax-M2.7" } : p));
    changed = true;
  }
  record.aiPresets = presets;
  if (platform !== null && record.platform !== platform) {
    record.platform = platform;
    changed = true;
  }
  if (record._hardwareCapabilityMigrationDone !== true) {
    try {
      const hw = await hardware();
      const engine = record.audioTranscriptionEngine;
      if (hw.isWeakForLargeModel === true && typeof engine === "string" && engine.includes("large") && hw.recommendedEngine) {
        record.audioTranscriptionEngine = hw.recommendedEngine;
      }
      record._hardwareCapabilityMigrationDone = true;
      changed = true;
    } catch {
      // Postponed: the flag stays unset, the next read tries again.
    }
  }
  return changed;
}

// The key-value store file as the settings code sees it.
export interface KeyValueStore {
  get(key: string): Promise<unknown>;
  set(key: string, value: unknown): Promise<void>;
  save(): Promise<void>;
  // Calls back with the new value (undefined when removed); returns the unsubscribe function.
  onKeyChange(key: string, callback: (value: unknown) => void): Promise<() => void>;
}

// store.bin through the shell's store commands. The shell resolves the name inside its data
// folder and tells every window of each change.
export function shellStore(path = "store.bin"): KeyValueStore {
  return {
    get: (key) => invoke("store_get", { path, key }),
    set: async (key, value) => {
      await invoke("store_set", { path, key, value });
    },
    save: async () => {
      await invoke("store_save", { path });
    },
    onKeyChange: (key, callback) =>
      listen<{ path: string; key: string; value: unknown }>("store://change", (e) => {
        if (e.payload?.key === key && e.payload.path.endsWith(path)) callback(e.payload.value ?? undefined);
      }),
  };
}

export interface SettingsEnv {
  store: KeyValueStore;
  platform: () => Promise<Platform>;
  hardware: () => Promise<HardwareCapability>;
}

// Read, write and reset of the record. Writes of one window are serialised, so two updates
// issued together keep each other's keys.
export class SettingsAccess {
  private queue: Promise<unknown> = Promise.resolve();
  constructor(private readonly env: SettingsEnv) {}

  private async platformOrNull(): Promise<Platform | null> {
    try {
      return await this.env.platform();
    } catch {
      return null;
    }
  }

  async defaults(): Promise<SettingsRecord> {
    return platformDefaults((await this.platformOrNull()) ?? "unknown");
  }

  // Every question is a round trip to the shell, and the window paints nothing before the
  // settings: the record, the platform and the hardware go out together, and the migrated
  // record is handed over once the store holds it, while the file write goes on behind.
  async read(): Promise<SettingsRecord> {
    const platform = this.platformOrNull();
    const hardware = this.env.hardware();
    hardware.catch(() => undefined);  // a refusal only postpones its migration step
    const stored = await this.env.store.get("settings");
    if (stored === null || stored === undefined || typeof stored !== "object") {
      return platformDefaults((await platform) ?? "unknown");
    }
    const record = { ...(stored as Record<string, unknown>) };
    const changed = await migrateSettings(record, await platform, () => hardware);
    if (changed) {
      await this.env.store.set("settings", record);
      // Saved again by the next update and at exit; a failure here loses nothing of this window.
      this.env.store.save().catch((e: unknown) => console.error("Failed to save the migrated settings:", e));
    }
    return record as SettingsRecord;
  }

  private serialised<T>(op: () => Promise<T>): Promise<T> {
    const next = this.queue.then(op, op);
    this.queue = next.catch(() => undefined);
    return next;
  }

  write(partial: Partial<SettingsRecord>): Promise<SettingsRecord> {
    return this.serialised(async () => {
      const merged = { ...(await this.read()), ...partial } as SettingsRecord;
      await this.env.store.set("settings", merged);
      await this.env.store.save();
      return merged;
    });
  }

  reset(): Promise<void> {
    return this.serialised(async () => {
      await this.env.store.set("settings", await this.defaults());
      await this.env.store.save();
    });
  }

  async resetKey(key: string): Promise<SettingsRecord> {
    const value = (await this.defaults())[key];
    return this.write({ [key]: value } as Partial<SettingsRecord>);
  }

  listen(callback: (record: SettingsRecord) => void): Promise<() => void> {
    return this.env.store.onKeyChange("settings", async (value) => {
      callback(value && typeof value === "object" ? (value as SettingsRecord) : await this.defaults());
    });
  }
}
