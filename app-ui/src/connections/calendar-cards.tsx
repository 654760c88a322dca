// The calendar cards of the connections section: the on-device calendar (macOS and Windows
// only), the Google calendar through the product's web service, and ICS feed subscriptions.
// All three share a header, a description, their controls, the next 8 hours' events and a
// status footer.
import { useCallback, useEffect, useState, type ReactNode } from "react";
import { useTranslations } from "use-intl";
import { capture } from "../lib/analytics";
import { listen } from "../lib/bridge";
import { commands, type CommandResult } from "../lib/commands";
import { openExternal, webServiceBase } from "../lib/open-external";
import { usePlatform } from "../hooks/use-platform";
import { useSettings } from "../components/settings-provider";
import { attendeesText, feedName, isNow, shortUrl, upcomingRows, type CalendarEvent } from "./connections-model";
import { PICTURES } from "../lib/pictures";

interface IcsEntry {
  name: string;
  url: string;
  enabled: boolean;
}

const flag = (key: string) => localStorage.getItem(key) === "true";
const setFlag = (key: string, v: boolean) => localStorage.setItem(key, String(v));

async function ok<T>(call: Promise<CommandResult<T>>): Promise<T> {
  const r = await call;
  if (r.status !== "ok") throw new Error(r.error);
  return r.data;
}

function EventsPanel({ load, empty }: { load(): Promise<CalendarEvent[]>; empty: string }) {
  const t = useTranslations("connections.calendar");
  const [events, setEvents] = useState<CalendarEvent[]>([]);
  const [loading, setLoading] = useState(false);
  const refresh = useCallback(async () => {
    setLoading(true);
    setEvents(await load().catch(() => []));
    setLoading(false);
  }, [load]);
  useEffect(() => {
    refresh();
  }, [refresh]);
  const rows = upcomingRows(events);
  const now = Date.now();
  return (
    <div className="events-panel">
      <div className="row"><strong>{t("upcoming")}</strong><button className={`icon-button ${loading ? "spinning" : ""}`} onClick={refresh}>⟳</button></div>
      {loading && rows.length === 0 ? <p className="muted">{t("loading")}</p> : rows.length === 0 ? <p className="muted">{empty}</p> : rows.map((e) => (
        <div key={e.id} className={`event-row ${isNow(e, now) ? "now" : ""}`} data-event={e.id}>
          <div><span className="muted">{e.startDisplay}</span> {e.title}{isNow(e, now) && <span className="badge"> {t("now")}</span>}
            {e.attendees.length > 0 && <div className="muted small">{attendeesText(e.attendees)}</div>}</div>
          <span className="muted small">{e.calendarName}</span>
        </div>
      ))}
    </div>
  );
}

function Card(p: { id: string; icon: ReactNode; title: string; badge: string; connected: boolean; description: ReactNode;
  footer: string; children: ReactNode }) {
  const t = useTranslations("connections.calendar");
  return (
    <div className="panel-card" data-panel={p.id} data-connected={p.connected}>
      <div className="panel-head">{p.icon}<span className="title">{p.title}</span><span className="badge">{p.badge}</span>
        {p.connected && <span className="ok-text">{t("connected")}</span>}</div>
      <div className="muted">{p.description}</div>
      {p.children}
      <div className="card-footer"><span>{p.footer}</span><span>{p.connected ? t("statusOn") : t("statusOff")}</span></div>
    </div>
  );
}

export function CalendarCard({ id }: { id: string }) {
  if (id === "apple-calendar") return <DeviceCalendarCard />;
  if (id === "google-calendar") return <GoogleCalendarCard />;
  return <IcsCalendarCard />;
}

