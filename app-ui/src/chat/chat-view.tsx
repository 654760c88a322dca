// The chat view: the whole chat window (no className) or the home window's chat section
// ("embedded", a className given). It owns one ChatSession and joins it to the shell's events,
// the history files, the prefill hand-off, the composer and the empty state.
import { useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from "react";
import { useTranslations } from "use-intl";
import { useSettings } from "../components/settings-provider";
import { usePlatform } from "../hooks/use-platform";
import { capture } from "../lib/analytics";
import { invoke, listen } from "../lib/bridge";
import { openLink } from "../lib/open-external";
import type { PrefillPayload } from "../lib/chat-prefill";
import { useChatPrefillReceiver } from "../lib/chat-prefill-receiver";
import { commands, type CommandResult } from "../lib/commands";
import { engine, engineData, engineUrl } from "../lib/engine";
import type { AiPreset, SettingsRecord } from "../lib/settings-store";
import { toast } from "../lib/toast";
import { AgentNotice } from "../components/agent-notice";
import { HomeButton } from "../components/home-button";
import { readAgentCheck } from "../lib/coding-agent";
import { EmptyState, HistoryPanel, ScheduleDialog, SummaryBuilder } from "./chat-panels";
import { Composer, reduceImage } from "./composer";
import {
  chatMarkdown, ConversationSaver, exportFileName, holdsPipeRun, listConversations, migrateStoredConversations, readConversation,
  type ChatFiles, type ChatHistorySettings, type Conversation,
} from "./history";
import { ImageViewer, MessageList } from "./message-list";
import { aliasModel } from "./protocol";
import { pipeLists } from "../lib/pipes";
import { savedTemplate, schedulePipePrompt, suggestionTexts, type SavedTemplate, type SummaryTemplate } from "./prompts";
import { ChatSession, type SessionDeps } from "./session";
import { formatShortcut } from "./shortcut-hint";
import { copyAndSay, copyText } from "../lib/clipboard";
import { SignInButton } from "../components/sign-in-button";

const files: ChatFiles = {
  list: () => invoke<unknown[]>("chat_history_list"),
  read: (id) => invoke("chat_history_read", { id }),
  write: (id, conversation) => invoke<void>("chat_history_write", { id, conversation }),
  remove: (id) => invoke<void>("chat_history_delete", { id }),
};

const r = <T,>(p: Promise<unknown>) => p as Promise<CommandResult<T>>;

function sessionDeps(settingsRef: { current: SettingsRecord }): SessionDeps {
  return {
    piInfo: (s) => r(commands.piInfo(s)),
    piStart: (...a) => r(commands.piStart(...a)),
    piPrompt: (...a) => r(commands.piPrompt(...a)),
    piAbort: (s) => r(commands.piAbort(s)),
    piStop: (s) => r(commands.piStop(s)),
    piNewSession: (s) => r(commands.piNewSession(s)),
    piUpdateConfig: (...a) => r(commands.piUpdateConfig(...a)),
    agentCheck: async () => {
      const answer = await commands.piCheck();
      return answer.status === "ok" ? readAgentCheck(answer.data) : null;
    },
    projectDir: async () => `${await invoke<string>("get_data_dir")}/pi-chat`,
    account: () => {
      const s = settingsRef.current;
      return { apiKey: s.user?.api_key ?? null, token: s.user?.token ?? null, deviceId: s.deviceId || null };
    },
    fetchFrame: async (id) => {
      const res = await fetch(engineUrl(`/frames/${id}`));
      if (!res.ok) throw new Error(`HTTP ${res.status}`);
      const bytes = new Uint8Array(await res.arrayBuffer());
      let bin = "";
      for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
      return { mimeType: res.headers.get("content-type") || "image/png", data: btoa(bin) };
    },
    pipeExecutions: async (name) => {
      const body = await engineData(engine.GET("/pipes/{id}/executions", { params: { path: { id: name }, query: { limit: 20 } } }));
      return body.data ?? [];
    },
    toast,
    openLink: (url) => void openLink(url),
    capture,
    now: Date.now,
    requestFrame: frameOrSoon,
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
    log: (...a) => console.log(...a),
  };
}

// The next animation frame; a hidden window gets none, so a timer stands in after a while and
// an answer streamed there still reaches the conversation.
const HIDDEN_FRAME_MS = 250;
function frameOrSoon(fn: () => void) {
  let done = false;
  const run = () => {
    if (done) return;
    done = true;
    cancelAnimationFrame(frame);
    clearTimeout(timer);
    fn();
  };
  const frame = requestAnimationFrame(run);
  const timer = setTimeout(run, HIDDEN_FRAME_MS);
}

// The chat's readiness: a preset with a model, a sign-in where the preset needs one, an agent
// that is not starting. Answers the message shown when not ready.
export function readiness(presets: AiPreset[], preset: AiPreset | null, token: string | null, starting: boolean):
  { ready: boolean; reason: "presets" | "none" | "model" | "login" | "starting" | null } {
  if (presets.length === 0) return { ready: false, reason: "presets" };
  if (!preset) return { ready: false, reason: "none" };
  if (!aliasModel(preset.model).trim()) return { ready: false, reason: "model" };
  if ((preset.provider === "pi" || preset.provider === "glimmerbox-cloud") && !token) return { ready: false, reason: "login" };
  if (starting) return { ready: false, reason: "starting" };
  return { ready: true, reason: null };
}

export function ChatView({ className }: { className?: string }) {
  const embedded = className !== undefined;
  const t = useTranslations("chat");
  const ts = useTranslations("chat.standalone");
  const tcards = useTranslations("chat.summaryCards");
  const { settings, updateSettings, reloadStore } = useSettings();
  const settingsRef = useRef(settings);
  settingsRef.current = settings;
  const session = useMemo(() => new ChatSession(sessionDeps(settingsRef)), []);
  const snap = useSyncExternalStore(session.subscribe, session.snapshot);
  const platform = usePlatform();
  const presets = useMemo(() => (Array.isArray(settings.aiPresets) ? settings.aiPresets : []), [settings.aiPresets]);
  const [preset, setPreset] = useState<AiPreset | null>(null);
  const [input, setInput] = useState("");
  const [images, setImages] = useState<string[]>([]);
  const [context, setContext] = useState<{ text: string; source: string } | null>(null);
  const [frameId, setFrameId] = useState<string | null>(null);
  const [conversationId, setConversationId] = useState<string | null>(null);
  const [history, setHistory] = useState<Conversation[]>([]);
  const [historyOpen, setHistoryOpen] = useState(false);
  const [viewer, setViewer] = useState<{ images: string[]; index: number } | null>(null);
  const [schedule, setSchedule] = useState<{ prompt: string; response: string } | null>(null);
  const [builder, setBuilder] = useState(false);
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  const [templates, setTemplates] = useState<SummaryTemplate[] | null>(null);
  const [suggestions, setSuggestions] = useState<string[]>([]);
  const [refreshing, setRefreshing] = useState(false);
  const [followUps, setFollowUps] = useState<string[]>([]);
  const [dragging, setDragging] = useState(false);
  const followUpAbort = useRef<AbortController | null>(null);
  const inputRef = useRef<HTMLTextAreaElement | null>(null);
  const popupOpen = useRef(false);
  const saver = useMemo(() => new ConversationSaver(files), []);

  // The selected preset follows the settings (default, else first) unless a pipe is watched;
  // a selected preset with the same provider and model is kept.
  useEffect(() => {
    if (snap.watching) return;
    const next = presets.find((p) => p.defaultPreset) ?? presets[0] ?? null;
    setPreset((cur) => (cur && next && cur.provider === next.provider && cur.model === next.model && cur.id === next.id ? cur : next));
  }, [presets, snap.watching]);
  useEffect(() => session.setPreset(preset), [session, preset, settings.user?.api_key]);

  // Follow-up questions come from an on-device model the engine serves on systems that have
  // one; this engine has none (no route answers them), so none are asked for.
  useEffect(() => {
    session.deps.onSendStarted = () => {
      followUpAbort.current?.abort();
      setFollowUps([]);
    };
  }, [session]);

  // ---- Lifetime: polling, listeners, history, watched pipe left in session storage.
  useEffect(() => {
    session.startPolling();
    const offs = [
      listen<{ sessionId?: string; event?: Record<string, unknown> }>("pi_event", (e) => session.handlePiEvent(e.payload)),
      listen<{ pipeName?: string; executionId?: unknown; event?: Record<string, unknown> }>("pipe_event", (e) => session.handlePipeEvent(e.payload)),
      listen<{ sessionId?: string; pid?: number }>("pi_terminated", (e) => void session.handleTerminated(e.payload)),
      listen<string>("pi_log", (e) => session.handleLog(String(e.payload ?? ""))),
      listen<{ pipeName: string; executionId: string | number; presetId?: string }>("watch_pipe", (e) =>
        session.watch(e.payload.pipeName, e.payload.executionId, e.payload.presetId, settingsRef.current.aiPresets ?? [])),
      listen<{ conversationId?: string }>("chat-load-conversation", (e) => {
        const id = e.payload?.conversationId;
        if (id) void openConversation(id);
      }),
    ];
    try {
      const stored = sessionStorage.getItem("watchPipe");
      if (stored) {
        sessionStorage.removeItem("watchPipe");
        const w = JSON.parse(stored);
        if (w?.pipeName) session.watch(w.pipeName, w.executionId, w.presetId, settingsRef.current.aiPresets ?? []);
      }
    } catch {
      // A broken entry is ignored.
    }
    const focus = setTimeout(() => inputRef.current?.focus(), 100);
    return () => {
      clearTimeout(focus);
      offs.forEach((p) => p.then((off) => off()));
      session.dispose();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [session]);

  const refreshHistory = useCallback(async () => setHistory(await listConversations(files)), []);
  const chatHistory = (settings.chatHistory ?? {}) as ChatHistorySettings;
  const migrated = useRef(false);
  useEffect(() => {
    if (migrated.current) return;
    migrated.current = true;
    (async () => {
      try {
        const next = await migrateStoredConversations(files, settingsRef.current.chatHistory as ChatHistorySettings);
        if (next) {
          await updateSettings({ chatHistory: next });
          console.log("[chat-storage] migration complete");
        }
      } catch (e) {
        console.error("[chat-storage] migration failed:", e);
      }
      await refreshHistory();
    })();
  }, [updateSettings, refreshHistory]);

  // ---- Saving: each time an answer ends.
  const wasLoading = useRef(false);
  useEffect(() => {
    const ended = wasLoading.current && !snap.loading;
    wasLoading.current = snap.loading;
    if (!ended || snap.messages.length === 0 || holdsPipeRun(snap.messages)) return;
    if (chatHistory.historyEnabled === false) return;
    const creating = saver.current === null;
    const saved = saver.save(snap.messages, Date.now());
    if (creating) setConversationId(saver.current);
    saved.then(async (id) => {
      await refreshHistory();
      updateSettings({ chatHistory: { ...(settingsRef.current.chatHistory as object), activeConversationId: id, historyEnabled: true, conversations: [] } })
        .catch((e) => console.error("[chat] failed to update activeConversationId:", e));
    }).catch((e) => console.error("[chat] failed to save conversation:", e));
  }, [snap.loading, snap.messages, chatHistory.historyEnabled, refreshHistory, updateSettings, saver]);

  const openConversation = async (id: string, listed?: Conversation) => {
    session.abortPending();
    const c = readConversation(await files.read(id).catch(() => null)) ?? listed ?? history.find((h) => h.id === id);
    if (!c) return;
    session.replaceMessages(c.messages, false);
    saver.follow(c.id);
    setConversationId(c.id);
    setHistoryOpen(false);
    if (settingsRef.current.chatHistory) {
      updateSettings({ chatHistory: { ...(settingsRef.current.chatHistory as object), activeConversationId: c.id } })
        .catch((e) => console.error("[chat] failed to update activeConversationId:", e));
    }
  };
  const deleteConversation = async (c: Conversation) => {
    await files.remove(c.id).catch(() => undefined);
    await refreshHistory();
    if (c.id === conversationId) {
      session.replaceMessages([], true);
      saver.follow(null);
      setConversationId(null);
    }
    if (chatHistory.activeConversationId === c.id) {
      updateSettings({ chatHistory: { ...chatHistory, activeConversationId: null } }).catch((e) => console.error("[chat] failed to clear activeConversationId:", e));
    }
  };
  const newChat = async () => {
    await session.newChat();
    saver.follow(null);
    setConversationId(null);
    setInput("");
    setHistoryOpen(false);
    setImages([]);
    if (inputRef.current) inputRef.current.style.height = "auto";
  };

  // ---- Sending.
  const ready = readiness(presets, preset, settings.user?.token ?? null, snap.starting);
  const readinessMessage = ready.reason === "presets" ? ts("noPresetsConfigured") : ready.reason === "none" ? ts("noPresetSelected")
    : ready.reason === "model" ? ts("noModelSelectedInPreset", { preset: preset?.id ?? "" })
      : ready.reason === "login" ? ts("loginRequired") : ready.reason === "starting" ? ts("startingPiAgent") : "";
  // The input is disabled while the agent starts, which takes the focus away: give it back.
  useEffect(() => {
    if (ready.ready && (document.activeElement === document.body || document.activeElement === null)) inputRef.current?.focus();
  }, [ready.ready]);
  const send = useCallback((text: string, label?: string, opts: { force?: boolean; keepPending?: boolean } = {}) => {
    if (!opts.force && !(ready.ready && preset) && !session.autoSend) return;
    const attach = { images, context, frameId };
    // The input and the attachments are emptied once the question went out: one the agent could
    // not take (it is not installed) stays in the input as typed, with what was attached.
    void session.send(text, label, attach, () => {
      setInput("");
      setImages([]);
      setContext(null);
      setFrameId(null);
    });
  }, [ready.ready, preset, session, images, context, frameId]);

  // ---- Prefill hand-off.
  const autoSending = useRef(false);
  const windowLabel = embedded ? "home" : "chat";
  useChatPrefillReceiver(windowLabel, (p: PrefillPayload) => {
    if (p.autoSend && p.prompt && p.context) {
      if (autoSending.current) return;
      autoSending.current = true;
      session.replaceMessages([], true);
      saver.follow(null);
      setConversationId(null);
      setContext(null);
      setFrameId(null);
      const text = `${p.context}\n\n${p.prompt}`;
      setInput(text);
      (async () => {
        let running = session.snapshot().status?.running ?? false;
        for (let waited = 0; !running && waited < 10_000; waited += 500) {
          await new Promise((res) => setTimeout(res, 500));
          running = (await session.refreshInfo())?.running ?? false;
        }
        if (!running) return;
        await commands.piNewSession("chat").catch((e) => console.log("[Pi] Failed to reset session before auto-send:", e));
        session.autoSend = true;
        await new Promise((res) => setTimeout(res, 200));
        await session.send(text);
        setInput("");
        session.autoSend = false;
      })().finally(() => (autoSending.current = false));
      return;
    }
    if (p.context) setContext({ text: p.context, source: p.source === "timeline" ? "timeline" : "search" });
    if (p.frameId !== undefined && p.frameId !== null) setFrameId(String(p.frameId));
    if (p.prompt) setInput(p.prompt);
    setTimeout(() => inputRef.current?.focus(), 100);
  });

  // ---- Empty state data.
  useEffect(() => {
    engineData(engine.GET("/pipes")).then((b) => setTemplates(pipeLists(b.data).templatePipes))
      .catch((e) => console.log(`pipes: ${e instanceof Error ? e.message : "failed to fetch pipes"}`));
  }, []);
  const language = typeof settings.language === "string" ? settings.language : "en";
  const fallback = useMemo(() => [tcards("fallbackSuggestionRecentWork"), tcards("fallbackSuggestionDaySummary"), tcards("fallbackSuggestionAppsUsed")], [tcards]);
  useEffect(() => {
    let last = "";
    const poll = async () => {
      const res = await commands.getCachedSuggestions(language).catch((e): CommandResult<never> => ({ status: "error", error: String(e) }));
      if (res.status === "error") return setSuggestions(fallback);
      const texts = suggestionTexts(res.data, language);
      if (texts.join("\n") !== last) {
        last = texts.join("\n");
        setSuggestions(texts);
      }
    };
    void poll();
    const timer = setInterval(poll, 30_000);
    return () => clearInterval(timer);
  }, [language, fallback]);
  const refresh = async () => {
    setRefreshing(true);
    try {
      const res = await commands.forceRegenerateSuggestions(language);
      if (res.status === "ok") setSuggestions(suggestionTexts(res.data, language));
      else console.log("force refresh failed:", res.error);
    } catch (e) {
      console.log("force refresh failed:", e);
    } finally {
      setRefreshing(false);
    }
  };
  const saved = (Array.isArray(settings.customSummaryTemplates) ? settings.customSummaryTemplates : []) as SavedTemplate[];

  // ---- Keyboard, drop, export.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape" && !popupOpen.current) void commands.closeWindow("Chat");
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
  const onDrop = async (e: React.DragEvent) => {
    if (!embedded) return;
    e.preventDefault();
    setDragging(false);
    for (const f of [...e.dataTransfer.files]) {
      if (!/\.(png|jpe?g|gif|webp|bmp|svg)$/i.test(f.name)) continue;
      try {
        const url = await new Promise<string>((res, rej) => {
          const fr = new FileReader();
          fr.onload = () => res(String(fr.result));
          fr.onerror = () => rej(fr.error);
          fr.readAsDataURL(f);
        });
        const reduced = await reduceImage(url);
        setImages((cur) => [...cur, reduced]);
      } catch (err) {
        console.error("failed to read dropped image:", err);
      }
    }
  };
  useEffect(() => {
    if (!menu) return;
    const close = () => setMenu(null);
    window.addEventListener("mousedown", close);
    return () => window.removeEventListener("mousedown", close);
  }, [menu]);
  const exportMarkdown = async (copy: boolean) => {
    setMenu(null);
    const text = chatMarkdown(snap.messages);
    if (copy) {
      return void copyAndSay(copyText(text), { title: "copied full chat as markdown" }, "could not copy the chat");
    }
    try {
      await invoke("chat_export_markdown", { fileName: exportFileName(new Date()), text });
      toast({ title: "chat exported as markdown" });
    } catch (e) {
      console.error("chat export failed:", e);
      toast({ title: "failed to export chat", variant: "destructive" });
    }
  };

  // The chat shortcut the shell holds (registered), not the stored text it may have refused.
  const [heldChat, setHeldChat] = useState<string | null>(null);
  useEffect(() => {
    commands.getGlobalShortcuts().then((held) => setHeldChat(held.showChatShortcut ?? null)).catch(() => setHeldChat(null));
  }, [settings.showChatShortcut, settings.disabledShortcuts]);
  const hint = heldChat ? formatShortcut(heldChat, platform.isMac) : "";
  const empty = snap.messages.length === 0;
  const setupNeeded = empty && (ready.reason === "presets" || ready.reason === "model" || ready.reason === "login");
  const chips = followUps.length ? followUps : empty ? [] : suggestions.slice(0, 3);

  return (
    <div className={`chat-view ${embedded ? "embedded" : "window"} ${className ?? ""}`} data-chat-view={windowLabel}
      onDragOver={(e) => { if (embedded) { e.preventDefault(); setDragging(true); } }}
      onDragLeave={() => setDragging(false)} onDrop={onDrop}>
      <header className="chat-header" data-drag-region={embedded ? undefined : ""}>
        <span className="pipe-icon">◎</span>
        <div className="chat-title"><b>Pipe AI</b><small>{t("screenActivityAssistant")}</small></div>
        <button title={ts("chatHistory")} onClick={async () => {
          if (!historyOpen) await reloadStore().catch(() => undefined);
          setHistoryOpen((o) => !o);
        }}>{ts("history")}</button>
        <button title={ts("newChat")} onClick={newChat}>{ts("new")}</button>
        {!embedded && <HomeButton className="chat-home-button" />}
        {hint && <kbd className="shortcut-hint">{hint}</kbd>}
      </header>
      <div className="chat-body">
        {historyOpen && <HistoryPanel list={history} current={conversationId} onOpen={(c) => openConversation(c.id, c)} onDelete={deleteConversation} onClose={() => setHistoryOpen(false)} />}
        <div className="chat-main" onContextMenu={(e) => {
          if (snap.messages.length === 0) return;
          e.preventDefault();
          setMenu({ x: e.clientX, y: e.clientY });
        }}>
          {setupNeeded ? (
            <div className="setup-notice" data-setup={ready.reason}>
              <div className="framed-icon">{ready.reason === "login" ? "◎" : "⚙"}</div>
              <h3>{ready.reason === "presets" ? ts("noAiPresets") : ready.reason === "model" ? ts("noModelSelected") : ts("loginToContinue")}</h3>
              <p>{ready.reason === "login" ? ts("signInToUse") : readinessMessage}</p>
              {ready.reason === "login" && <SignInButton label={t("signIn")} />}
              {ready.reason === "presets" && <button onClick={() => commands.showWindow({ Home: { page: null } })}>Go to Settings</button>}
            </div>
          ) : empty ? (
            <EmptyState userName={typeof settings.userName === "string" ? settings.userName : ""} templates={templates} saved={saved}
              suggestions={suggestions} refreshing={refreshing} onRefresh={refresh} onCustom={() => setBuilder(true)}
              onTemplate={(prompt, label) => send(prompt, label)} onSuggestion={(s) => send(s)}
              onDeleteSaved={(id) => updateSettings({ customSummaryTemplates: saved.filter((s) => s.id !== id) })} />
          ) : (
            <MessageList messages={snap.messages} loading={snap.loading} streamedChars={snap.streamedChars} replaced={snap.replaced}
              onImage={(imgs, i) => setViewer({ images: imgs, index: i })} onSchedule={(prompt, response) => setSchedule({ prompt, response })} />
          )}
        </div>
      </div>
      {snap.agentProblem && <AgentNotice reason={snap.agentProblem.reason} detail={snap.agentProblem.detail} settingsLink className="chat-agent-notice" />}
      <Composer input={input} setInput={setInput} ready={ready.ready} readinessMessage={readinessMessage}
        pending={session.pendingMessageId !== null} streaming={snap.streaming} images={images} setImages={setImages}
        context={context} frameId={frameId} clearAttached={() => { setContext(null); setFrameId(null); }}
        onSend={(text) => send(text)} onStop={() => session.stop()} onPresetChange={(p) => !snap.watching && setPreset(p)}
        watching={snap.watching !== null} watchedPresetId={preset?.id ?? null}
        onWatchedPresetSelect={(id) => setPreset(presets.find((x) => x.id === id) ?? null)}
        onImage={(imgs, i) => setViewer({ images: imgs, index: i })} popupOpenRef={popupOpen} inputRef={inputRef}
        chips={chips} chipsLabel={followUps.length ? ts("followUp") : undefined} />
      {dragging && <div className="drop-overlay">{ts("dropImageHere")}</div>}
      {menu && (
        <div className="context-menu" style={{ left: menu.x, top: menu.y }} onMouseDown={(e) => e.stopPropagation()}>
          <button onClick={() => exportMarkdown(true)}>Copy full chat as markdown</button>
          <button onClick={() => exportMarkdown(false)}>Export as markdown file</button>
        </div>
      )}
      {viewer && <ImageViewer images={viewer.images} index={viewer.index} onClose={() => setViewer(null)} />}
      {schedule && <ScheduleDialog prompt={schedule.prompt} onClose={() => setSchedule(null)} onCreate={(name, when) => {
        const p = schedulePipePrompt(name, when, schedule.prompt);
        setSchedule(null);
        void session.send(p.message, `Creating pipe: ${p.name}`);
      }} />}
      {builder && <SummaryBuilder onClose={() => setBuilder(false)} make={(title, period, instr) => savedTemplate(title, period, instr, new Date())}
        onSave={(tpl) => updateSettings({ customSummaryTemplates: [...saved, tpl] })}
        onGenerate={(prompt, label) => { setBuilder(false); send(prompt, label); }} />}
    </div>
  );
}
