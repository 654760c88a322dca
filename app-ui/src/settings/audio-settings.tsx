// The audio group of the recording section: audio switch, the user's name with voice training,
// the transcription engine with its model status and the speaker models' addresses, batching,
// music filter, devices, languages and the custom vocabulary.
import { useEffect, useMemo, useRef, useState } from "react";
import { useTranslations } from "use-intl";
import { useSettings } from "../components/settings-provider";
import { useCaptureMetrics } from "../hooks/use-capture-metrics";
import { commands } from "../lib/commands";
import { engine, engineData } from "../lib/engine";
import {
  baseUrl, DEFAULT_STT_ENDPOINT, deviceLabel, diagnosticsSummary, effectiveEngine, ENGINE_GROUPS, engineLabel, fetchModels, isInputDevice, LANGUAGES, levelWidth,
  modelStatusFromHealth, runDiagnostics, shownModels, STEP_LABELS, toggleEntry, type Fetcher, type ModelStatus, type Step,
} from "./audio-logic";
import { Card, SettingRow, SwitchRow } from "./controls";
import type { AudioDeviceRecord } from "./recording-change";
import { VocabularyEditor } from "./vocabulary-editor";
import { VoiceTraining } from "./voice-training";

type Change = (partial: Record<string, unknown>, restart?: boolean) => Promise<void>;

interface Capability {
  isWeakForLargeModel?: boolean;
  recommendedEngine?: string;
  reason?: string;
}

// fetch with a time limit, for the model list.
export const timedFetch: Fetcher = (url, init = {}) => {
  const { timeoutMs, ...rest } = init;
  if (!timeoutMs) return fetch(url, rest);
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), timeoutMs);
  return fetch(url, { ...rest, signal: ctl.signal }).finally(() => clearTimeout(timer));
};

// Writes 300 ms after the last keystroke.
function useDebouncedWrite(write: (v: string) => void) {
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  return (v: string) => {
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => write(v), 300);
  };
}

export function AudioGroup(p: { change: Change; devices: AudioDeviceRecord[]; errors: Record<string, string> }) {
  const t = useTranslations("settings.recording");
  const { settings } = useSettings();
  const [capability, setCapability] = useState<Capability | null>(null);
  useEffect(() => {
    commands.getHardwareCapability().then((c) => setCapability(c as Capability), () => setCapability(null));
  }, []);

  const audioOn = settings.disableAudio !== true;
  const engine = String(settings.audioTranscriptionEngine ?? "");
  const transcribing = audioOn && engine !== "disabled";
  const batch = settings.transcriptionMode === "batch" || settings.transcriptionMode === "smart";
  const batchSecs = Number(settings.batchMaxDurationSecs ?? 0) || 0;

  return (
    <div className="audio-group" data-group="audio">
      <SwitchRow name="audio-recording" title={t("audioRecording")} description={t("captureAudioFromMicrophoneSystem")}
        checked={audioOn} onChange={(on) => p.change({ disableAudio: !on })} />
      {transcribing && <VoiceTraining change={p.change} />}
      {audioOn && <EngineCard change={p.change} capability={capability} errors={p.errors} />}
      {transcribing && (
        <Card name="batch">
          <div className="setting-row">
            <div className="setting-text">
              <div className="setting-title">{t("batchTranscription")}<span className="setting-tip" title={t("accumulatesLongerAudioChunks30s")}>ⓘ</span></div>
              <div className="setting-description">{t("longerAudioChunksBetterTranscription")}</div>
            </div>
            <div className="setting-control">
              <button type="button" role="switch" aria-checked={batch} data-switch="batch" className={`switch ${batch ? "on" : ""}`}
                onClick={() => p.change({ transcriptionMode: batch ? "realtime" : "batch" })}><span className="switch-thumb" /></button>
            </div>
          </div>
          {batch && (
            <div className="slider-row">
              <span title={t("maximumDurationAudioBatchBefore")}>{t("maxBatchDuration")}: {batchSecs === 0 ? t("auto") : `${Math.floor(batchSecs / 60)}min`}</span>
              <span className="slider-end">{t("auto")}</span>
              <input type="range" min={0} max={1800} step={30} value={batchSecs} data-field="batch-max"
                onChange={(e) => p.change({ batchMaxDurationSecs: Number(e.target.value) })} />
              <span className="slider-end">30min</span>
            </div>
          )}
        </Card>
      )}
      {transcribing && (
        <SwitchRow name="filter-music" title={t("filterMusic")} tooltip={t("detectFilterOutMusicDominant")}
          description={t("removeBackgroundMusicFromTranscriptions")} checked={settings.filterMusic === true}
          onChange={(on) => p.change({ filterMusic: on })} />
      )}
      {audioOn && (
        <SwitchRow name="system-default-audio" title={t("useSystemDefaultAudio")} description={t("autoSwitchWhenYouChange")}
          checked={settings.useSystemDefaultAudio !== false} onChange={(on) => p.change({ useSystemDefaultAudio: on })} />
      )}
      {audioOn && settings.useSystemDefaultAudio === false && <DevicePicker change={p.change} devices={p.devices} />}
      {audioOn && <LanguagePicker change={p.change} />}
      {audioOn && <VocabularyEditor change={p.change} />}
    </div>
  );
}

