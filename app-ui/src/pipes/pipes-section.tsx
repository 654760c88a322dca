// The pipes section of the home window: the tabs "My Pipes" (the installed pipes, run, stopped,
// enabled, deleted and shared from here, with each running pipe's output as it arrives) and
// "Discover" (the store).
import { memo, useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { useTranslations } from "use-intl";
import { capture } from "../lib/analytics";
import { emit, invoke, listen } from "../lib/bridge";
import { engine, engineData, type ClientAnswer, type EngineSchemas } from "../lib/engine";
import { DOCS_SITE, openLink, webServiceBase } from "../lib/open-external";
import { toast } from "../lib/toast";
import { AgentNotice } from "../components/agent-notice";
import { useSettings } from "../components/settings-provider";
import { makePipeEditor, PipeDetails, type PipeEditor } from "./pipe-details";
import { PipeStore } from "./pipe-store";
import {
  agentBlock, appendLive, CREATE_PIPE_GUIDE, elapsedText, errorLine, errorTypeText, durationText, extractOutput, mergeRefresh, optimizePrompt, presetsOf,
  relativeStart, runSummary, splitEntries, STATUS_FILTERS, statusCounts, visiblePipes, type Execution, type Live, type PipeEntry, type RunLog,
  type StatusFilter, type TeamFilter,
} from "./pipe-model";
import { sharedPipeNames, useTeam } from "./team";
import { fetchPipesList, takePreloadedList } from "./pipes-preload";
import { useVirtualRows } from "./virtual-rows";
import "./pipes.css";
import { copyText } from "../lib/clipboard";

const LIST_REFRESH_MS = 10_000;
const FAST_REFRESH_MS = 3_000;
const MIN_START_MS = 2_000;
// A card's height before it has been drawn and measured, and the list's gap between cards.
const CARD_ESTIMATE_PX = 70;
const CARD_GAP_PX = 8;

export type ConnectionSummary = EngineSchemas["IntegrationEntry"];

// Hands the chat a prefill through the session and reloads this page on its home section.
export function prefillHomeChat(context: string, prompt: string) {
  sessionStorage.setItem("pendingChatPrefill", JSON.stringify({ context, prompt, autoSend: true }));
  const url = new URL(window.location.href);
  url.searchParams.set("section", "home");
  window.location.href = url.toString();
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
// A pipe action's answer: success, or the error it says (also with a success status).
async function pipeAction(call: Promise<ClientAnswer<EngineSchemas["ActionResponse"]>>): Promise<void> {
  const answer = await engineData(call);
  if (answer.error) throw new Error(answer.error);
}
const recentRuns = async (name: string) =>
  (await engineData(engine.GET("/pipes/{id}/executions", { params: { path: { id: name }, query: { limit: 20 } } }))).data ?? [];
const noTeamKey = async () => null;

export function PipesSection() {
  const t = useTranslations("pipes");
  const [tab, setTab] = useState<"my-pipes" | "discover">("my-pipes");
  return (
    <div className="pipes-section">
      <div className="pipes-tabs">
        {(["my-pipes", "discover"] as const).map((id) => (
          <button key={id} data-tab={id} className={tab === id ? "active" : ""} onClick={() => setTab(id)}>
            {t(id === "my-pipes" ? "tabs.myPipes" : "tabs.discover")}
          </button>
        ))}
      </div>
      {tab === "discover" ? <PipeStore /> : <InstalledPipes />}
    </div>
  );
}

function InstalledPipes() {
  const t = useTranslations("pipes");
  const tc = useTranslations("common");
  const { settings } = useSettings();
  const token = settings.user?.token || null;
  const team = useTeam(webServiceBase(settings), token, noTeamKey);
  const shared = useMemo(() => sharedPipeNames(team.configs), [team.configs]);
  const inTeam = !!team.team;

  const [pipes, setPipes] = useState<PipeEntry[]>([]);
  const [recent, setRecent] = useState<Record<string, Execution[]>>({});
  const [loading, setLoading] = useState(true);
  const [search, setSearch] = useState("");
  const [status, setStatusState] = useState<StatusFilter>(() => (localStorage.getItem("pipes-status-filter") as StatusFilter) || "all");
  const [teamFilter, setTeamFilterState] = useState<TeamFilter>(() => (localStorage.getItem("pipes-pipe-filter") as TeamFilter) || "all");
  const [expanded, setExpandedState] = useState<string | null>(null);
  const expandedRef = useRef<string | null>(null);
  const [logs, setLogs] = useState<RunLog[]>([]);
  const [executions, setExecutions] = useState<Execution[]>([]);
  const [starting, setStarting] = useState<string | null>(null);
  const [stopping, setStopping] = useState<string | null>(null);
  const [sharing, setSharing] = useState<string | null>(null);
  const [refreshing, setRefreshing] = useState(false);
  const [connections, setConnections] = useState<ConnectionSummary[]>([]);
  const [agent, setAgent] = useState<ReturnType<typeof agentBlock>>(null);
  const [live, setLive] = useState<Live>({});
  const [now, setNow] = useState(Date.now());
  const [createText, setCreateText] = useState("");
  const pending = useRef(new Map<string, Promise<unknown>>());
  const pipesRef = useRef<PipeEntry[]>([]);
  pipesRef.current = pipes;
  const editor = useRef<PipeEditor | null>(null);
  editor.current ??= makePipeEditor();

  const setStatus = (s: StatusFilter) => {
    setStatusState(s);
    localStorage.setItem("pipes-status-filter", s);
  };
  const setTeamFilter = (f: TeamFilter) => {
    setTeamFilterState(f);
    localStorage.setItem("pipes-pipe-filter", f);
  };

  const fetchList = useCallback(async () => {
    const body = await (takePreloadedList() ?? fetchPipesList());
    setAgent(agentBlock(body));
    const { entries, executions: byName } = splitEntries(body.data);
    setRecent(byName);
    const merged = mergeRefresh(pipesRef.current, entries, new Set(pending.current.keys()));
    setPipes(merged);
    return merged;
  }, []);

  const refresh = useCallback(async () => {
    try {
      const list = await fetchList();
      editor.current?.dropSavedDrafts(list);
    } catch (e) {
      console.error("failed to fetch pipes:", e);
    } finally {
      setLoading(false);
    }
  }, [fetchList]);

  const loadDetails = useCallback(async (name: string) => {
    engineData(engine.GET("/pipes/{id}/logs", { params: { path: { id: name } } })).then((r) => setLogs(r.data))
      .catch((e) => console.error("failed to fetch logs:", e));
    recentRuns(name).then(setExecutions).catch(() => setExecutions([]));
  }, []);

  const fastRefresh = useCallback(async () => {
    await fetchList().catch(() => undefined);
    const name = expandedRef.current;
    if (name) {
      await recentRuns(name).then(setExecutions).catch(() => undefined);
    }
  }, [fetchList]);

  // First display: connections, the list, and one pipes_viewed once the first load ended.
  useEffect(() => {
    engineData(engine.GET("/connections")).then((r) => setConnections(r.data)).catch(() => undefined);
    refresh().then(() => {
      const list = pipesRef.current;
      if (list.length) {
        capture("pipes_viewed", { count: list.length, enabled_count: list.filter((p) => p.config.enabled).length,
          pipes: list.map((p) => p.config.name) });
      }
    });
    const timer = setInterval(refresh, LIST_REFRESH_MS);
    return () => {
      clearInterval(timer);
      editor.current?.flush();
    };
  }, [refresh]);

  const anyRunning = pipes.some((p) => p.is_running) || starting !== null;
  useEffect(() => {
    if (!anyRunning) return;
    const timer = setInterval(fastRefresh, FAST_REFRESH_MS);
    const clock = setInterval(() => setNow(Date.now()), 1000);
    return () => {
      clearInterval(timer);
      clearInterval(clock);
    };
  }, [anyRunning, fastRefresh]);

  // What each run prints, as the shell relays it; a new execution of a pipe starts afresh.
  useEffect(() => {
    const off = listen<{ pipeName?: string; executionId?: number; event?: unknown }>("pipe_event", (e) => {
      const { pipeName, executionId, event } = e.payload ?? {};
      if (typeof pipeName !== "string" || typeof executionId !== "number") return;
      const ev = event as { type?: string; text?: string } | undefined;
      const line = ev?.type === "raw_line" && typeof ev.text === "string" ? ev.text : JSON.stringify(event);
      // A chatty run sends many lines a frame: they gather here and reach the list in one state
      // update per animation frame, which redraws only the cards whose output grew.
      queued.push({ pipeName, executionId, line });
      if (!frame) frame = requestAnimationFrame(flush);
    });
    let queued: { pipeName: string; executionId: number; line: string }[] = [];
    let frame = 0;
    const flush = () => {
      frame = 0;
      const batch = queued;
      queued = [];
      setLive((all) => appendLive(all, batch));
    };
    return () => {
      if (frame) cancelAnimationFrame(frame);
      off.then((f) => f());
    };
  }, []);

  const setExpanded = (name: string | null) => {
    expandedRef.current = name;
    setExpandedState(name);
    setLogs([]);
    setExecutions([]);
    if (name) loadDetails(name);
  };

  const afterAction = async () => {
    await refresh();
    await fastRefresh();
  };

  const run = async (name: string) => {
    capture("pipe_run", { pipe: name });
    setStarting(name);
    try {
      await pending.current.get(name);
      const timer = sleep(MIN_START_MS);
      // A refused run (a limit in the pipe that does not read, a pipe.md that does not) says why.
      await pipeAction(engine.POST("/pipes/{id}/run", { params: { path: { id: name } } })).catch((e) => {
        console.warn("pipe run failed:", e);
        toast({ title: t("card.runFailed"), description: e instanceof Error ? e.message : String(e), variant: "destructive" });
      });
      if (expandedRef.current === name) loadDetails(name);
      await timer;
    } finally {
      setStarting(null);
      await afterAction();
    }
  };

  const stop = async (name: string) => {
    capture("pipe_stopped", { pipe: name });
    setStopping(name);
    try {
      await pipeAction(engine.POST("/pipes/{id}/stop", { params: { path: { id: name } } })).catch((e) => console.warn("pipe stop failed:", e));
      if (expandedRef.current === name) loadDetails(name);
    } finally {
      setStopping(null);
      await afterAction();
    }
  };

  const toggle = async (name: string, enabled: boolean) => {
    capture("pipe_toggled", { pipe: name, enabled });
    const set = (v: boolean) => setPipes((list) => list.map((p) => (p.config.name === name ? { ...p, config: { ...p.config, enabled: v } } : p)));
    set(enabled);
    try {
      await pipeAction(engine.POST("/pipes/{id}/enable", { params: { path: { id: name } }, body: { enabled } }));
    } catch (e) {
      console.error("failed to toggle pipe:", e);
      set(!enabled);
    }
  };

  const remove = async (name: string) => {
    // Deleting removes the pipe's folder with its prompt and logs: asked first.
    if (!window.confirm(t("card.deleteConfirm", { name }))) return;
    capture("pipe_deleted", { pipe: name });
    await pipeAction(engine.DELETE("/pipes/{id}", { params: { path: { id: name } } })).catch((e) => {
      console.warn("pipe delete failed:", e);
      toast({ title: t("card.deleteFailed"), description: e instanceof Error ? e.message : String(e), variant: "destructive" });
    });
    setExpanded(null);
    await refresh();
  };

  const manualRefresh = async () => {
    setRefreshing(true);
    await Promise.all([refresh(), sleep(2000)]);
    setRefreshing(false);
  };

  const share = async (p: PipeEntry) => {
    setSharing(p.config.name);
    try {
      const r = await fetch(`${webServiceBase(settings)}/api/pipes/share`, { method: "POST", headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ raw_content: p.raw_content, name: p.config.name, author_id: settings.user?.id ?? null,
          author_email: settings.user?.email ?? null }) });
      const body = await r.json().catch(() => ({ error: `HTTP ${r.status}` }));
      if (body?.error) throw new Error(String(body.error));
      if (!r.ok || typeof body?.url !== "string") throw new Error(`HTTP ${r.status}`);
      await copyText(body.url);
      capture("pipe_shared_public", { pipe_name: p.config.name, pipe_id: body.id });
      toast({ title: t("share.copied"), description: body.url });
    } catch (e) {
      toast({ title: t("share.failed"), description: e instanceof Error ? e.message : String(e), variant: "destructive" });
    } finally {
      setSharing(null);
    }
  };

  const shareToTeam = async (p: PipeEntry) => {
    const title = shared.has(p.config.name) ? t("share.updateTeam") : t("share.toTeam");
    try {
      await team.pushConfig("pipe", p.config.name, { name: p.config.name, raw_content: p.raw_content, config: p.config });
      capture("team_config_pushed", { config_type: "pipe", pipe_name: p.config.name });
      toast({ title });
    } catch (e) {
      toast({ title: t("share.teamFailed"), description: e instanceof Error ? e.message : String(e), variant: "destructive" });
    }
  };

  const watch = (p: PipeEntry, executionId: number) => {
    const record = { pipeName: p.config.name, executionId, presetId: presetsOf(p.config.preset)[0] };
    sessionStorage.setItem("watchPipe", JSON.stringify(record));
    emit("watch_pipe", record).catch(() => undefined);
  };

  // The shell's sentence when the folder cannot be shown (no file manager on this desktop, say).
  const openFolder = async () => {
    try {
      const dir = await invoke<string>("get_data_dir");
      await invoke("plugin:opener|reveal_item_in_dir", { path: `${dir}/pipes` });
    } catch (e) {
      console.warn("failed to open the pipes folder:", e);
      toast({ title: tc("folderNotShown"), description: e instanceof Error ? e.message : String(e), variant: "destructive" });
    }
  };

  // The cards get one set of callbacks for the page's life, so that a card redraws only when
  // its own pipe, runs or output changed.
  const handlers = useRef({ run, stop, toggle, remove, share, shareToTeam, watch, setExpanded });
  handlers.current = { run, stop, toggle, remove, share, shareToTeam, watch, setExpanded };
  const actions = useMemo<CardActions>(() => {
    const byName = (name: string) => pipesRef.current.find((p) => p.config.name === name);
    return {
      expand: (name) => handlers.current.setExpanded(expandedRef.current === name ? null : name),
      run: (name) => handlers.current.run(name),
      stop: (name) => handlers.current.stop(name),
      toggle: (name, enabled) => handlers.current.toggle(name, enabled),
      remove: (name) => handlers.current.remove(name),
      share: (name) => { const p = byName(name); if (p) handlers.current.share(p); },
      shareToTeam: (name) => { const p = byName(name); if (p) handlers.current.shareToTeam(p); },
      watch: (name, id) => { const p = byName(name); if (p) handlers.current.watch(p, id); },
      optimize: (name) => prefillHomeChat("the user wants to optimize their pipe", optimizePrompt(name)),
    };
  }, []);

  const counts = statusCounts(pipes);
  const shown = visiblePipes(pipes, { search, status, team: teamFilter, inTeam, shared });
  const effectiveTeam = inTeam ? teamFilter : "all";
  // Relative start times of idle pipes move on once a minute; only running cards follow the clock.
  const minute = Math.floor(now / 60_000) * 60_000;

  if (loading) {
    return (
      <div className="pipes-installed" data-loading>
        <div className="skeleton header" /><div className="skeleton field" />
        {[0, 1, 2].map((i) => <div key={i} className="skeleton card" />)}
      </div>
    );
  }

  return (
    <div className="pipes-installed">
      <header className="pipes-header">
        <div>
          <h2>{t("installed.title")}</h2>
          <p className="muted">{t("installed.subtitle")} · <a href="#" onClick={(e) => {
            e.preventDefault();
            void openLink(`${DOCS_SITE}/pipes`);
          }}>{t("installed.docs")}</a></p>
        </div>
        <div className="pipes-header-actions">
          <button className={`icon-button ${refreshing ? "spinning" : ""}`} disabled={refreshing} onClick={manualRefresh} title="refresh">⟳</button>
          <button className="outline" data-action="open-folder" onClick={() => void openFolder()}>{t("installed.openFolder")}</button>
        </div>
      </header>
      {agent && <AgentNotice reason={agent.reason} detail={agent.detail} state={agent.state} settingsLink className="pipe-line error-line" />}
      <input className="pipes-search" placeholder={t("installed.search")} value={search} onChange={(e) => setSearch(e.target.value)} />
      <div className="status-chips">
        {STATUS_FILTERS.map((f) => (
          <button key={f} data-status={f} className={status === f ? "active" : ""} onClick={() => setStatus(f)}>
            {t(`status.${f}`)}{counts[f] > 0 && <span className="count"> {counts[f]}</span>}
          </button>
        ))}
      </div>
      {inTeam && (
        <div className="team-tabs">
          {(["all", "personal", "team"] as const).map((f) => (
            <button key={f} className={teamFilter === f ? "active" : ""} onClick={() => setTeamFilter(f)}>
              {t(`team.${f}`)} ({f === "all" ? pipes.length : pipes.filter((p) => (f === "team") === shared.has(p.config.name)).length})
            </button>
          ))}
        </div>
      )}
      {shown.length === 0 ? (
        <div className="pipes-empty">
          {search || status !== "all" ? <p>{t("empty.noMatch")}</p>
            : effectiveTeam === "team" ? <p>{t("empty.noTeam")}</p>
            : effectiveTeam === "personal" ? <p>{t("empty.noPersonal")}</p>
            : <><p>{t("empty.none")}</p><p className="muted">{t("empty.createAt")} <code>~/.brindlewood/pipes/my-pipe/pipe.md</code></p></>}
        </div>
      ) : (
        <PipeList pipes={shown} renderCard={(p, measureRef) => {
            const running = p.is_running || starting === p.config.name;
            return (
              <PipeCard key={p.config.name} measureRef={measureRef} pipe={p} runs={recent[p.config.name] ?? NO_RUNS}
                now={running ? now : minute} running={running} starting={starting === p.config.name}
                stopping={stopping === p.config.name} sharing={sharing === p.config.name}
                live={live[p.config.name]} expanded={expanded === p.config.name}
                teamAdmin={inTeam && team.role === "admin"} sharedWithTeam={shared.has(p.config.name)}
                blockedBy={agent?.reason ?? null} actions={actions}>
                {expanded === p.config.name && (
                  <PipeDetails pipe={p} connections={connections} logs={logs} executions={executions} pending={pending.current}
                    editorRef={editor} setPipes={setPipes} refresh={refresh} />
                )}
              </PipeCard>
            );
          }} />
      )}
      <form className="pipe-create" onSubmit={(e) => {
        e.preventDefault();
        const text = createText.trim();
        if (!text) return;
        setCreateText("");
        prefillHomeChat(CREATE_PIPE_GUIDE, text);
      }}>
        <span>+</span>
        <input placeholder={t("installed.create")} value={createText} onChange={(e) => setCreateText(e.target.value)} />
      </form>
    </div>
  );
}

