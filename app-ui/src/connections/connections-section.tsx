// The settings section "connections": a searchable grid of everything the system connects to;
// a tile opens its panel under the grid. Registry integrations get a form built from their
// fields, tested before it is saved; secrets saved earlier are never read back into the page.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { generate } from "lean-qr";
import { useTranslations } from "use-intl";
import { commands } from "../lib/commands";
import { sendChatPrefill } from "../lib/chat-prefill";
import { engine, engineData, engineUrl } from "../lib/engine";
import { openLink } from "../lib/open-external";
import { CACHE_TTL, requestCache } from "../lib/request-cache";
import { AiAppPanel, AI_APP_PANELS, claudeDesktopConnected, cursorConnected } from "./ai-app-panels";
import { checkMcpPackage } from "./mcp-package";
import { CalendarCard } from "./calendar-cards";
import { RemoteSyncPanel } from "./remote-sync-panel";
import {
  buildTiles, filterTiles, formCredentials, readWhatsAppStatus, tryInChatPrefill, type Integration, type Tile,
} from "./connections-model";
import "../pipes/pipes.css";
import { PICTURES } from "../lib/pictures";

const LIST_KEY = "connections/list";
const LIST_ATTEMPTS = 3;
const LIST_RETRY_MS = 2000;
const WHATSAPP_POLL_MS = 2000;
const OWN_CARD = new Set(["apple-intelligence", "apple-calendar", "google-calendar", "ics-calendar", "openclaw"]);
const SYMBOLS: Record<string, string> = { "claude-code": ">_", "ics-calendar": "📅", email: "✉" };
const message = (e: unknown) => (e instanceof Error && e.message) || (typeof e === "string" && e) || "unknown error";

// A tile's icon: its picture when the interface ships one, else a symbol or its initial.
export function TileIcon({ icon, name }: { icon: string; name: string }) {
  const [broken, setBroken] = useState(false);
  const picture = PICTURES[icon];
  return (
    <span className="tile-icon" data-icon={icon}>
      {picture && !broken ? <img src={picture} alt="" onError={() => setBroken(true)} />
        : SYMBOLS[icon] ?? (name.slice(0, 1).toUpperCase() || "✉")}
    </span>
  );
}

export function ConnectionsSection() {
  const t = useTranslations("connections");
  const [search, setSearch] = useState("");
  const [selected, setSelected] = useState<string | null>(() => {
    const id = sessionStorage.getItem("openConnection");
    sessionStorage.removeItem("openConnection");
    return id;
  });
  const [registry, setRegistry] = useState<Integration[]>([]);
  const [loaded, setLoaded] = useState(false);
  const [checks, setChecks] = useState({ claude: false, cursor: false, chatgpt: false });
  const panelRef = useRef<HTMLDivElement>(null);

  const loadList = useCallback(async (force = false) => {
    const cached = force ? undefined : requestCache.get<Integration[]>(LIST_KEY);
    if (cached) {
      setRegistry(cached);
      setLoaded(true);
      return;
    }
    for (let attempt = 0; attempt < LIST_ATTEMPTS; attempt++) {
      try {
        const body = await engineData(engine.GET("/connections"));
        if (body.data.length) {
          requestCache.set(LIST_KEY, body.data, CACHE_TTL.connections);
          setRegistry(body.data);
          setLoaded(true);
          return;
        }
      } catch {
        // tried again below
      }
      if (attempt < LIST_ATTEMPTS - 1) await new Promise((r) => setTimeout(r, LIST_RETRY_MS));
    }
    setLoaded(true);
  }, []);

  useEffect(() => {
    loadList();
  }, [loadList]);

  useEffect(() => {
    (async () => {
      // The tiles of the MCP applications are connected only for an entry that can start.
      const pkg = await checkMcpPackage();
      const claude = (await claudeDesktopConnected(pkg).catch(() => false))
        || (pkg.state === "available" && localStorage.getItem("glimmerbox_claude_connected") === "true");
      const cursor = await cursorConnected(pkg).catch(() => false);
      const status = await commands.chatgptOauthStatus().catch(() => null) as { status: string; data?: { logged_in?: boolean } } | null;
      setChecks({ claude, cursor, chatgpt: status?.status === "ok" && status.data?.logged_in === true });
    })();
  }, [selected]);

  useEffect(() => {
    if (selected) panelRef.current?.scrollIntoView({ behavior: "smooth", block: "nearest" });
  }, [selected]);

  const changed = () => {
    requestCache.invalidate(LIST_KEY);
    loadList(true);
  };

  const tiles = filterTiles(buildTiles(registry, checks), search);
  const tile = selected ? buildTiles(registry, checks).find((x) => x.id === selected) ?? null : null;
  const integration = selected ? registry.find((r) => r.id === selected) : undefined;
  const close = () => setSelected(null);

  const panelBody = () => {
    if (!selected || !tile) return null;
    if (selected === "openclaw") return <RemoteSyncPanel />;
    if (["apple-calendar", "google-calendar", "ics-calendar"].includes(selected)) return <CalendarCard id={selected} />;
    if (AI_APP_PANELS.has(selected)) return <AiAppPanel id={selected} />;
    if (selected === "whatsapp") return <WhatsAppPanel onChanged={changed} />;
    if (integration) return <RegistryForm integration={integration} onChanged={changed} />;
    return null;
  };
  const body = panelBody();

  return (
    <div className="connections-section">
      <p className="muted">{t("description")}</p>
      <input className="pipes-search" placeholder={t("search")} value={search} onChange={(e) => setSearch(e.target.value)} />
      <div className="tile-grid">
        {!loaded ? Array.from({ length: 12 }, (_, i) => <div key={i} className="skeleton tile" />) : tiles.map((x) => (
          <button key={x.id} className={`tile ${selected === x.id ? "selected" : ""}`} data-tile={x.id} data-connected={x.connected}
            onClick={() => setSelected(selected === x.id ? null : x.id)}>
            <TileIcon icon={x.icon} name={x.name} /><span>{x.name}</span>
            {x.connected && <span className="tile-dot" />}
          </button>
        ))}
      </div>
      <div ref={panelRef}>
        {body && tile && (OWN_CARD.has(tile.id) ? body : (
          <PanelCard tile={tile} onClose={close}>{body}</PanelCard>
        ))}
      </div>
    </div>
  );
}