function useModelStatus(): ModelStatus | null {
  const [status, setStatus] = useState<ModelStatus | null>(null);
  useEffect(() => {
    let gone = false;
    const poll = () => engineData(engine.GET("/health")).then((h) => !gone && setStatus(modelStatusFromHealth(h)), () => undefined);
    void poll();
    const timer = setInterval(poll, 3000);
    return () => {
      gone = true;
      clearInterval(timer);
    };
  }, []);
  return status;
}

// The state of the engine that transcribes, named (not the one chosen when it falls back).
function ModelStatusLine(p: { engine: string }) {
  const t = useTranslations("speechModels");
  const status = useModelStatus();
  if (!status || status.state === "unknown") return null;
  return (
    <div className={`model-status ${status.state}`} data-model-status={status.state}>
      <b className="model-engine">{p.engine}: </b>
      {status.state === "ready" && t("ready")}
      {status.state === "loading" && t("loading")}
      {status.state === "downloading" && (
        <>
          {t("downloading", { detail: status.detail })}
          {status.percent !== null && <span className="progress"><span style={{ width: `${status.percent}%` }} /></span>}
        </>
      )}
      {status.state === "failed" && t("failed", { reason: status.detail })}
      {status.missing && <div className="model-missing" data-field="models-missing">{t("speakerModelsMissing", { detail: status.missing })}</div>}
    </div>
  );
}

// The two speaker models' addresses (a URL or a local file); empty means the built-in default.
function SpeakerModelAddresses(p: { change: Change }) {
  const t = useTranslations("speechModels");
  const { settings } = useSettings();
  const [open, setOpen] = useState(false);
  const fields = [["segmentationModelUrl", t("segmentationAddress")], ["embeddingModelUrl", t("embeddingAddress")]] as const;
  return (
    <div className="speaker-models">
      <button className="link-button" data-action="speaker-models" onClick={() => setOpen((o) => !o)}>{t("speakerModels")}</button>
      {open && fields.map(([key, label]) => (
        <AddressField key={key} name={key} label={label} value={typeof settings[key] === "string" ? (settings[key] as string) : ""}
          placeholder={t("defaultAddress")} onCommit={(v) => p.change({ [key]: v.trim() === "" ? undefined : v.trim() })} />
      ))}
    </div>
  );
}

