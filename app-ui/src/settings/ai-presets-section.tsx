// The settings dialog's "ai" section: the preset cards (default, duplicate, remove) and the
// preset editor that replaces them while it is open.
import { useEffect, useRef, useState } from "react";
import { useTranslations } from "use-intl";
import { useSettings } from "../components/settings-provider";
import { openLink } from "../lib/open-external";
import { ChatgptAccountNotice, useChatgptAccount } from "../lib/chatgpt-sign-in";
import { commands } from "../lib/commands";
import type { AiPreset } from "../lib/settings-store";
import { toast } from "../lib/toast";
import {
  checkApiKey, checkPresetName, checkUrl, defaultKeys, deletePreset, displayName, isComplete, needsApiKey, providerDefaults,
  providerLabel, providerLogo, recommendedMaxTokens, saveEdited, withDefault,
} from "./ai-presets";
import { FORM_DEFAULT_PROMPT, usePiAvailable } from "./ai-preset-selector";
import { PresetNeedsAgentNote } from "./coding-agent-card";
import { diagnosticsSummary, loadModels, runDiagnostics, STEP_NAMES, type DiagDeps, type ModelEntry, type Steps } from "./diagnostics";
import { ValidatedInput, ValidatedTextarea } from "./validated-field";
import { PICTURES } from "../lib/pictures";

const diagDeps: DiagDeps = {
  fetch: (url, init) => fetch(url, init),
  chatgptToken: async () => {
    const r = await commands.chatgptOauthGetToken();
    return r.status === "ok" ? { ok: true, token: r.data } : { ok: false, error: r.error };
  },
  now: () => Math.round(performance.now()),
};

const TOKEN_CHIPS: [string, number, string][] = [["8k", 8192, "haiku / qwen / deepseek"], ["32k", 32768, "gpt-4.1"], ["64k", 64000, "opus / sonnet"],
  ["65k", 65536, "gemini 3 pro"], ["100k", 100000, "o3 / o4"], ["128k", 128000, "gpt-5"]];