function PanelCard({ tile, onClose, children }: { tile: Tile; onClose(): void; children: ReactNode }) {
  const t = useTranslations("connections");
  return (
    <div className="panel-card" data-panel={tile.id}>
      <div className="panel-head">
        <TileIcon icon={tile.icon} name={tile.name} /><span className="title">{tile.name}</span>
        {tile.connected && <span className="ok-text">{t("connected")}</span>}
        <button className="icon-button" aria-label="close" onClick={onClose}>×</button>
      </div>
      {children}
    </div>
  );
}

function RegistryForm({ integration, onChanged }: { integration: Integration; onChanged(): void }) {
  const t = useTranslations("connections.form");
  const [values, setValues] = useState<Record<string, string>>({});
  const [secretsSet, setSecretsSet] = useState<Set<string>>(new Set());
  const [revealed, setRevealed] = useState<Record<string, boolean>>({});
  const [phase, setPhase] = useState<"idle" | "testing" | "saving" | "error">("idle");
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    setValues({});
    setSecretsSet(new Set());
    setPhase("idle");
    setError(null);
    if (!integration.connected) return;
    engineData(engine.GET("/connections/{id}", { params: { path: { id: integration.id } } })).then((r) => {
      const text: Record<string, string> = {};
      for (const [k, v] of Object.entries(r.credentials)) if (typeof v === "string") text[k] = v;
      setValues(text);
      setSecretsSet(new Set(r.secrets_set));
    }).catch(() => undefined);
  }, [integration.id, integration.connected]);

  const testAndSave = async () => {
    setPhase("testing");
    setError(null);
    try {
      const form = formCredentials(integration.fields, values, secretsSet);
      if ("missing" in form) throw new Error(t("retype", { field: form.missing }));
      const path = { id: integration.id };
      const body = { credentials: form.credentials };
      const sent = async <T,>(call: Promise<{ data?: T; error?: unknown; response: Response }>, fallback: string) => {
        const { data, error, response } = await call;
        const said = (data && typeof data === "object" && "error" in data ? data.error : undefined)
          ?? (error && typeof error === "object" && "error" in error ? error.error : undefined);
        if (!response.ok || said) throw new Error(said ? String(said) : fallback);
      };
      await sent(engine.POST("/connections/{id}/test", { params: { path }, body }), "test failed");
      setPhase("saving");
      await sent(engine.PUT("/connections/{id}", { params: { path }, body }), "save failed");
      setPhase("idle");
      onChanged();
    } catch (e) {
      setError(message(e));
      setPhase("error");
    }
  };

  const disconnect = async () => {
    await engineData(engine.DELETE("/connections/{id}", { params: { path: { id: integration.id } } })).catch(() => undefined);
    setValues({});
    setSecretsSet(new Set());
    onChanged();
  };

  const busy = phase === "testing" || phase === "saving";
  return (
    <div className="registry-form" data-form={integration.id}>
      {integration.fields.map((f) => (
        <div key={f.key} className="field-row">
          <label>{f.label}
            {f.help_url && <> <span title={t("helpTip", { label: f.label.toLowerCase() })}>ⓘ</span>{" "}
              <a href="#" onClick={(e) => {
                e.preventDefault();
                void openLink(f.help_url!);
              }}>{t("openGuide")}</a></>}
          </label>
          <div className="input-wrap">
            <input data-field={f.key} type={f.secret && !revealed[f.key] ? "password" : "text"} autoComplete="off"
              placeholder={f.secret && secretsSet.has(f.key) && !values[f.key] ? t("secretSaved") : f.placeholder}
              value={values[f.key] ?? ""} onChange={(e) => setValues((v) => ({ ...v, [f.key]: e.target.value }))} />
            {f.secret && <button className="icon-button" title="reveal" onClick={() => setRevealed((r) => ({ ...r, [f.key]: !r[f.key] }))}>
              {revealed[f.key] ? "◡" : "👁"}</button>}
          </div>
        </div>
      ))}
      {error && <p className="destructive" data-form-error>{error}</p>}
      <div className="row">
        <button data-action="test-save" disabled={busy} onClick={testAndSave}>
          {phase === "testing" ? <><span className="spinner small" /> {t("testing")}</> : phase === "saving" ? t("saving") : <>✓ {t("testSave")}</>}
        </button>
        {integration.connected && <>
          <button className="outline" onClick={() => sendChatPrefill({ ...tryInChatPrefill(integration, values, engineUrl(`/connections/${encodeURIComponent(integration.id)}`)), autoSend: true })
            .catch(() => undefined)}>{t("tryInChat")}</button>
          <button className="link destructive" data-action="disconnect" onClick={disconnect}>{t("disconnect")}</button>
        </>}
      </div>
    </div>
  );
}