const NO_RUNS: Execution[] = [];

// The cards in view of the installed list. Its own component, so that a scroll that changes the
// cards in view redraws this list alone, not the section around it.
function PipeList({ pipes, renderCard }: { pipes: PipeEntry[]; renderCard(p: PipeEntry, measureRef: (el: HTMLElement | null) => void): ReactNode }) {
  const keys = useMemo(() => pipes.map((p) => p.config.name), [pipes]);
  const { win, listRef, measure } = useVirtualRows(keys, CARD_ESTIMATE_PX, CARD_GAP_PX);
  return (
    <div className="pipe-list" ref={listRef} data-total={pipes.length} style={{ paddingTop: win.before, paddingBottom: win.after }}>
      {pipes.slice(win.start, win.end).map((p) => renderCard(p, measure(p.config.name)))}
    </div>
  );
}

interface CardActions {
  expand(name: string): void;
  run(name: string): void;
  stop(name: string): void;
  toggle(name: string, enabled: boolean): void;
  remove(name: string): void;
  share(name: string): void;
  shareToTeam(name: string): void;
  watch(name: string, executionId: number): void;
  optimize(name: string): void;
}

interface CardProps {
  measureRef(el: HTMLElement | null): void;
  pipe: PipeEntry;
  runs: Execution[];
  now: number;
  running: boolean;
  starting: boolean;
  stopping: boolean;
  sharing: boolean;
  live?: { executionId: number; lines: string[] };
  expanded: boolean;
  teamAdmin: boolean;
  sharedWithTeam: boolean;
  children?: ReactNode;
  blockedBy: string | null;  // why no run can start now, when none can
  actions: CardActions;
}