function Editor({ editing, duplicate, piAvailable, onClose }: { editing: AiPreset | null; duplicate: boolean; piAvailable: boolean; onClose(): void }) {
  const t = useTranslations("settings.aiPresets");
  const { settings, updateSettings } = useSettings();
  const presets = settings.aiPresets ?? [];
  const [work, setWork] = useState<AiPreset>(() => editing ? { ...editing }
    : { id: "", provider: "custom", url: "", model: "", maxContextChars: 512000, defaultPreset: false, prompt: "" });
  const [errors, setErrors] = useState<Record<string, string | undefined>>({});
  const [saving, setSaving] = useState(false);
  const [reveal, setReveal] = useState(false);
  const [models, setModels] = useState<ModelEntry[]>([]);
  const [loadingModels, setLoadingModels] = useState(false);
  const [steps, setSteps] = useState<Steps | null>(null);
  const [diag, setDiag] = useState<"idle" | "testing" | "done">("idle");
  const [panelOpen, setPanelOpen] = useState(false);
  const [modelOpen, setModelOpen] = useState(false);
  const chatgpt = useChatgptAccount(work.provider === "openai-chatgpt");
  const signedIn = chatgpt.signedIn;
  const [modelQuery, setModelQuery] = useState("");
  const abort = useRef<AbortController | null>(null);
  const set = (patch: Partial<AiPreset>) => setWork((w) => {
    const next = { ...w, ...patch };
    if (patch.model !== undefined) {
      const rec = recommendedMaxTokens(patch.model);
      if (rec !== null && rec !== next.maxTokens) next.maxTokens = rec;
    }
    return next;
  });
  const key = typeof work.apiKey === "string" ? work.apiKey : "";
  const askKey = needsApiKey(work);

  // Validation, 300 ms after the last change.
  useEffect(() => {
    const timer = setTimeout(() => setErrors({
      id: checkPresetName(work.id, presets, editing && !duplicate ? editing.id : null).error,
      url: work.provider === "custom" ? checkUrl(work.url).error : undefined,
      apiKey: askKey ? checkApiKey(key, work.provider).error : undefined,
    }), 300);
    return () => clearTimeout(timer);
  }, [work, presets, editing, duplicate, askKey, key]);
  const valid = !Object.values(errors).some(Boolean) && Boolean(work.id && work.provider && work.model)
    && !checkPresetName(work.id, presets, editing && !duplicate ? editing.id : null).error;


  // Why the custom server's list is empty, when this window could not read it.
  const [modelsUnreadable, setModelsUnreadable] = useState(false);
  useEffect(() => {
    // A server of one's own often takes no key: its list is asked for without one.
    if (["openai", "anthropic"].includes(work.provider) && !key) return;
    if (work.provider === "custom" && !work.url) return;
    let gone = false;
    setLoadingModels(true);
    setModelsUnreadable(false);
    loadModels(work, diagDeps, (kind) => {
      if (gone) return;
      if (kind === "unreadable") setModelsUnreadable(true);
      else toast({ title: t("errorFetchingModels"), description: t("checkApiKey"), variant: "destructive" });
    }).then((m) => !gone && m !== null && setModels(m)).finally(() => !gone && setLoadingModels(false));
    return () => void (gone = true);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [work.provider, work.url, key, signedIn, settings.user?.token]);

  const runTest = async () => {
    abort.current?.abort();
    const ctl = new AbortController();
    abort.current = ctl;
    setPanelOpen(true);
    setDiag("testing");
    const out = await runDiagnostics(work, diagDeps, setSteps, ctl.signal);
    if (ctl.signal.aborted) return;
    if (out.models) setModels(out.models.map((id) => ({ id, name: id, provider: work.provider })));
    setDiag("done");
  };
  useEffect(() => {
    if (!work.provider || work.provider === "pi" || (askKey && !key)) return;
    if (!(work.provider === "openai-chatgpt" || work.provider === "native-ollama" || work.url)) return;
    const timer = setTimeout(runTest, 1000);
    return () => clearTimeout(timer);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [work.provider, work.url, key, signedIn]);
  useEffect(() => () => abort.current?.abort(), []);

  const save = async () => {
    if (!valid) return void toast({ title: t("validationErrors"), description: t("fixValidationErrors"), variant: "destructive" });
    setSaving(true);
    try {
      const mode = !editing ? "new" : duplicate ? "duplicate" : "edit";
      const out = saveEdited(presets, work, mode, FORM_DEFAULT_PROMPT);
      await updateSettings({ aiPresets: out.presets });
      toast(out.kind === "updated" ? { title: t("presetUpdated"), description: t("changesSaved") }
        : out.kind === "duplicated" ? { title: t("presetDuplicated"), description: t("duplicateSaved") }
          : { title: t("presetCreated"), description: t("defaultPresetCreated") });
      onClose();
    } catch {
      toast({ title: t("errorSavingPreset"), description: t("errorSavingPresetDesc"), variant: "destructive" });
    } finally {
      setSaving(false);
    }
  };

  const cards: [string, string, string][] = [["openai-chatgpt", "ChatGPT", t("chatgptDesc")], ["anthropic", "Anthropic", t("anthropicDesc")],
    ["custom", t("custom"), t("customDesc")], ["native-ollama", "Ollama", t("ollamaDesc")], ...(piAvailable ? [["pi", t("cloud"), t("cloudDesc")] as [string, string, string]] : [])];
  const listed = models.filter((m) => !modelQuery || m.name.toLowerCase().includes(modelQuery.toLowerCase()));
  const title = editing ? t("updatePreset") : t("createPreset");
  return (
    <div className="preset-editor" data-preset-editor>
      <button className="link" onClick={onClose}>← {t("back")}</button>
      <h3>{title}</h3>
      <label>{t("aiProvider")}</label>
      <div className="provider-cards">
        {cards.map(([id, name, desc]) => (
          <button key={id} className={`provider-card ${work.provider === id ? "selected" : ""} ${id === "pi" && !settings.user?.token ? "dimmed" : ""}`}
            data-provider={id} onClick={() => set(providerDefaults(id, work))}>
            <img src={PICTURES[providerLogo(id)]} alt="" /><b>{name}</b><small>{desc}</small>
            {id === "pi" && !settings.user?.token && <span className="badge">{t("loginRequired")}</span>}
          </button>
        ))}
      </div>
      <PresetNeedsAgentNote />
      <ValidatedInput label={t("presetName")} required placeholder={t("enterPresetName")} hint={t("presetNameHint")} value={work.id}
        readOnly={Boolean(editing && !duplicate)} validate={(v) => checkPresetName(v, presets, editing && !duplicate ? editing.id : null)}
        onValueChange={(v) => set({ id: v })} />
      {errors.id && <div className="error-text">{errors.id}</div>}
      {work.provider === "custom" && (
        <ValidatedInput label={t("customUrl")} required placeholder={t("enterCustomUrl")} hint={t("customUrlHint")} value={work.url}
          validate={checkUrl} onValueChange={(v) => set({ url: v })} />
      )}
      {askKey && (
        <div className="api-key-field">
          <label>{t("apiKey")}<span className="required">*</span>{errors.apiKey && " ⚠"}</label>
          <div className="field-row">
            <input type={reveal ? "text" : "password"} placeholder={t("enterApiKey")} value={key} onChange={(e) => set({ apiKey: e.target.value })} data-api-key />
            <button onClick={() => setReveal((r) => !r)} aria-label="reveal">👁</button>
          </div>
          {errors.apiKey && <div className="error-text">{errors.apiKey}</div>}
          {work.provider === "anthropic" && <button className="link" onClick={() => void openLink("https://console.anthropic.com/settings/keys")}>console.anthropic.com</button>}
        </div>
      )}
      {work.provider === "openai-chatgpt" && (
        <div><label>{t("chatgptAccount")}</label>
          <button disabled={chatgpt.busy || chatgpt.setupHint !== null} onClick={() => void chatgpt.toggle()}>
            {chatgpt.busy ? "…" : chatgpt.signedIn ? `✓ ${t("signOut")}` : t("signInChatgpt")}</button>
          {chatgpt.signedIn && <span> {t("signedIn")}</span>}
          <ChatgptAccountNotice account={chatgpt} />
        </div>
      )}
      <label>{t("aiModel")}<span className="required">*</span></label>
      <div className="model-combobox">
        <button className="combobox" disabled={work.provider === "openai" && !key} onClick={() => setModelOpen((o) => !o)} data-model-button>
          {work.provider === "openai" && !key ? t("apiKeyRequired") : work.model || t("selectModel")}
        </button>
        {modelOpen && (
          <div className="combobox-list">
            <input autoFocus placeholder={t("selectModel")} value={modelQuery} onChange={(e) => {
              setModelQuery(e.target.value);
              if (!models.some((m) => m.id === e.target.value)) set({ model: e.target.value });
            }} onKeyDown={(e) => {
              if (e.key === "Enter") {
                set({ model: modelQuery });
                setModelOpen(false);
              }
            }} />
            {listed.length === 0 && <div className="empty">{t("pressEnterToUse")} "{work.model}"</div>}
            <div className="tag-group">{t("availableModels")}</div>
            {loadingModels ? <div className="empty">{t("loadingModels")}</div> : listed.map((m) => (
              <button key={m.id} className="preset-entry" onClick={() => {
                set({ model: m.id });
                setModelOpen(false);
              }}>{m.name} <span className="badge">{m.provider}</span></button>
            ))}
          </div>
        )}
      </div>
      {work.provider === "custom" && modelsUnreadable && (
        <div className="warning-note" data-field="models-unreadable">{t("modelsUnreadable", { url: work.url.replace(/\/$/, "") })}</div>
      )}
      {work.provider === "native-ollama" && (
        <div className="ollama-hint">{t("recommended")} {["qwen3.5:9b", "glm-4.7:9b", "qwen3.5:4b"].map((m) => <button key={m} className="chip" onClick={() => set({ model: m })}>{m}</button>)}
          <p>{t("gpuNote")}</p></div>
      )}
      <ValidatedTextarea label={t("customPrompt")} required minLength={10} maxLength={5000} placeholder={t("enterCustomPrompt")} hint={t("customPromptHint")}
        value={work.prompt || FORM_DEFAULT_PROMPT} style={{ minHeight: 100, resize: "none" }} validate={(v) => (v.length < 10 ? { isValid: false, error: t("promptTooShort") } : { isValid: true })}
        onValueChange={(v) => set({ prompt: v })} />
      {work.provider !== "pi" && (
        <div className="max-tokens">
          <label>{t("maxOutputTokens")}</label><small>{t("maxOutputTokensDesc")}</small>
          <input type="number" min={256} max={128000} step={256} value={Number(work.maxTokens) || 4096}
            onChange={(e) => setWork((w) => ({ ...w, maxTokens: Number(e.target.value) || 4096 }))} />
          {TOKEN_CHIPS.map(([label, n, hint]) => (
            <button key={label} title={hint} className={`chip ${(Number(work.maxTokens) || 4096) === n ? "on" : ""}`} onClick={() => setWork((w) => ({ ...w, maxTokens: n }))}>{label}</button>
          ))}
        </div>
      )}
      {work.provider !== "pi" && (
        <div className="connection-test" data-diagnostics={diag}>
          <button className="link" onClick={() => setPanelOpen((o) => !o)}>{t("connectionTest")}
            {diag === "testing" ? " …" : diag === "done" && steps ? ` — ${t(diagnosticsSummary(steps))}` : ""}</button>
          {panelOpen && (
            <div>
              <button onClick={runTest} disabled={diag === "testing"}>{diag === "testing" ? t("testing") : t("runDiagnostics")}</button>
              {steps && STEP_NAMES.map((k, i) => (
                <div key={k} className={`diag-step ${steps[k].status}`} data-step={k}>
                  <span>{steps[k].status === "pass" ? "✓" : steps[k].status === "fail" ? "✗" : steps[k].status === "running" ? "…" : "○"}</span>
                  {i + 1}. {t(`step${k[0].toUpperCase()}${k.slice(1)}`)} <small>{steps[k].message}</small>
                </div>
              ))}
            </div>
          )}
        </div>
      )}
      <div className="dialog-footer">
        <button onClick={onClose} disabled={saving}>{t("cancel")}</button>
        <button className="primary" data-save-preset disabled={saving || !valid} onClick={save}>
          {saving ? "…" : valid ? "✓ " : "⚠ "}{editing ? t("updatePreset") : t("createPreset")}
        </button>
      </div>
    </div>
  );
}

export function AiPresetsSettings() {
  const t = useTranslations("settings.aiPresets");
  const { settings, updateSettings } = useSettings();
  const presets = Array.isArray(settings.aiPresets) ? settings.aiPresets : [];
  const piAvailable = usePiAvailable();
  const [editor, setEditor] = useState<{ preset: AiPreset | null; duplicate: boolean } | null>(null);
  const [confirm, setConfirm] = useState<{ kind: "default" | "remove"; preset: AiPreset } | null>(null);
  const [busy, setBusy] = useState(false);

  if (editor) return <Editor editing={editor.preset} duplicate={editor.duplicate} piAvailable={piAvailable} onClose={() => setEditor(null)} />;

  const run = async () => {
    if (!confirm) return;
    setBusy(true);
    const p = confirm.preset;
    try {
      if (confirm.kind === "default") {
        try {
          await updateSettings({ aiPresets: withDefault(presets, p.id), ...defaultKeys(p) });
          toast({ title: t("defaultPresetUpdated"), description: t("defaultPresetSet") });
        } catch {
          toast({ title: t("errorUpdatingDefault"), description: t("errorUpdatingDefaultDesc"), variant: "destructive" });
        }
      } else {
        const out = deletePreset(presets, p.id);
        if (!out.ok) {
          toast(out.reason === "default" ? { title: t("cannotDeleteDefault"), description: t("setAnotherDefault"), variant: "destructive" }
            : { title: t("presetNotFound"), description: t("presetNotFoundDesc"), variant: "destructive" });
        } else {
          try {
            await updateSettings({ aiPresets: out.presets });
            toast({ title: t("presetDeleted"), description: t("presetRemovedDesc") });
          } catch {
            toast({ title: t("errorDeletingPreset"), description: t("errorDeletingPresetDesc"), variant: "destructive" });
          }
        }
      }
    } finally {
      setBusy(false);
      setConfirm(null);
    }
  };

  return (
    <div className="ai-presets" data-ai-presets={presets.length}>
      <p>{t("description")}</p>
      {presets.length === 0 ? (
        <div className="presets-empty">
          <div className="framed-icon">✦</div>
          <h3>{t("noPresetsYet")}</h3>
          <p>{t("noPresetsText")}</p>
          <button className="primary" onClick={() => setEditor({ preset: null, duplicate: false })}>{t("createFirst")}</button>
        </div>
      ) : (
        <>
          <div className="presets-bar">
            <span className="badge">{t("presetsCount", { count: presets.length })}</span>
            {presets.some((p) => p.defaultPreset) && <span>✓ {t("defaultConfigured")}</span>}
            <button className="primary" onClick={() => setEditor({ preset: null, duplicate: false })}>{t("createPresetButton")}</button>
          </div>
          <div className="preset-cards">
            {presets.map((p) => (
              <div key={p.id} className="preset-card" data-preset-card={p.id} onClick={() => setEditor({ preset: p, duplicate: false })}>
                <div className="preset-card-head">
                  <b title={p.id}>{displayName(p.id)}</b>
                  {p.defaultPreset && <span className="badge">{t("default")}</span>}
                  {!isComplete(p) && <span className="alert" title={t("configurationIncomplete")}>⚠</span>}
                  <span className="card-logo"><img src={PICTURES[providerLogo(p.provider)]} alt="" />{isComplete(p) ? "✓" : ""}</span>
                </div>
                <div>{t("provider")}: {providerLabel(p.provider)}</div>
                <div>{t("model")}: {p.model || t("notSet")}</div>
                <div className="card-buttons" onClick={(e) => e.stopPropagation()}>
                  <button disabled={busy} onClick={() => setEditor({ preset: { ...p, id: `${p.id} copy`, defaultPreset: false }, duplicate: true })}>{t("duplicate")}</button>
                  <button disabled={busy || p.defaultPreset} onClick={() => setConfirm({ kind: "default", preset: p })}>{p.defaultPreset ? t("currentDefault") : t("setAsDefault")}</button>
                  <button disabled={busy || p.defaultPreset} onClick={() => setConfirm({ kind: "remove", preset: p })}>🗑 {t("remove")}</button>
                </div>
              </div>
            ))}
          </div>
        </>
      )}
      {confirm && (
        <div className="dialog-backdrop" onClick={() => setConfirm(null)}>
          <div className="dialog" role="alertdialog" onClick={(e) => e.stopPropagation()}>
            <h3>{confirm.kind === "default" ? t("changeDefaultTitle") : t("areYouSure")}</h3>
            <p>{confirm.kind === "default" ? t("changeDefaultText", { preset: displayName(confirm.preset.id) }) : t("deleteText", { preset: displayName(confirm.preset.id) })}</p>
            <div className="dialog-footer">
              <button onClick={() => setConfirm(null)}>{t("cancel")}</button>
              <button className="primary" disabled={busy} onClick={run}>{busy ? "…" : confirm.kind === "default" ? t("continue") : t("delete")}</button>
            </div>
          </div>
        </div>
      )}
    </div>
  );
}
