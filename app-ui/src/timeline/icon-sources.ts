// Where the bar's pictures come from and what it remembers about them. App icons are served by
// the application's companion server; site icons by a public favicon service whose address is
// the setting `faviconServiceUrl`. Each picture address is probed once for the page's life and
// its outcome (loading, loaded, failed) kept, so a failed icon is never asked for again and is
// simply not drawn.
import { companionPort } from "../lib/engine";
import type { AppGroup } from "./bar-model";

export const DEFAULT_FAVICON_SERVICE = "https://t1.gstatic.com";


export function appIconUrl(name: string): string {
  return `http://localhost:${companionPort()}/app-icon?name=${encodeURIComponent(name)}`;
}

// App icons are fetched in CORS mode, so the request names our page's origin: the companion
// server gives its icons only to pages that say they are ours (a page of another site could
// otherwise learn from them which programs are installed).
export function isAppIconUrl(url: string): boolean {
  return url.startsWith(`http://localhost:${companionPort()}/app-icon?`);
}

// Only an http(s) service address is used; anything else falls back to the default.
export function faviconUrl(domain: string, service?: unknown): string {
  const base = typeof service === "string" && /^https?:\/\/[^/]/i.test(service) ? service.replace(/\/+$/, "") : DEFAULT_FAVICON_SERVICE;
  return `${base}/faviconV2?client=SOCIAL&type=FAVICON&fallback_opts=TYPE,SIZE,URL&url=http://${encodeURIComponent(domain)}&size=64`;
}

export type IconStatus = "loading" | "loaded" | "failed";

// A picture loader: calls back once with whether `url` loaded. The page's is an Image element.
export type IconLoader = (url: string, done: (ok: boolean) => void) => void;

const imageLoader: IconLoader = (url, done) => {
  const img = new Image();
  if (isAppIconUrl(url)) img.crossOrigin = "anonymous";
  img.onload = () => done(img.naturalWidth > 0);
  img.onerror = () => done(false);
  img.src = url;
};

// Outcomes per address with change notification for React's external-store hook.
export class IconRegistry {
  private readonly status = new Map<string, IconStatus>();
  private readonly listeners = new Set<() => void>();

  constructor(private readonly load: IconLoader = imageLoader) {}

  // The status of `url`, starting its probe the first time it is asked for.
  probe(url: string): IconStatus {
    const known = this.status.get(url);
    if (known) return known;
    this.status.set(url, "loading");
    this.load(url, (ok) => {
      this.status.set(url, ok ? "loaded" : "failed");
      this.listeners.forEach((l) => l());
    });
    return "loading";
  }

  peek(url: string): IconStatus | undefined {
    return this.status.get(url);
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };
}

export type StackEntry = { kind: "favicon"; domain: string; app: string } | { kind: "app"; app: string };

// The icons drawn in the middle of an app group wider than 30 px: its top sites' icons (two
// when wider than 60 px, else one), or else the icons of its first two app names.
export function iconStack(group: Pick<AppGroup, "app" | "appNames" | "topDomains">, widthPx: number): StackEntry[] {
  if (widthPx <= 30) return [];
  if (group.topDomains.length) {
    return group.topDomains.slice(0, widthPx > 60 ? 2 : 1).map((domain) => ({ kind: "favicon", domain, app: group.app }));
  }
  const names = group.appNames.length ? group.appNames : group.app === "Unknown" ? [] : [group.app];
  return names.slice(0, 2).map((app) => ({ kind: "app", app }));
}
