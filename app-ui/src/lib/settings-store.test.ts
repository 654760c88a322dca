import { describe, expect, it, vi } from "vitest";
import { DEFAULT_AI_PRESET, migrateSettings, SettingsAccess, type KeyValueStore, type Platform } from "./settings-store";
import { loadUser, type UserDeps } from "./user";

class MemoryStore implements KeyValueStore {
  data = new Map<string, unknown>();
  saved = new Map<string, unknown>();
  saves = 0;
  private listeners: ((key: string, v: unknown) => void)[] = [];
  async get(key: string) {
    // Each access yields to the event loop, as the shell bridge does.
    await Promise.resolve();
    return structuredClone(this.data.get(key));
  }
  async set(key: string, value: unknown) {
    await Promise.resolve();
    this.data.set(key, structuredClone(value));
    this.listeners.forEach((l) => l(key, value));
  }
  async save() {
    this.saves++;
    this.saved = new Map(this.data);
  }
  async onKeyChange(key: string, cb: (v: unknown) => void) {
    const l = (k: string, v: unknown) => k === key && cb(v);
    this.listeners.push(l);
    return () => (this.listeners = this.listeners.filter((x) => x !== l));
  }
}

const noHardware = async () => ({});

function access(store: MemoryStore, platform: Platform = "windows", hardware = noHardware) {
  return new SettingsAccess({ store, platform: async () => platform, hardware });
}

describe("migrations", () => {
  const pi = { ...DEFAULT_AI_PRESET, id: "mine", defaultPreset: false };
  const cloud = { ...DEFAULT_AI_PRESET, id: "cloud", provider: "glimmerbox-cloud", defaultPreset: true };
  const openai = { ...DEFAULT_AI_PRESET, id: "oa", provider: "openai", defaultPreset: true };
  const cases: { name: string; record: Record<string, unknown>; platform: Platform | null; check(r: Record<string, unknown>): void }[] = [
    { name: "a cloud default preset is removed and the pi preset becomes the default", platform: "windows",
      record: { deviceId: "d", aiPresets: [cloud, pi] },
      check: (r) => expect(r.aiPresets).toEqual([{ ...pi, defaultPreset: true }]) },
    { name: "presets without pi get the default prepended as the only default", platform: "windows",
      record: { deviceId: "d", aiPresets: [openai] },
      check: (r) => expect(r.aiPresets).toEqual([DEFAULT_AI_PRESET, { ...openai, defaultPreset: false }]) },
    { name: "an empty preset list becomes the default preset", platform: "linux", record: { deviceId: "d", aiPresets: [] },
      check: (r) => expect(r.aiPresets).toEqual([DEFAULT_AI_PRESET]) },
    { name: "a blank chat shortcut gets the Windows default, a set one stays", platform: "windows",
      record: { deviceId: "d", showChatShortcut: "  ", startAudioShortcut: "Alt+Q" },
      check: (r) => {
        expect(r.showChatShortcut).toBe("Alt+L");
        expect(r.startAudioShortcut).toBe("Alt+Q");
      } },
    { name: "with the platform unknown, blank shortcuts get the non-Windows value and platform stays", platform: null,
      record: { deviceId: "d", platform: "macos" },
      check: (r) => {
        expect(r.showChatShortcut).toBe("Control+Super+L");
        expect(r.platform).toBe("macos");
      } },
    { name: "a retired model is replaced", platform: "linux",
      record: { deviceId: "d", aiPresets: [{ ...DEFAULT_AI_PRESET, model: "gemini-3.1-pro" }] },
      check: (r) => expect((r.aiPresets as { model: string }[])[0].model).toBe("MiniMax-M2.7") },
    { name: "a missing device id is made", platform: "linux", record: {},
      check: (r) => expect(r.deviceId).toMatch(/^[0-9a-f-]{36}$/) },
  ];
  for (const c of cases) {
    it(c.name, async () => {
      const r = { ...c.record };
      expect(await migrateSettings(r, c.platform, noHardware)).toBe(true);
      c.check(r);
    });
  }

  it("a weak machine moves off a large speech model once; a failed query tries again next read", async () => {
    const r: Record<string, unknown> = { deviceId: "d", audioTranscriptionEngine: "whisper-large-v3-turbo" };
    await migrateSettings(r, "linux", () => Promise.reject("no command"));
    expect(r._hardwareCapabilityMigrationDone).toBeUndefined();
    await migrateSettings(r, "linux", async () => ({ isWeakForLargeModel: true, recommendedEngine: "whisper-tiny" }));
    expect(r.audioTranscriptionEngine).toBe("whisper-tiny");
    expect(r._hardwareCapabilityMigrationDone).toBe(true);
  });

  it("a record already migrated is not written again", async () => {
    const r: Record<string, unknown> = { deviceId: "d" };
    await migrateSettings(r, "linux", noHardware);
    expect(await migrateSettings(r, "linux", noHardware)).toBe(false);
  });
});