function DeviceCalendarCard() {
  const t = useTranslations("connections.calendar");
  const { platform, isLoading } = usePlatform();
  const [connected, setConnected] = useState(false);
  const [enabled, setEnabled] = useState(() => flag("calendar-enabled"));
  const [count, setCount] = useState(0);
  const [denied, setDenied] = useState(false);
  const [authorizing, setAuthorizing] = useState(false);
  const supported = platform === "macos" || platform === "windows";
  const status = useCallback(() => ok<{ authorized?: boolean; calendarCount?: number; authorizationStatus?: string }>(commands.calendarStatus())
    .then((s) => {
      setConnected(!!s.authorized);
      setCount(s.calendarCount ?? 0);
      setDenied(s.authorizationStatus === "Denied");
    }).catch(() => undefined), []);
  useEffect(() => {
    if (supported) status();
  }, [supported, status]);
  const load = useCallback(() => ok<CalendarEvent[]>(commands.calendarGetEvents(0, 8)), []);
  if (isLoading || !supported) return null;
  const connect = async () => {
    setAuthorizing(true);
    try {
      const r = await ok<string>(commands.calendarAuthorize());
      if (r === "granted") {
        setConnected(true);
        setEnabled(true);
        setFlag("calendar-enabled", true);
        capture("calendar_authorized", { result: "granted" });
        await status();
      } else {
        setDenied(true);
        capture("calendar_authorized", { result: "denied" });
      }
    } catch (e) {
      capture("calendar_authorized", { result: "error", error: String(e) });
    } finally {
      setAuthorizing(false);
    }
  };
  const mac = platform === "macos";
  return (
    <Card id="apple-calendar" icon={<span className="tile-icon">📅</span>} title={t("device.title")} badge={t("device.badge")} connected={connected}
      description={<>{t("device.description")} {mac ? t("device.mac") : t("device.windows")} {t("readOnly")}</>}
      footer={connected && enabled ? t("device.synced", { count, plural: count === 1 ? "" : "s" }) : t("device.footer")}>
      {!connected ? (
        <><button disabled={authorizing || denied} onClick={connect}>{authorizing && <span className="spinner small" />}
          {denied ? t("device.denied") : t("device.connect")}</button>{denied && <p className="muted">{t("device.deniedHelp")}</p>}</>
      ) : (
        <div className="row">
          <DetectionSwitch enabled={enabled} onChange={setEnabled} flag="calendar-enabled" event="calendar" />
          <button className="outline" onClick={() => {
            setConnected(false);
            setEnabled(false);
            setFlag("calendar-enabled", false);
            capture("calendar_disconnected");
          }}>{t("disconnect")}</button>
        </div>
      )}
      {connected && enabled && <EventsPanel load={load} empty={mac ? t("device.emptyMac") : t("device.emptyWindows")} />}
    </Card>
  );
}

function GoogleCalendarCard() {
  const t = useTranslations("connections.calendar");
  const { settings } = useSettings();
  const token = settings.user?.token || "";
  const base = `${webServiceBase(settings)}/api/google-calendar`;
  const [connected, setConnected] = useState(false);
  const [email, setEmail] = useState<string | null>(null);
  const [enabled, setEnabled] = useState(() => flag("google-calendar-enabled"));
  const [waiting, setWaiting] = useState(false);
  const [disconnecting, setDisconnecting] = useState(false);
  const headers = { Authorization: `Bearer ${token}` };
  const status = useCallback(async () => {
    if (!token) return;
    try {
      const r = await fetch(`${base}/status`, { headers: { Authorization: `Bearer ${token}` } });
      const s = await r.json();
      setConnected(!!s.connected);
      setEmail(s.email ?? null);
      if (s.connected && localStorage.getItem("google-calendar-enabled") === null) {
        setEnabled(true);
        setFlag("google-calendar-enabled", true);
      }
    } catch (e) {
      console.error("failed to fetch google calendar status:", e);
    }
  }, [base, token]);
  useEffect(() => {
    status();
  }, [status]);
  useEffect(() => {
    const off = listen<{ success?: boolean }>("google-calendar-auth-result", (e) => {
      setWaiting(false);
      if (e.payload?.success) {
        capture("google_calendar_connected");
        status();
        setEnabled(true);
        setFlag("google-calendar-enabled", true);
      }
    });
    return () => {
      off.then((f) => f());
    };
  }, [status]);
  const load = useCallback(async () => {
    const r = await fetch(`${base}/events?hours_back=0&hours_ahead=8`, { headers: { Authorization: `Bearer ${token}` } });
    return r.ok ? ((await r.json()) as CalendarEvent[]) : [];
  }, [base, token]);
  const connect = async () => {
    setWaiting(true);
    const authUrl = `${base}/auth?token=${encodeURIComponent(token)}`;
    const fallback = () => openExternal(authUrl).catch((e) => {
      console.error("failed to open google calendar auth:", e);
      setWaiting(false);
    });
    try {
      const r = (await commands.openGoogleCalendarAuthWindow(authUrl)) as CommandResult;
      if (r.status !== "ok") {
        console.warn("webview command failed, falling back to openUrl:", r.error);
        await fallback();
      }
    } catch (e) {
      console.warn("webview command not available, falling back to openUrl:", e);
      await fallback();
    }
  };
  const disconnect = async () => {
    setDisconnecting(true);
    try {
      const r = await fetch(`${base}/disconnect`, { method: "DELETE", headers });
      if (!r.ok) throw new Error(`HTTP ${r.status}`);
      setConnected(false);
      setEmail(null);
      capture("google_calendar_disconnected");
    } catch (e) {
      console.error("failed to disconnect google calendar:", e);
    } finally {
      setDisconnecting(false);
    }
  };
  return (
    <Card id="google-calendar" icon={<img src={PICTURES["google-calendar"]} alt="" width={28} height={28} />} title={t("google.title")}
      badge={t("google.badge")} connected={connected} description={t("google.description")}
      footer={connected && enabled ? (email ? t("google.syncedAs", { email }) : t("google.synced")) : t("google.footer")}>
      {!connected ? (
        <><button disabled={!token || waiting} onClick={connect}>{waiting ? <><span className="spinner small" /> {t("google.waiting")}</>
          : t("google.connect")}</button>{!token && <p className="muted">{t("google.signIn")}</p>}</>
      ) : (
        <div className="row">
          <DetectionSwitch enabled={enabled} onChange={setEnabled} flag="google-calendar-enabled" event="google_calendar" />
          <button className="outline" disabled={disconnecting} onClick={disconnect}>{disconnecting && <span className="spinner small" />}{t("disconnect")}</button>
        </div>
      )}
      {connected && enabled && <EventsPanel load={load} empty={t("emptyNext8h")} />}
    </Card>
  );
}

