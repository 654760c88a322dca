// A pipe's details inside its card: presets with a fallback, schedule, history, the connections
// it may use, its pipe.md with automatic saving, and its runs. Every change is shown at once
// and written to the engine; the list refresh brings back the engine's view.
import { useEffect, useReducer, useState, type Dispatch, type MutableRefObject, type SetStateAction } from "react";
import { useTranslations } from "use-intl";
import { engine, engineData } from "../lib/engine";
import { AiPresetSelector } from "../settings/ai-preset-selector";
import { PipeEditor } from "./pipe-editor";
import {
  connectionChip, durationText, elapsedText, errorTypeText, extractOutput, presetValue, presetsOf, scheduleChoices,
  type Execution, type PipeConfig, type PipeEntry, type RunLog,
} from "./pipe-model";
import type { ConnectionSummary } from "./pipes-section";

export { PipeEditor };

// POST /pipes/:id/config: front-matter keys with their new values.
const configWrite = (name: string, body: Record<string, unknown>) =>
  engine.POST("/pipes/{id}/config", { params: { path: { id: name } }, body });

// The engine's answer to a pipe.md save: a failed status or an `error` member fails it.
async function saveRawContent(name: string, text: string): Promise<void> {
  const answer = await engineData(configWrite(name, { raw_content: text })).catch((e: unknown) => {
    throw new Error(e instanceof Error && e.message ? e.message : "save failed");
  });
  if (answer.error) throw new Error(answer.error);
}

export function makePipeEditor() {
  return new PipeEditor(saveRawContent);
}

interface Props {
  pipe: PipeEntry;
  connections: ConnectionSummary[];
  logs: RunLog[];
  executions: Execution[];
  pending: Map<string, Promise<unknown>>;
  editorRef: MutableRefObject<PipeEditor | null>;
  setPipes: Dispatch<SetStateAction<PipeEntry[]>>;
  refresh(): Promise<void>;
}

const localTime = (t: string) => new Date(t).toLocaleString();
const cut = (text: string) => text.slice(0, 500);

