// The compact preset drop-down of the chat composer and the pipe details: choose a preset (free
// form: the choice becomes the default; controlled form: the host is told), manage presets
// from the list, and cycle the default with Ctrl+/ (Cmd+/).
import { useEffect, useMemo, useState } from "react";
import { useTranslations } from "use-intl";
import { useSettings } from "../components/settings-provider";
import { ChatgptAccountNotice, useChatgptAccount } from "../lib/chatgpt-sign-in";
import { commands, type CommandResult } from "../lib/commands";
import type { AiPreset } from "../lib/settings-store";
import { toast } from "../lib/toast";
import { PresetNeedsAgentNote } from "./coding-agent-card";
import {
  CHATGPT_MODELS, checkFormName, chosenPreset, cycleDefault, deletePreset, displayName, formCopy, OLLAMA_V1, OPENAI_API,
  saveFromSelector, withDefault,
} from "./ai-presets";

export const FORM_DEFAULT_PROMPT = [
  "Rules:",
  "- You can analyze/view/show/access videos to the user by putting .mp4 files in a code block (we'll render it) like this: `/users/video.mp4`, use the exact, absolute, file path from file_path property",
  "- Do not try to embed video in links (e.g. [](.mp4) or https://.mp4) instead put the file_path in a code block using backticks",
  "- Do not put video in multiline code block it will not render the video (e.g. ```bash\\n.mp4``` IS WRONG) instead using inline code block with single backtick",
  "- Always answer my question/intent, do not make up things",
].map((l) => `${l}\n`).join("");

export function usePiAvailable(): boolean {
  const [available, setAvailable] = useState(false);
  useEffect(() => {
    let gone = false;
    const check = () => (commands.piCheck() as Promise<CommandResult<{ available?: boolean }>>)
      .then((r) => !gone && r.status === "ok" && r.data?.available && setAvailable(true)).catch(() => undefined);
    check();
    const timer = setInterval(check, 5000);
    return () => {
      gone = true;
      clearInterval(timer);
    };
  }, []);
  return available;
}

async function formModels(p: AiPreset): Promise<string[]> {
  try {
    if (p.provider === "openai") return p.apiKey ? ["gpt-4", "gpt-3.5-turbo"] : [];
    if (p.provider === "native-ollama") {
      const r = await fetch(`${OLLAMA_V1}/models`);
      return r.ok ? ((await r.json()).data ?? []).map((m: { id: string }) => m.id) : [];
    }
    if (p.provider === "custom" && p.url && p.apiKey) {
      const r = await fetch(`${p.url}/models`, { headers: { Authorization: `Bearer ${p.apiKey}`, "Content-Type": "application/json" } });
      return r.ok ? ((await r.json()).data ?? []).map((m: { id: string }) => m.id) : [];
    }
    if (p.provider === "openai-chatgpt") {
      const token = await commands.chatgptOauthGetToken();
      if (token.status === "ok") {
        const r = await fetch(`${OPENAI_API}/models`, { headers: { Authorization: `Bearer ${token.data}` } });
        const ids = r.ok ? ((await r.json()).data ?? []).map((m: { id: string }) => m.id) : [];
        if (ids.length) return ids;
      }
      return CHATGPT_MODELS;
    }
  } catch {
    return [];
  }
  return [];
}

// The preset form opened on a copy of a recommended preset: the provider's own address, never
// the default.
// The key that cycles the default preset (Ctrl or Cmd with `key`). A view may show several
// selectors (a pipe's primary and fallback), each listening: the first to see the press takes
// it (marks it handled), so one press moves the default once.
export function presetCycleKey(key: string, act: () => void): (e: Pick<KeyboardEvent, "ctrlKey" | "metaKey" | "key" | "defaultPrevented"
  | "preventDefault">) => void {
  return (e) => {
    if (e.defaultPrevented || !(e.ctrlKey || e.metaKey) || e.key !== key) return;
    e.preventDefault();
    act();
  };
}

export function recommendedCopy(x: AiPreset): AiPreset {
  const url = x.provider === "openai" ? OPENAI_API : x.provider === "native-ollama" ? "http://localhost:11434/v1" : "";
  return { ...x, id: `${x.id}-copy`, url, defaultPreset: false };
}