function IcsCalendarCard() {
  const t = useTranslations("connections.calendar");
  const [entries, setEntries] = useState<IcsEntry[]>([]);
  const [url, setUrl] = useState("");
  const [name, setName] = useState("");
  const [adding, setAdding] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    ok<IcsEntry[]>(commands.icsCalendarGetEntries()).then((e) => setEntries(Array.isArray(e) ? e : [])).catch(() => undefined);
  }, []);
  const save = (list: IcsEntry[]) => {
    setEntries(list);
    ok(commands.icsCalendarSaveEntries(list)).catch((e) => console.error("failed to save ics entries:", e));
  };
  const add = async () => {
    const trimmed = url.trim();
    setAdding(true);
    try {
      const count = await ok<number>(commands.icsCalendarTestUrl(trimmed));
      save([...entries, { name: feedName(trimmed, name), url: trimmed, enabled: true }]);
      setUrl("");
      setName("");
      capture("ics_calendar_url_added", { event_count: count });
    } catch (e) {
      setError(`${t("ics.fetchFailed")}${e instanceof Error ? e.message : String(e)}`);
    } finally {
      setAdding(false);
    }
  };
  const active = entries.filter((e) => e.enabled).length;
  const load = useCallback(() => ok<CalendarEvent[]>(commands.icsCalendarGetUpcoming()), []);
  return (
    <Card id="ics-calendar" icon={<span className="tile-icon">📅</span>} title={t("ics.title")} badge={t("ics.badge")} connected={entries.length > 0}
      description={t("ics.description")} footer={active > 0 ? t("ics.active", { count: active, plural: active === 1 ? "" : "s" }) : t("ics.footer")}>
      {entries.map((e, i) => (
        <div key={i} className="row" data-feed={e.url}>
          <label className="switch"><input type="checkbox" checked={e.enabled} onChange={(ev) => {
            save(entries.map((x, j) => (j === i ? { ...x, enabled: ev.target.checked } : x)));
            capture(ev.target.checked ? "ics_calendar_enabled" : "ics_calendar_disabled");
          }} /><span /></label>
          <strong>{e.name}</strong><span className="muted small">{shortUrl(e.url)}</span>
          <button className="icon-button" onClick={() => {
            save(entries.filter((_, j) => j !== i));
            capture("ics_calendar_url_removed");
          }}>🗑</button>
        </div>
      ))}
      <div className="row">
        <input data-field="ics-url" placeholder={t("ics.urlPlaceholder")} value={url} onChange={(e) => {
          setUrl(e.target.value);
          setError(null);
        }} />
        <input data-field="ics-name" placeholder={t("ics.namePlaceholder")} value={name} onChange={(e) => setName(e.target.value)} />
        <button data-action="ics-add" disabled={!url.trim() || adding} onClick={add}>{adding && <span className="spinner small" />}{t("ics.add")}</button>
      </div>
      {error && <p className="destructive">{error}</p>}
      {active > 0 && <EventsPanel key={active} load={load} empty={t("emptyNext8h")} />}
    </Card>
  );
}


// A calendar's meeting-detection switch: the choice is kept under `flag` and counted as
// "<event>_enabled" or "<event>_disabled".
function DetectionSwitch(p: { enabled: boolean; onChange(on: boolean): void; flag: string; event: string }) {
  const t = useTranslations("connections.calendar");
  return (
    <><label className="switch"><input type="checkbox" checked={p.enabled} onChange={(e) => {
      p.onChange(e.target.checked);
      setFlag(p.flag, e.target.checked);
      capture(e.target.checked ? `${p.event}_enabled` : `${p.event}_disabled`);
    }} /><span /></label>{p.enabled ? t("detectionOn") : t("detectionOff")}</>
  );
}