// An address is written when the field is left or Enter is pressed, and only when it is a web
// address, a file:// address or an absolute path: anything else would never load.
function AddressField(p: { name: string; label: string; value: string; placeholder: string; onCommit(v: string): void }) {
  const t = useTranslations("speechModels");
  const [text, setText] = useState(p.value);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => setText(p.value), [p.value]);
  const commit = () => {
    const v = text.trim();
    if (v !== "" && !/^(https?:\/\/|file:\/\/|\/)/.test(v)) return setError(t("badAddress"));
    setError(null);
    if (v !== p.value) p.onCommit(v);
  };
  return (
    <label className="address-field">
      <span>{p.label}</span>
      <input className="text-input" data-field={p.name} value={text} placeholder={p.placeholder} onChange={(e) => setText(e.target.value)}
        onBlur={commit} onKeyDown={(e) => e.key === "Enter" && commit()} />
      {error && <span className="field-error">{error}</span>}
    </label>
  );
}

function EngineCard(p: { change: Change; capability: Capability | null; errors: Record<string, string> }) {
  const t = useTranslations("settings.recording");
  const { settings } = useSettings();
  const engine = String(settings.audioTranscriptionEngine ?? "");
  const effective = effectiveEngine(engine, settings.user);
  const recommended = p.capability?.recommendedEngine;

  const choose = async (id: string) => {
    if (id === "glimmerbox-cloud" && !settings.user?.token) {
      await commands.openLoginWindow().catch(() => undefined);
      return;
    }
    await p.change({ audioTranscriptionEngine: id });
  };

  return (
    <Card name="engine">
      <div className="setting-title">{t("transcriptionEngine")}<span className="setting-tip" title={t("cloudEnginesSendAudioServer")}>ⓘ</span></div>
      <select className="select" data-field="engine" value={engine} onChange={(e) => void choose(e.target.value)}>
        {!engine && <option value="">{t("selectEngine")}</option>}
        {ENGINE_GROUPS.map((g) => (
          <optgroup key={g.group} label={g.group === "other" ? "other" : t(g.group)}>
            {g.engines.map(([id, label]) => (
              <option key={id} value={id}>{label}{id === "glimmerbox-cloud" && recommended === id ? " ★" : ""}</option>
            ))}
          </optgroup>
        ))}
      </select>
      {p.capability?.isWeakForLargeModel && engine.includes("large") && (
        <div className="warning-note" data-field="weak-hardware">⚠ {p.capability.reason} Consider switching to Glimmerbox Cloud for better performance.</div>
      )}
      {effective.fallback && (
        <div className="warning-note" data-field="engine-fallback">
          {t("cloudNeedsSignIn", { engine: engineLabel(engine), fallback: engineLabel(effective.id) })}
        </div>
      )}
      {engine !== "disabled" && <ModelStatusLine engine={engineLabel(effective.id)} />}
      {engine !== "disabled" && <SpeakerModelAddresses change={p.change} />}
      {engine === "deepgram" && <DeepgramKey change={p.change} />}
      {engine === "openai-compatible" && <OpenAiCompatible change={p.change} />}
    </Card>
  );
}

function SecretField(p: { name: string; placeholder: string; initial: string; onValue(v: string): void }) {
  const [shown, setShown] = useState(false);
  const [text, setText] = useState(p.initial);
  return (
    <span className="secret-field">
      <input className="text-input" type={shown ? "text" : "password"} data-field={p.name} placeholder={p.placeholder} value={text}
        onChange={(e) => {
          setText(e.target.value);
          p.onValue(e.target.value);
        }} />
      <button type="button" className="eye" aria-label="reveal" onClick={() => setShown((s) => !s)}>{shown ? "◡" : "◉"}</button>
    </span>
  );
}

function DeepgramKey(p: { change: Change }) {
  const { settings } = useSettings();
  const initial = typeof settings.deepgramApiKey === "string" ? settings.deepgramApiKey : "";
  const [value, setValue] = useState(initial);
  const write = useDebouncedWrite((v) => void p.change({ deepgramApiKey: v }));
  const error = value.trim() === "" ? "API key is required" : value.trim().length < 10 ? "API key seems too short" : null;
  return (
    <div className="engine-fields">
      <SecretField name="deepgram-key" placeholder="Deepgram API key" initial={initial} onValue={(v) => {
        setValue(v);
        write(v);
      }} />
      {error && <div className="field-error" data-error="deepgram">{error}</div>}
    </div>
  );
}

