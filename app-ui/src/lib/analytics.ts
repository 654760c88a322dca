// Usage analytics. Nothing is sent unless the user's `analyticsEnabled` allows it and the
// project key and host are configured (settings `analyticsKey`, `analyticsHost`); with either
// missing, capture does nothing.
import type { SettingsRecord } from "./settings-store";

let current: { key: string; host: string; distinctId: string } | null = null;

export function configureAnalytics(settings: SettingsRecord | null): void {
  const key = typeof settings?.analyticsKey === "string" ? settings.analyticsKey : "";
  const host = typeof settings?.analyticsHost === "string" ? settings.analyticsHost : "";
  current = settings && settings.analyticsEnabled === true && key && /^https?:\/\//.test(host)
    ? { key, host, distinctId: settings.analyticsId || settings.deviceId }
    : null;
}

export function capture(event: string, properties: Record<string, unknown> = {}): void {
  if (!current) return;
  const body = JSON.stringify({ api_key: current.key, event, distinct_id: current.distinctId, properties });
  fetch(`${current.host.replace(/\/$/, "")}/capture/`, { method: "POST", body, headers: { "Content-Type": "application/json" }, keepalive: true })
    .catch(() => undefined);
}

// Ties later events to the signed-in person (sent only when capture is allowed).
export function identify(distinctId: string, properties: Record<string, unknown>): void {
  capture("$identify", { distinct_id: distinctId, $set: properties });
}