describe("SettingsAccess", () => {
  it("a store without settings reads the platform defaults and stays unchanged until the first update", async () => {
    const store = new MemoryStore();
    const a = access(store, "windows");
    const s = await a.read();
    expect({ fps: s.fps, overlayMode: s.overlayMode, disableOcr: s.disableOcr, enableInputCapture: s.enableInputCapture,
      showGlimmerboxShortcut: s.showGlimmerboxShortcut }).toEqual({ fps: 1, overlayMode: "window", disableOcr: true,
      enableInputCapture: true, showGlimmerboxShortcut: "Alt+S" });
    expect(store.data.has("settings")).toBe(false);
    await a.write({ fps: 2 });
    const saved = store.saved.get("settings") as Record<string, unknown>;
    expect(saved.fps).toBe(2);
    expect(saved.overlayMode).toBe("window");
  });

  it("a read asks for the record, the platform and the hardware at once and does not wait for the file write", async () => {
    // Each question is held until the test answers it, as a busy shell would.
    const asked: string[] = [];
    let answerGet!: (v: unknown) => void;
    let answerPlatform!: (p: Platform) => void;
    let answerHardware!: (h: object) => void;
    const store = new MemoryStore();
    store.get = (key) => {
      asked.push(`get ${key}`);
      return new Promise((r) => (answerGet = r));
    };
    store.save = () => {
      asked.push("save");
      return new Promise(() => undefined);  // the file write never ends
    };
    const a = new SettingsAccess({
      store,
      platform: () => (asked.push("platform"), new Promise((r) => (answerPlatform = r))),
      hardware: () => (asked.push("hardware"), new Promise((r) => (answerHardware = r))),
    });
    const reading = a.read();
    await new Promise((r) => setTimeout(r, 0));
    expect(asked).toEqual(["platform", "hardware", "get settings"]);
    answerHardware({ isWeakForLargeModel: true, recommendedEngine: "whisper-tiny" });
    answerPlatform("linux");
    answerGet({ deviceId: "d", audioTranscriptionEngine: "whisper-large-v3-turbo" });
    const s = await reading;
    expect([s.audioTranscriptionEngine, s.platform, s._hardwareCapabilityMigrationDone]).toEqual(["whisper-tiny", "linux", true]);
    expect(store.data.get("settings")).toEqual(s);
    expect(asked.at(-1)).toBe("save");
  });

  it("a refused hardware question or a failed save still hands over the migrated record", async () => {
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const store = new MemoryStore();
    store.data.set("settings", { deviceId: "d", audioTranscriptionEngine: "whisper-large-v3-turbo" });
    store.save = () => Promise.reject(new Error("disk full"));
    const a = access(store, "linux", () => Promise.reject(new Error("no command")));
    const s = await a.read();
    expect([s.audioTranscriptionEngine, s.platform, s._hardwareCapabilityMigrationDone]).toEqual(["whisper-large-v3-turbo", "linux", undefined]);
    await new Promise((r) => setTimeout(r, 0));
    expect(errors).toHaveBeenCalledWith("Failed to save the migrated settings:", expect.any(Error));
    errors.mockRestore();
  });

  it("two updates issued together keep each other's keys", async () => {
    const store = new MemoryStore();
    const a = access(store, "linux");
    await Promise.all([a.write({ fps: 3 }), a.write({ port: 4000 }), a.write({ devMode: true })]);
    const saved = store.saved.get("settings") as Record<string, unknown>;
    expect([saved.fps, saved.port, saved.devMode]).toEqual([3, 4000, true]);
  });

  it("an update replaces a nested record whole and listeners hear the new record", async () => {
    const store = new MemoryStore();
    const a = access(store, "linux");
    const heard: unknown[] = [];
    await a.listen((r) => heard.push(r.embeddedLLM));
    await a.write({ embeddedLLM: { enabled: true } });
    expect((await a.read()).embeddedLLM).toEqual({ enabled: true });
    expect(heard.at(-1)).toEqual({ enabled: true });
  });
});

describe("loadUser", () => {
  function deps(status: number, body: unknown, cache = new Map<string, unknown>(), now = 1_000_000): UserDeps & { fetched: number } {
    const d = {
      fetched: 0,
      fetch: (async () => {
        d.fetched++;
        return new Response(JSON.stringify(body), { status });
      }) as typeof fetch,
      cacheGet: async (k: string) => cache.get(k),
      cacheSet: async (k: string, v: unknown) => void cache.set(k, v),
      now: () => now,
    };
    return d;
  }

  it("a 401 signs the user out before the error reaches the caller", async () => {
    const store = new MemoryStore();
    const a = access(store, "linux");
    await a.write({ user: { ...(await a.read()).user, token: "old" } });
    await expect(loadUser(a, "old", true, undefined, deps(401, {}))).rejects.toThrow("failed to verify token: 401");
    expect((store.saved.get("settings") as Record<string, unknown>).user).toBeUndefined();
  });

  it("a cached user younger than 30 s is used without a request unless forced", async () => {
    const store = new MemoryStore();
    const a = access(store, "linux");
    const cache = new Map<string, unknown>([["user_data_t", { data: { name: "cached" }, timestamp: 1_000_000 - 29_000 }]]);
    const d = deps(200, { success: true, user: { id: 7, username: "fresh" } }, cache);
    await loadUser(a, "t", false, undefined, d);
    expect(d.fetched).toBe(0);
    expect((await a.read()).user.name).toBe("cached");
    await loadUser(a, "t", true, "bw_sk_key", d);
    expect(d.fetched).toBe(1);
    const user = (await a.read()).user;
    expect([user.name, user.id, user.token, user.api_key]).toEqual(["fresh", "7", "t", "bw_sk_key"]);
  });
});