const PipeCard = memo(function PipeCard(p: CardProps) {
  const t = useTranslations("pipes");
  const [menu, setMenu] = useState(false);
  const name = p.pipe.config.name;
  const a = p.actions;
  const newest = p.runs[0];
  const runningExecution = p.runs.find((e) => e.status === "running");
  // A pipe whose pipe.md cannot be read is listed to say so; it can be mended or deleted, not run.
  const broken = p.pipe.load_error ?? null;
  const error = !broken && !p.running && p.pipe.last_success === false && p.pipe.last_error ? errorLine(p.pipe.last_error) : null;
  const liveText = p.live ? extractOutput(p.live.lines.join("\n")) : "";
  const statusText = (e: Execution) => e.status === "completed" ? t("run.ok") : e.status === "failed" ? t("run.failed")
    : e.status === "timed_out" ? t("run.timeout") : e.status;
  return (
    <div ref={p.measureRef} className={`pipe-card ${p.pipe.config.enabled ? "" : "disabled"}`} data-pipe={name} data-running={p.running}>
      <div className="pipe-row">
        <button className="pipe-name" onClick={() => a.expand(name)}>{p.expanded ? "▾" : "▸"} {name}</button>
        {p.pipe.config.schedule && <span className="badge">{p.pipe.config.schedule}</span>}
        <span className="spacer" />
        {p.running
          ? <button className="icon-button" data-action="stop" title={t("card.stop")} disabled={p.stopping} onClick={() => a.stop(name)}>
            {p.stopping ? <span className="spinner" /> : "■"}</button>
          : <button className="icon-button" data-action="run" title={broken ?? p.blockedBy ?? t("card.run")}
            disabled={p.starting || p.blockedBy !== null || broken !== null} onClick={() => a.run(name)}>▶</button>}
        <label className="switch" title={broken ?? "enabled"}>
          <input type="checkbox" data-action="enable" checked={p.pipe.config.enabled === true} disabled={broken !== null}
            onChange={(e) => a.toggle(name, e.target.checked)} />
          <span />
        </label>
        <button className="outline small" onClick={() => a.optimize(name)}>{t("card.optimize")}</button>
        <div className="menu-anchor">
          <button className="icon-button" data-action="menu" onClick={() => setMenu((m) => !m)}>⋯</button>
          {menu && (
            <div className="menu" onMouseLeave={() => setMenu(false)}>
              <button onClick={() => { setMenu(false); a.share(name); }}>{p.sharing && <span className="spinner" />}{t("card.copyLink")}</button>
              {p.teamAdmin && <button onClick={() => { setMenu(false); a.shareToTeam(name); }}>
                {p.sharedWithTeam ? t("share.updateTeam") : t("share.toTeam")}</button>}
              <hr />
              <button className="destructive" data-action="delete" onClick={() => { setMenu(false); a.remove(name); }}>{t("card.delete")}</button>
            </div>
          )}
        </div>
      </div>
      {p.running && (
        <div className="pipe-line running"><span className="spinner" /> {t("card.running")}
          {runningExecution?.started_at && <span className="elapsed"> {elapsedText(runningExecution.started_at, p.now)}</span>}
        </div>
      )}
      {p.running && liveText && <pre className="live-output" data-live-output>{liveText}</pre>}
      {broken && <div className="pipe-line error-line" data-load-error>{broken}</div>}
      {error && <div className="pipe-line muted error-line" data-last-error>{error.rateLimited ? t("card.rateLimited") : error.text}</div>}
      {newest && (
        <div className="pipe-line muted" data-newest-run={newest.status}>
          {newest.started_at ? relativeStart(newest.started_at, p.now) : t("run.queued")} ·{" "}
          {newest.status === "running" ? (
            <><span className="spinner small" /> {t("card.running")}
              {newest.started_at && ` ${elapsedText(newest.started_at, p.now)}`}{" "}
              <a href="#" title={t("run.watchTip")} onClick={(e) => { e.preventDefault(); a.watch(name, newest.id); }}>{t("run.watch")}</a></>
          ) : statusText(newest)}
          {newest.status !== "running" && newest.duration_ms != null && ` · ${durationText(newest.duration_ms)}`}
          {newest.error_type && ` · ${errorTypeText(newest.error_type)}`}
          {runSummary(newest) !== null && <span className="summary"> · {runSummary(newest)}</span>}
        </div>
      )}
      {p.children && <div className="pipe-details-wrap">{p.children}</div>}
    </div>
  );
});
