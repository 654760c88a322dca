import { afterEach, describe, expect, it, vi } from "vitest";
import { capture, configureAnalytics } from "./analytics";
import { platformDefaults } from "./settings-store";

afterEach(() => {
  vi.unstubAllGlobals();
  configureAnalytics(null);
});

describe("analytics", () => {
  it.each([
    ["allowed, with key and host", { analyticsEnabled: true, analyticsKey: "k", analyticsHost: "http://127.0.0.1:9" }, 1],
    ["turned off by the user", { analyticsEnabled: false, analyticsKey: "k", analyticsHost: "http://127.0.0.1:9" }, 0],
    ["no key configured", { analyticsEnabled: true, analyticsHost: "http://127.0.0.1:9" }, 0],
    ["a host that is not http", { analyticsEnabled: true, analyticsKey: "k", analyticsHost: "file:///tmp/x" }, 0],
  ])("%s: %i requests", (_name, settings, requests) => {
    const fetchStub = vi.fn(async () => new Response("{}"));
    vi.stubGlobal("fetch", fetchStub);
    configureAnalytics({ ...platformDefaults("linux", "dev"), ...settings });
    capture("timeline_opened");
    expect(fetchStub).toHaveBeenCalledTimes(requests);
  });
});