function OpenAiCompatible(p: { change: Change }) {
  const { settings } = useSettings();
  const endpoint = typeof settings.openaiCompatibleEndpoint === "string" ? settings.openaiCompatibleEndpoint : "";
  const key = typeof settings.openaiCompatibleApiKey === "string" ? settings.openaiCompatibleApiKey : "";
  const model = typeof settings.openaiCompatibleModel === "string" ? settings.openaiCompatibleModel : "";
  const [endpointText, setEndpointText] = useState(endpoint || DEFAULT_STT_ENDPOINT);
  const [models, setModels] = useState<string[]>([]);
  const [fetching, setFetching] = useState(false);
  const [speechOnly, setSpeechOnly] = useState(true);
  const [steps, setSteps] = useState<Step[] | null>(null);
  const [testing, setTesting] = useState(false);
  const [panelOpen, setPanelOpen] = useState(false);
  const abort = useRef<AbortController | null>(null);
  const writeEndpoint = useDebouncedWrite((v) => void p.change({ openaiCompatibleEndpoint: v }));
  const writeKey = useDebouncedWrite((v) => void p.change({ openaiCompatibleApiKey: v }));

  const load = async (base: string, k: string) => {
    setFetching(true);
    setModels(await fetchModels(baseUrl(base), k, timedFetch));
    setFetching(false);
  };
  useEffect(() => {
    void load(endpoint, key);
    // When the engine is chosen and when the stored key changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key]);
  useEffect(() => () => abort.current?.abort(), []);

  const test = async () => {
    abort.current?.abort();
    const ctl = new AbortController();
    abort.current = ctl;
    setPanelOpen(true);
    setTesting(true);
    setSteps(STEP_LABELS.map(() => ({ state: "pending", message: "" })));
    await runDiagnostics({ base: baseUrl(endpoint), key, model, fetcher: timedFetch, signal: ctl.signal, now: () => performance.now(),
      report: setSteps });
    if (!ctl.signal.aborted) setTesting(false);
  };

  const list = shownModels(models, speechOnly);
  const summary = steps && !testing ? diagnosticsSummary(steps) : null;
  return (
    <div className="engine-fields">
      <input className="text-input" data-field="stt-endpoint" placeholder="API Endpoint (e.g., http://127.0.0.1:8080)" value={endpointText}
        onChange={(e) => {
          setEndpointText(e.target.value);
          writeEndpoint(e.target.value);
        }}
        onBlur={() => void load(endpointText, key)} onKeyDown={(e) => e.key === "Enter" && void load(endpointText, key)} />
      <SecretField name="stt-key" placeholder="API Key (optional)" initial={key} onValue={writeKey} />
      <input className="text-input" data-field="stt-model" placeholder={fetching ? "Loading models..." : "Model name (e.g., whisper-large-v3-turbo)"}
        value={model} onChange={(e) => void p.change({ openaiCompatibleModel: e.target.value })} />
      {list.length > 0 ? (
        <div className="model-chips" data-field="models">
          <span>Available models ({list.length})</span>
          <button className="link-button" onClick={() => setSpeechOnly((s) => !s)}>{speechOnly ? "show all" : "filter STT only"}</button>
          {list.map((m) => (
            <button key={m} className={`chip ${m === model ? "selected" : ""}`} data-model={m}
              onClick={() => void p.change({ openaiCompatibleModel: m })}>{m}</button>
          ))}
        </div>
      ) : !fetching && <div className="setting-note">No models listed by the API — type the model name manually.</div>}
      <div className="diagnostics" data-field="diagnostics">
        <button className="diagnostics-header" onClick={() => setPanelOpen((o) => !o)}>
          Connection Test {testing ? <span className="spinner" /> : summary && <span data-field="diagnostics-summary">— {summary}</span>}
        </button>
        {panelOpen && (
          <div className="diagnostics-body">
            <button className="small-button" disabled={testing} data-action="run-diagnostics" onClick={test}>{testing ? "Testing..." : "Run diagnostics"}</button>
            {(steps ?? STEP_LABELS.map(() => ({ state: "pending" as const, message: "" }))).map((s, i) => (
              <div key={i} className={`diag-step ${s.state}`} data-step={i + 1} data-state={s.state}>
                {i + 1}. {STEP_LABELS[i]} <span className="diag-icon">{{ pass: "✓", fail: "✗", running: "…", pending: "○", skip: "–" }[s.state]}</span>
                <span className="diag-message">{s.message}</span>
              </div>
            ))}
          </div>
        )}
      </div>
    </div>
  );
}

function DevicePicker(p: { change: Change; devices: AudioDeviceRecord[] }) {
  const t = useTranslations("settings.recording");
  const { settings } = useSettings();
  const metrics = useCaptureMetrics();
  const selected = Array.isArray(settings.audioDevices) ? (settings.audioDevices as string[]) : [];
  const groups = [[t("microphonesWhatYouSay"), p.devices.filter((d) => isInputDevice(d.name))],
    [t("systemAudioWhatYouHear"), p.devices.filter((d) => !isInputDevice(d.name))]] as const;
  return (
    <Card name="devices">
      {groups.map(([title, list]) => list.length > 0 && (
        <div key={title} className="device-group">
          <div className="setting-title">{title}</div>
          <div className="device-grid">
            {list.map((d) => {
              const on = selected.includes(d.name);
              const level = metrics.deviceLevels[d.name] ?? metrics.speechRatio;
              const icon = /bluetooth|airpods|headphone/i.test(d.name) ? "🎧" : isInputDevice(d.name) ? "🎙" : "🔈";
              return (
                <button key={d.name} className={`device-tile ${on ? "selected" : ""}`} data-device={d.name} aria-pressed={on}
                  onClick={() => p.change({ audioDevices: toggleEntry(selected, d.name) })}>
                  <span>{icon}</span> <span className="device-name">{deviceLabel(d.name)}</span>
                  {d.isDefault && <span className="badge">{t("default")}</span>}
                  {on && <span className="check">✓</span>}
                  {on && <span className="level"><span style={{ width: `${levelWidth(level)}%` }} /></span>}
                </button>
              );
            })}
          </div>
        </div>
      ))}
    </Card>
  );
}

function LanguagePicker(p: { change: Change }) {
  const t = useTranslations("settings.recording");
  const { settings } = useSettings();
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState("");
  const chosen = Array.isArray(settings.languages) ? (settings.languages as string[]) : [];
  const matches = useMemo(() => LANGUAGES.filter((l) => l.includes(query.trim().toLowerCase())), [query]);
  return (
    <SettingRow name="languages" title={t("languages")}
      description={chosen.length === 0 ? t("automaticallyDetectsSpokenLanguage") : t("restrictsTranscriptionSelected")}>
      <div className="popover-anchor">
        <button className="small-button" data-action="languages" onClick={() => setOpen((o) => !o)}>
          {chosen.length === 0 ? t("autoDetect") : `${chosen.length} ${t("selected")}`}
        </button>
        {open && (
          <div className="popover-list">
            <input className="text-input" placeholder={t("searchLanguages")} value={query} autoFocus onChange={(e) => setQuery(e.target.value)} />
            {matches.length === 0 && <div className="setting-note">{t("noLanguagesFound")}</div>}
            {matches.map((l) => (
              <button key={l} className="list-entry" data-language={l} onClick={() => p.change({ languages: toggleEntry(chosen, l) })}>
                {chosen.includes(l) ? "✓ " : ""}{l[0].toUpperCase() + l.slice(1)}
              </button>
            ))}
          </div>
        )}
      </div>
    </SettingRow>
  );
}