function PresetForm({ opened, presets, piAvailable, hasToken, onSave, onClose }: {
  opened: AiPreset | null; presets: AiPreset[]; piAvailable: boolean; hasToken: boolean;
  onSave(form: AiPreset): Promise<void>; onClose(): void;
}) {
  const [form, setForm] = useState<AiPreset>(() => opened ? formCopy(opened) : ({
    id: "", provider: "openai", url: OPENAI_API, model: "", maxContextChars: 512000, defaultPreset: false, prompt: FORM_DEFAULT_PROMPT,
  }));
  const [nameError, setNameError] = useState<string | null>(null);
  const [models, setModels] = useState<string[]>([]);
  const [loadingModels, setLoadingModels] = useState(false);
  const [advanced, setAdvanced] = useState(false);
  const [busy, setBusy] = useState(false);
  const chatgpt = useChatgptAccount(form.provider === "openai-chatgpt");
  useEffect(() => {
    setModels([]);
    setLoadingModels(true);
    let gone = false;
    formModels(form).then((m) => {
      if (gone) return;
      setModels(m);
      setLoadingModels(false);
    });
    return () => void (gone = true);
  }, [form.provider, form.apiKey, form.url, chatgpt.signedIn]); // eslint-disable-line react-hooks/exhaustive-deps
  const readOnlyName = Boolean(opened && !opened.id.endsWith("-copy"));
  const set = (patch: Partial<AiPreset>) => setForm((f) => ({ ...f, ...patch }));
  const providers: [string, Partial<AiPreset>][] = [
    ["openai", { provider: "openai" }], ["ollama", { provider: "native-ollama", url: OLLAMA_V1 }], ["custom", { provider: "custom", url: OLLAMA_V1 }],
    ["chatgpt", { provider: "openai-chatgpt", url: OPENAI_API, model: "gpt-4o" }],
    ...(piAvailable ? [["pi", { provider: "pi", url: "", model: "MiniMax-M2.1" }] as [string, Partial<AiPreset>]] : []),
  ];
  const submit = async () => {
    const err = checkFormName(form.id, presets, opened?.id ?? null);
    setNameError(err);
    if (err) return;
    setBusy(true);
    try {
      await onSave({ ...form, id: form.id.trim() });
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="dialog-backdrop" onClick={onClose}>
      <div className="dialog preset-form" role="dialog" aria-label={opened?.id ? "Edit Preset" : "Create New Preset"} onClick={(e) => e.stopPropagation()}>
        <h3>{opened?.id ? "edit ai provider" : "ai provider"}</h3>
        <p className="sr-only">{opened?.id ? "Modify your AI preset settings here. Click save when you're done." : "Configure your AI preset settings here. Click continue when you're done."}</p>
        <label>name {nameError && <span className="error-text">{nameError}</span>}</label>
        <input className={nameError ? "invalid" : ""} placeholder="enter preset name" value={form.id} readOnly={readOnlyName}
          onChange={(e) => {
            set({ id: e.target.value });
            setNameError(checkFormName(e.target.value, presets, opened?.id ?? null));
          }} />
        <div className="provider-row">
          {providers.map(([label, patch]) => (
            <button key={label} className={form.provider === patch.provider ? "filled" : ""} disabled={label === "pi" && !hasToken}
              onClick={() => set(patch)}>{label}</button>
          ))}
        </div>
        {(form.provider === "native-ollama" || form.provider === "custom") && (
          <><label>base url</label>
            <input value={form.url} placeholder={form.provider === "custom" ? "https://api.example.com/v1" : "http://localhost:11434"} onChange={(e) => set({ url: e.target.value })} /></>
        )}
        {(form.provider === "openai" || form.provider === "custom") && (
          <><label>api key</label>
            <input type="password" value={String(form.apiKey ?? "")} placeholder={form.provider === "openai" ? "sk-..." : "your-api-key"} onChange={(e) => set({ apiKey: e.target.value })} /></>
        )}
        {form.provider === "openai-chatgpt" && (
          <><label>chatgpt account</label>
            <button data-action="chatgpt-account" disabled={chatgpt.busy || chatgpt.setupHint !== null} onClick={() => void chatgpt.toggle()}>
              {chatgpt.busy ? "…" : chatgpt.signedIn ? "signed in — sign out" : "sign in with chatgpt"}</button>
            <ChatgptAccountNotice account={chatgpt} /></>
        )}
        <label>model</label>
        {form.provider === "openai" ? (
          <select data-field="openai-model" value={form.model} onChange={(e) => set({ model: e.target.value })}>
            <option value="">{loadingModels ? "loading models..." : "select model"}</option>
            {models.length === 0 && <option disabled value="-">{loadingModels ? "loading..." : "no models found"}</option>}
            {models.map((m) => <option key={m} value={m}>{m}</option>)}
          </select>
        ) : form.provider === "pi" ? (
          <select value={form.model} onChange={(e) => set({ model: e.target.value })}>
            <option value="">select model</option>
            <option value="MiniMax-M2.1">MiniMax-M2.1 (fast)</option>
            <option value="MiniMax-M2.7">MiniMax-M2.7 (balanced)</option>
            <option value="MiniMax-M2.7-pro">MiniMax-M2.7 (powerful)</option>
          </select>
        ) : (
          <><input list="preset-form-models" value={form.model} placeholder={form.provider === "native-ollama" ? "e.g. qwen3.5:9b" : "type or select model"}
            onChange={(e) => set({ model: e.target.value })} />
          <datalist id="preset-form-models">{models.map((m) => <option key={m} value={m} />)}</datalist></>
        )}
        {form.provider === "native-ollama" && !loadingModels && models.length === 0 && (
          <small data-hint="ollama-missing">ollama not detected — type model name manually</small>
        )}
        {form.provider === "native-ollama" && <small>recommended: qwen3.5:9b, glm-4.7:9b, qwen3.5:4b (tool calling). GPU required.</small>}
        <button className="link" onClick={() => setAdvanced((a) => !a)}>{advanced ? "▾" : "▸"} advanced</button>
        {advanced && (
          <><label>max output tokens</label>
            <input type="number" min={256} max={128000} step={256} value={Number(form.maxTokens) || 4096}
              onChange={(e) => set({ maxTokens: Number(e.target.value) || 4096 })} />
            <label>prompt</label>
            <textarea placeholder="enter your custom prompt here" value={form.prompt || FORM_DEFAULT_PROMPT} onChange={(e) => set({ prompt: e.target.value })} /></>
        )}
        <PresetNeedsAgentNote />
        <button className="primary" disabled={busy || !form.id.trim() || !form.model} onClick={submit}>
          {busy ? "…" : opened ? "save changes" : "continue"}
        </button>
      </div>
    </div>
  );
}

export function AiPresetSelector(p: {
  onPresetChange?(preset: AiPreset | null): void;
  controlledId?: string | null;
  onControlledSelect?(id: string | null): void;
  allowNone?: boolean;
  noneLabel?: string;
  compact?: boolean;
  showLoginCta?: boolean;
  shortcutKey?: string;
  // Presets the host suggests, shown in a group of their own; each can be copied into the user's list.
  recommended?: AiPreset[];
}) {
  const t = useTranslations("rewind.aiPresets");
  const { settings, updateSettings } = useSettings();
  const presets = useMemo(() => (Array.isArray(settings.aiPresets) ? settings.aiPresets : []), [settings.aiPresets]);
  const controlled = Boolean(p.onControlledSelect);
  const chosenId = controlled ? p.controlledId ?? null : chosenPreset(presets)?.id ?? null;
  const chosen = presets.find((x) => x.id === chosenId) ?? null;
  const hasToken = Boolean(settings.user?.token);
  const loginNeeded = chosen?.provider === "pi" && !hasToken;
  const piAvailable = usePiAvailable();
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState("");
  const [form, setForm] = useState<{ opened: AiPreset | null } | null>(null);
  const noneLabel = p.noneLabel ?? "none (use pipe defaults)";

  useEffect(() => {
    p.onPresetChange?.(chosen);
    // Only a change of the chosen preset is reported.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [chosenId, chosen?.model, chosen?.provider]);

  const key = p.shortcutKey ?? "/";
  useEffect(() => {
    const onKey = presetCycleKey(key, () => {
      const next = cycleDefault(presets, chosenId);
      if (!next) return;
      const now = next.find((x) => x.defaultPreset)!;
      updateSettings({ aiPresets: next }).then(() =>
        toast({ title: `${t("select")} — ${t("selected")}`, description: `${now.id} (${now.model})` }));
    });
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [presets, chosenId, key, updateSettings, t]);

  const choose = async (x: AiPreset) => {
    setOpen(false);
    if (controlled) return p.onControlledSelect!(x.id);
    if (x.id === chosenId) return;
    await updateSettings({ aiPresets: withDefault(presets, x.id) });
    toast({ title: t("presetSelected"), description: `${x.id} is now active` });
  };
  const makeDefault = async (x: AiPreset) => {
    await updateSettings({ aiPresets: withDefault(presets, x.id) });
    toast({ title: t("defaultUpdated"), description: `${x.id} is now the default preset` });
  };
  const remove = async (x: AiPreset) => {
    const out = deletePreset(presets, x.id);
    if (!out.ok) {
      if (out.reason === "default") toast({ title: t("cannotDeleteDefault"), description: "Please set another preset as default first", variant: "destructive" });
      return;
    }
    await updateSettings({ aiPresets: out.presets });
    toast({ title: t("presetRemoved"), description: `${x.id} has been removed` });
  };
  const save = async (opened: AiPreset | null, f: AiPreset) => {
    if (!f.id) return void toast({ title: t("enterName"), description: t("nameRequired"), variant: "destructive" });
    const out = saveFromSelector(presets, opened, f);
    if (!out.ok) return void toast({ title: t("nameExists"), description: "Please choose a different name", variant: "destructive" });
    await updateSettings({ aiPresets: out.presets });
    toast(out.kind === "copied" ? { title: t("presetCopied"), description: "New preset has been created from copy" }
      : out.kind === "updated" ? { title: t("presetUpdated"), description: "Your changes have been saved" }
        : { title: t("presetCreated"), description: "New preset has been added" });
    setForm(null);
  };
  const q = query.toLowerCase();
  const listed = presets.filter((x) => !q || x.id.toLowerCase().includes(q) || x.model.toLowerCase().includes(q) || x.provider.includes(q));

  return (
    <div className={`preset-selector ${p.compact ? "compact" : ""}`} data-preset-selector={chosenId ?? ""}>
      {!controlled && loginNeeded && (
        <div className="login-notice">⚠ {t("loginRequired")}
          {(p.showLoginCta ?? true) && <button onClick={() => commands.showWindow({ Home: { page: "account" } })}>{t("login")}</button>}
        </div>
      )}
      <button className={`preset-trigger ${loginNeeded ? "amber" : ""}`} onClick={() => setOpen((o) => !o)}
        title={loginNeeded ? "Login required to use this preset" : "Press ⌘/ to cycle presets"}>
        {chosen ? <>{loginNeeded && "⚠ "}<span className="preset-name">{displayName(chosen.id)}</span>
          <span className="chip">{chosen.provider}<span className="chip-model"> {chosen.model}</span></span></>
          : <span>{controlled && p.allowNone ? noneLabel : "select ai preset..."}</span>}
        <span className="chevron">⌄</span>
      </button>
      {open && (
        <div className="preset-list">
          <input autoFocus placeholder="search presets..." value={query} onChange={(e) => setQuery(e.target.value)} />
          {listed.length === 0 && <div className="empty">no presets found.</div>}
          {controlled && p.allowNone && (
            <button className="preset-entry" onClick={() => { p.onControlledSelect!(null); setOpen(false); }}>{chosenId === null ? "✓ " : ""}{noneLabel}</button>
          )}
          {(p.recommended?.length ?? 0) > 0 && (
            <div className="preset-group" data-group="recommended">
              <div className="section-label">Recommended Presets</div>
              {p.recommended!.map((x) => (
                <div key={x.id} className="preset-entry" data-recommended={x.id}>
                  <span className="check">{x.id === chosenId ? "✓" : ""}</span>
                  <span className="preset-name" title={x.id}>{x.id}</span>
                  <span className="badge">recommended</span>
                  <span className="chip">{x.provider}</span><span className="model">{x.model}</span>
                  <span className="entry-actions">
                    <button title="copy" onClick={() => { setOpen(false); setForm({ opened: recommendedCopy(x) }); }}>⧉</button>
                  </span>
                </div>
              ))}
            </div>
          )}
          {listed.map((x) => (
            <div key={x.id} className="preset-entry" data-preset={x.id} onClick={() => choose(x)}>
              <span className="check">{x.id === chosenId ? "✓" : ""}</span>
              <span className="preset-name" title={x.id}>{displayName(x.id)}</span>
              {x.defaultPreset && <span className="badge">default</span>}
              <span className="chip">{x.provider}</span><span className="model">{x.model}</span>
              <span className="entry-actions" onClick={(e) => e.stopPropagation()}>
                <button title="edit" onClick={() => { setOpen(false); setForm({ opened: x }); }}>✎</button>
                <button title="duplicate" onClick={() => { setOpen(false); setForm({ opened: { ...x, id: `${x.id}-copy`, defaultPreset: false } }); }}>⧉</button>
                {!x.defaultPreset && <button title="make default" onClick={() => makeDefault(x)}>★</button>}
                {!x.defaultPreset && <button title="remove" onClick={() => remove(x)}>🗑</button>}
              </span>
            </div>
          ))}
          <button className="preset-entry create" onClick={() => { setOpen(false); setForm({ opened: null }); }}>create new preset</button>
        </div>
      )}
      {form && <PresetForm opened={form.opened} presets={presets} piAvailable={piAvailable} hasToken={hasToken}
        onSave={(f) => save(form.opened, f)} onClose={() => setForm(null)} />}
    </div>
  );
}