function QrCode({ text }: { text: string }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  useEffect(() => {
    if (canvas.current) generate(text).toCanvas(canvas.current);
  }, [text]);
  return <div className="qr"><canvas ref={canvas} role="img" aria-label="WhatsApp QR Code" /></div>;
}

function WhatsAppPanel({ onChanged }: { onChanged(): void }) {
  const t = useTranslations("connections.whatsapp");
  const [phase, setPhase] = useState<"idle" | "pairing" | "connected" | "error">("idle");
  const [qr, setQr] = useState<string | null>(null);
  const [account, setAccount] = useState<{ name: string; phone: string } | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [polling, setPolling] = useState(false);

  useEffect(() => {
    engineData(engine.GET("/connections/whatsapp/status")).then((r) => {
      const s = readWhatsAppStatus(r.status);
      if (s.kind === "connected") {
        setAccount({ name: s.name, phone: s.phone });
        setPhase("connected");
      } else if (s.kind === "qr" || s.kind === "waiting") {
        if (s.kind === "qr") setQr(s.qr);
        setPhase("pairing");
        setPolling(true);
      }
    }).catch(() => undefined);
  }, []);

  useEffect(() => {
    if (!polling) return;
    const timer = setInterval(() => {
      engineData(engine.GET("/connections/whatsapp/status")).then((r) => {
        const s = readWhatsAppStatus(r.status);
        if (s.kind === "qr") setQr(s.qr);
        else if (s.kind === "connected") {
          setAccount({ name: s.name, phone: s.phone });
          setPhase("connected");
          setPolling(false);
        } else if (s.kind === "error") {
          setError(s.message);
          setPhase("error");
          setPolling(false);
        }
      }).catch(() => undefined);
    }, WHATSAPP_POLL_MS);
    return () => clearInterval(timer);
  }, [polling]);

  const pair = async () => {
    setPhase("pairing");
    setQr(null);
    setError(null);
    try {
      const answer = await engineData(engine.POST("/connections/whatsapp/pair", { body: { bun_path: "bun" } }));
      if (answer.error) throw new Error(answer.error);
      setPolling(true);
    } catch (e) {
      setError(message(e) === "unknown error" ? "failed to start pairing" : message(e));
      setPhase("error");
    }
  };

  const disconnect = async () => {
    await engineData(engine.POST("/connections/whatsapp/disconnect")).catch(() => undefined);
    requestCache.invalidate(LIST_KEY);
    onChanged();
    setPhase("idle");
    setQr(null);
    setAccount(null);
  };

  return (
    <div className="whatsapp-panel" data-phase={phase}>
      <p className="muted">{t("intro1")} <a href="#" onClick={(e) => {
        e.preventDefault();
        void openLink("https://nodejs.org");
      }}>Node.js</a> {t("intro2")}</p>
      {phase === "idle" && <button onClick={pair}>{t("pair")}</button>}
      {phase === "pairing" && !qr && <p><span className="spinner small" /> {t("waiting")}</p>}
      {phase === "pairing" && qr && <><p>{t("scan")}</p><QrCode text={qr} /><p className="muted">{t("linkDevice")}</p></>}
      {phase === "connected" && <div className="box"><span className="ok-text">{t("connected")}</span>
        {account && <p>{account.name} ({account.phone})</p>}<button onClick={disconnect}>{t("disconnect")}</button></div>}
      {phase === "error" && <><p className="destructive">{error}</p><button onClick={pair}>{t("retry")}</button></>}
    </div>
  );
}