export function PipeDetails(p: Props) {
  const t = useTranslations("pipes.details");
  const name = p.pipe.config.name;
  const [primary, fallback] = presetsOf(p.pipe.config.preset);
  const [fallbackOpen, setFallbackOpen] = useState(fallback !== null);
  const [addOpen, setAddOpen] = useState(false);
  const [now, setNow] = useState(Date.now());
  const editor = (p.editorRef.current ??= makePipeEditor());
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  useEffect(() => editor.subscribe(rerender), [editor]);
  useEffect(() => {
    if (!p.executions.some((e) => e.status === "running")) return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [p.executions]);

  const patchShown = (change: (c: PipeConfig) => PipeConfig) =>
    p.setPipes((list) => list.map((e) => (e.config.name === name ? { ...e, config: change(e.config) } : e)));

  // Presets, schedule and history: shown at once, registered as pending until the engine
  // answers, then the list is refreshed (not when the request itself failed).
  const writeTracked = (body: Record<string, unknown>) => {
    const request = engineData(configWrite(name, body)).then(() => true, (e: unknown) => !(e instanceof TypeError));
    const tracked = request.then((answered) => {
      p.pending.delete(name);
      if (answered) return p.refresh();
    });
    p.pending.set(name, tracked);
    return tracked;
  };

  const writePresets = (prim: string | null, fall: string | null) => {
    const value = presetValue(prim, fall);
    patchShown((c) => {
      const { preset: _drop, ...rest } = c;
      return value === null ? rest : { ...rest, preset: Array.isArray(value) ? value : [value] };
    });
    writeTracked({ preset: value });
  };

  const writeConnections = (ids: string[]) => {
    patchShown((c) => ({ ...c, connections: ids }));
    engineData(configWrite(name, { connections: ids })).catch(() => undefined).then(() => p.refresh());
  };

  const openConnection = (id: string) => {
    sessionStorage.setItem("openConnection", id);
    const url = new URL(window.location.href);
    url.searchParams.set("section", "connections");
    window.location.href = url.toString();
  };

  // The preset selector in its compact, controlled form: the pipe's choice, with "none".
  const presetSelect = (value: string | null, onChange: (v: string | null) => void, testId: string) => (
    <div data-preset-slot={testId}>
      <AiPresetSelector compact allowNone noneLabel={t("presetNone")} controlledId={value} onControlledSelect={onChange}
        showLoginCta={false} />
    </div>
  );

  const ids = p.pipe.config.connections ?? [];
  const addable = p.connections.filter((c) => !ids.includes(c.id));
  const draft = editor.drafts.get(name);
  const saveState = editor.states.get(name);
  const saveError = editor.errors.get(name);

  return (
    <div className="pipe-details" data-details={name}>
      <section>
        <label>{t("primaryPreset")}</label>
        {presetSelect(primary, (v) => writePresets(v, fallbackOpen ? fallback : null), "primary")}
        {fallbackOpen ? (
          <>
            <div className="label-row"><label>{t("fallbackPreset")}</label>
              <button className="link" onClick={() => {
                setFallbackOpen(false);
                writePresets(primary, null);
              }}>{t("remove")}</button></div>
            {presetSelect(fallback, (v) => writePresets(primary, v), "fallback")}
            <p className="muted small">{t("fallbackHelp")}</p>
          </>
        ) : <button className="link" onClick={() => setFallbackOpen(true)}>{t("addFallback")}</button>}
      </section>
      <section>
        <label>{t("schedule")}</label>
        <select data-field="schedule" value={p.pipe.config.schedule || "manual"} onChange={(e) => {
          const schedule = e.target.value;
          patchShown((c) => ({ ...c, schedule }));
          writeTracked({ schedule });
        }}>
          {scheduleChoices(p.pipe.config.schedule).map(([v, label]) => <option key={v} value={v}>{label}</option>)}
        </select>
        <p className="muted small">{t("scheduleHelp")}</p>
      </section>
      <section className="inline">
        <label title={t("historyTip")}>{t("history")} ⓘ</label>
        <label className="switch">
          <input type="checkbox" data-field="history" checked={p.pipe.config.history === true} onChange={(e) => {
            const history = e.target.checked;
            patchShown((c) => ({ ...c, history }));
            writeTracked({ history });
          }} /><span />
        </label>
      </section>
      <section>
        <label title={t("connectionsTip")}>{t("connections")} ⓘ</label>
        <div className="chips">
          {ids.map((id) => {
            const chip = connectionChip(id, p.connections);
            return (
              <span key={id} className={`chip-pill ${chip.connected ? "filled" : "missing"}`} data-connection={id}>
                {chip.connected ? chip.name
                  : <button className="link" onClick={() => openConnection(id)}>{chip.name} — {t("setup")} →</button>}
                <button className="chip-x" onClick={() => writeConnections(ids.filter((x) => x !== id))}>×</button>
              </span>
            );
          })}
          <span className="menu-anchor">
            <button className="outline small" onClick={() => setAddOpen((o) => !o)}>{t("add")}</button>
            {addOpen && (
              <div className="menu" onMouseLeave={() => setAddOpen(false)}>
                {addable.length === 0 ? <button disabled>{t("allAdded")}</button> : addable.map((c) => (
                  <button key={c.id} onClick={() => {
                    setAddOpen(false);
                    writeConnections([...ids, c.id]);
                  }}>{c.name} <span className={c.connected ? "dot-on" : "dot-off"}>{c.connected ? "●" : "○"}</span></button>
                ))}
              </div>
            )}
          </span>
        </div>
      </section>
      <section>
        <div className="label-row">
          <label>pipe.md</label>
          <span className="save-state" data-save-state={saveState ?? (draft !== undefined ? "unsaved" : "")}>
            {saveState === "saving" ? <><span className="spinner small" /> {t("saving")}</>
              : saveState === "saved" ? <>✓ {t("saved")}</>
              : saveState === "error" ? <span className="destructive" title={saveError}>{t("saveFailed")}: {saveError || "unknown error"}</span>
              : draft !== undefined ? t("unsaved") : null}
          </span>
        </div>
        <textarea className="pipe-md" data-field="raw_content" spellCheck={false} autoCorrect="off" autoCapitalize="off"
          value={draft ?? p.pipe.raw_content} onChange={(e) => editor.edit(name, e.target.value)} rows={12} />
      </section>
      <section>
        <label>{t("fullHistory")}</label>
        <div className="run-history">
          {p.executions.length === 0 && p.logs.length === 0 && <p className="muted">{t("noRuns")}</p>}
          {p.executions.map((e) => {
            const output = e.status === "completed" && e.stdout ? extractOutput(e.stdout) : "";
            return (
              <div key={e.id} className="run" data-execution={e.id} data-status={e.status}>
                <div className="run-head">
                  <span>{e.started_at ? localTime(e.started_at) : t("queued")}</span>
                  <span className={`badge status-${e.status}`}>{e.status}</span>
                  {e.error_type && <span className={`badge ${["auth_failed", "crash"].includes(e.error_type) ? "warning" : "muted"}`}>
                    {errorTypeText(e.error_type)}</span>}
                  {e.duration_ms != null && <span>{durationText(e.duration_ms)}</span>}
                  {e.status === "running" && e.started_at && <span>{elapsedText(e.started_at, now)}</span>}
                  <span className="muted">{e.trigger_type}</span>
                </div>
                {e.error_message && <pre className="run-text">{e.error_message}</pre>}
                {output && <pre className="run-text">{cut(output)}</pre>}
                {e.status === "failed" && e.stderr && !e.error_message && <pre className="run-text">{cut(e.stderr)}</pre>}
              </div>
            );
          })}
          {p.executions.length === 0 && [...p.logs].reverse().map((l, i) => (
            <div key={i} className="run">
              <div className="run-head">
                <span>{localTime(l.started_at)}</span><span>{l.success ? "✓" : "✗"}</span>
                <span>{Math.round((Date.parse(l.finished_at) - Date.parse(l.started_at)) / 1000)}s</span>
              </div>
              <pre className="run-text">{cut(l.success ? extractOutput(l.stdout ?? "") : l.stderr ?? "")}</pre>
            </div>
          ))}
        </div>
      </section>
    </div>
  );
}
