// App and site icons of the timeline bar. A picture is drawn only once its probe loaded; a site
// icon that failed gives way to the app's icon, and a failed app icon to nothing (the stack
// keeps the app's first letter behind its pictures).
import { useEffect, useSyncExternalStore } from "react";
import { useSettings } from "../components/settings-provider";
import { appIconUrl, faviconUrl, IconRegistry, type IconStatus, type StackEntry } from "./icon-sources";

// One registry for the page: every bar, card and group shares what was learned about a picture.
export const barIcons = new IconRegistry();

function useIconStatus(url: string | null): IconStatus | null {
  const status = useSyncExternalStore(barIcons.subscribe, () => (url ? barIcons.peek(url) ?? "loading" : null));
  useEffect(() => {
    if (url) barIcons.probe(url);
  }, [url]);
  return status;
}

export function AppIcon({ app, size = 16 }: { app: string; size?: number }) {
  const url = app && app !== "Unknown" ? appIconUrl(app) : null;
  const status = useIconStatus(url);
  if (!url || status !== "loaded") return null;
  return <img className="app-icon" src={url} crossOrigin="anonymous" width={size} height={size} alt="" draggable={false}
    data-app={app} />;
}

export function SiteIcon({ domain, app, size = 16 }: { domain: string; app?: string; size?: number }) {
  const { settings } = useSettings();
  const url = faviconUrl(domain, settings.faviconServiceUrl);
  const status = useIconStatus(url);
  if (status === "failed") return app ? <AppIcon app={app} size={size} /> : null;
  if (status !== "loaded") return null;
  return <img className="site-icon" src={url} width={size} height={size} alt="" draggable={false} data-domain={domain} />;
}

// The icons in the middle of an app group; an app's icon lies over its first letter.
export function IconStack({ entries }: { entries: StackEntry[] }) {
  return (
    <span className="icon-stack">
      {entries.map((e, i) => (
        <span key={i} className="stack-icon">
          {e.kind === "favicon" ? <SiteIcon domain={e.domain} app={e.app} size={14} /> : (
            <>
              <span className="stack-letter" aria-hidden="true">{e.app.charAt(0).toUpperCase()}</span>
              <AppIcon app={e.app} size={14} />
            </>
          )}
        </span>
      ))}
    </span>
  );
}
