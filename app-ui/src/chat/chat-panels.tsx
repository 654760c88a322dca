// The chat's side panels and dialogs: the history panel, the empty state with its templates and
// suggestions, the custom-summary builder and the schedule dialog.
import { useState } from "react";
import { useTranslations } from "use-intl";
import { groupConversations, searchConversations, type Conversation } from "./history";
import {
  BUILT_IN_TEMPLATES, customSummaryPrompt, QUICK_TEMPLATES, SCHEDULES, TIME_PERIODS, type SavedTemplate, type SummaryTemplate,
} from "./prompts";

export function HistoryPanel(p: { list: Conversation[]; current: string | null; onOpen(c: Conversation): void; onDelete(c: Conversation): void; onClose(): void }) {
  const t = useTranslations("chat.standalone");
  const [q, setQ] = useState("");
  const groups = groupConversations(searchConversations(p.list, q), new Date());
  return (
    <aside className="history-panel" data-history-panel>
      <div className="history-header"><b>Chat History</b><button onClick={p.onClose} aria-label="close">×</button></div>
      <input placeholder={t("searchConversations")} value={q} onChange={(e) => setQ(e.target.value)} />
      {groups.length === 0 && <div className="empty">{q ? t("noMatchingConversations") : t("noChatHistory")}</div>}
      {groups.map((g) => (
        <div key={g.name}>
          <div className="history-group">{g.name}</div>
          {g.items.map((c) => (
            <div key={c.id} className={`history-row ${c.id === p.current ? "current" : ""}`} data-conversation={c.id} onClick={() => p.onOpen(c)}>
              <div className="history-title">{c.title}</div>
              <small>{c.messages.length} messages</small>
              <button className="history-delete" onClick={(e) => { e.stopPropagation(); p.onDelete(c); }} aria-label="delete">🗑</button>
            </div>
          ))}
        </div>
      ))}
    </aside>
  );
}

export function SummaryBuilder(p: { onGenerate(prompt: string, label: string): void; onSave(t: SavedTemplate): void; onClose(): void; make(title: string, period: string, instructions: string): SavedTemplate }) {
  const t = useTranslations("chat.summaryBuilder");
  const [period, setPeriod] = useState(TIME_PERIODS[3]);
  const [instructions, setInstructions] = useState("");
  const [naming, setNaming] = useState<string | null>(null);
  const label = t(period.key);
  const save = () => {
    if (!naming?.trim()) return;
    p.onSave(p.make(naming.trim(), period.value, instructions));
    setNaming(null);
  };
  return (
    <div className="dialog-backdrop" onClick={p.onClose}>
      <div className="dialog summary-builder" role="dialog" onClick={(e) => e.stopPropagation()}>
        <h3>✨ {t("title")}</h3>
        <p>{t("description")}</p>
        <label>{t("timePeriod")}</label>
        <div className="period-row">
          {TIME_PERIODS.map((x) => <button key={x.key} className={x === period ? "filled" : ""} onClick={() => setPeriod(x)}>{t(x.key)}</button>)}
        </div>
        <label>{t("instructionsLabel")}</label>
        <textarea maxLength={1000} value={instructions} placeholder={t("instructionsPlaceholder", { timeRange: label.toLowerCase() })}
          onChange={(e) => setInstructions(e.target.value)} />
        <small>{instructions.length}/1000</small>
        <label>{t("quickTemplates")}</label>
        <div className="period-row">
          {QUICK_TEMPLATES.map((q) => <button key={q.key} onClick={() => setInstructions(q.text)}>{t(q.key)}</button>)}
        </div>
        {naming !== null && (
          <div className="name-row">
            <input autoFocus placeholder={t("templateNamePlaceholder")} value={naming} onChange={(e) => setNaming(e.target.value)}
              onKeyDown={(e) => e.key === "Enter" && save()} />
            <button disabled={!naming.trim()} onClick={save}>{t("save")}</button>
            <button onClick={() => setNaming(null)}>{t("cancel")}</button>
          </div>
        )}
        <div className="dialog-footer">
          <span>{t("summarizing", { timeRange: label })}</span>
          <button onClick={() => setNaming("")}>{t("saveAsTemplate")}</button>
          <button className="primary" onClick={() => p.onGenerate(customSummaryPrompt(period.value, instructions), `✨ Custom Summary — ${period.label}`)}>{t("generate")}</button>
        </div>
      </div>
    </div>
  );
}

export function ScheduleDialog(p: { prompt: string; onCreate(name: string, schedule: string): void; onClose(): void }) {
  const t = useTranslations("chat.schedulePrompt");
  const [name, setName] = useState("");
  const [choice, setChoice] = useState<string>(SCHEDULES[1].value);
  const [cron, setCron] = useState("");
  return (
    <div className="dialog-backdrop" onClick={p.onClose}>
      <div className="dialog schedule-dialog" role="dialog" onClick={(e) => e.stopPropagation()}>
        <h3>{t("title")}</h3>
        <p>{t("description")}</p>
        <label>{t("promptPreview")}</label>
        <pre className="prompt-preview">{p.prompt.length > 200 ? `${p.prompt.slice(0, 200)}...` : p.prompt}</pre>
        <label>{t("pipeName")}</label>
        <input placeholder={t("pipeNamePlaceholder")} value={name} onChange={(e) => setName(e.target.value)} />
        <label>{t("schedule")}</label>
        <select value={choice} onChange={(e) => setChoice(e.target.value)}>
          {SCHEDULES.map((s) => <option key={s.key} value={s.value}>{t(s.key)}</option>)}
          <option value="custom">{t("customCron")}</option>
        </select>
        {choice === "custom" && <input placeholder={t("customCronPlaceholder")} value={cron} onChange={(e) => setCron(e.target.value)} />}
        <div className="dialog-footer">
          <button onClick={p.onClose}>{t("cancel")}</button>
          <button className="primary" onClick={() => p.onCreate(name, choice === "custom" && cron.trim() ? cron.trim() : choice === "custom" ? SCHEDULES[1].value : choice)}>{t("createPipe")}</button>
        </div>
      </div>
    </div>
  );
}

export function EmptyState(p: {
  userName: string; templates: SummaryTemplate[] | null; saved: SavedTemplate[]; suggestions: string[]; refreshing: boolean;
  onTemplate(prompt: string, label: string): void; onSuggestion(text: string): void; onRefresh(): void; onCustom(): void; onDeleteSaved(id: string): void;
}) {
  const t = useTranslations("chat.summaryCards");
  const [more, setMore] = useState(false);
  const list: SummaryTemplate[] = p.templates?.length ? p.templates
    : BUILT_IN_TEMPLATES.map((b) => ({ ...b, title: t(`template${b.key}`), description: t(`template${b.key}Desc`) }));
  const featured = list.filter((x) => x.featured);
  const others = list.filter((x) => !x.featured);
  const card = (x: SummaryTemplate) => (
    <button key={x.name} className="template-card" data-template={x.name} onClick={() => p.onTemplate(x.prompt, `${x.icon} ${x.title}`)}>
      <span className="icon">{x.icon}</span><b>{x.title}</b><small>{x.description}</small>
    </button>
  );
  return (
    <div className="empty-state" data-empty-state>
      <div className="pipe-icon-large">◎</div>
      <h2>{p.userName ? t("howCanIHelp", { name: p.userName }) : t("howCanIHelpToday")}</h2>
      <p>{t("oneClickSummaries")}</p>
      <div className="template-grid">
        {featured.map(card)}
        <button className="template-card" onClick={p.onCustom}><span className="icon">✨</span><b>{t("customSummary")}</b><small>{t("buildYourOwn")}</small></button>
        {others.length > 0 && (
          <button className="template-card" onClick={() => setMore((m) => !m)}><span className="icon">🔍</span>
            <b>{more ? t("showLess") : t("discover")}</b><small>{more ? t("collapse") : t("more", { count: others.length })}</small></button>
        )}
      </div>
      {more && <div className="template-grid">{others.map(card)}</div>}
      {p.saved.length > 0 && (
        <div className="saved-templates"><div className="section-label">{t("yourTemplates")}</div>
          {p.saved.map((s) => (
            <div key={s.id} className="saved-template" onClick={() => p.onTemplate(s.prompt, `\u{1F4CC} ${s.title}`)}>
              📌 <b>{s.title}</b> <small>{s.description || s.timeRange}</small>
              <button title={t("deleteTemplate")} onClick={(e) => { e.stopPropagation(); p.onDeleteSaved(s.id); }}>×</button>
            </div>
          ))}
        </div>
      )}
      <div className="suggestions"><div className="section-label">{t("basedOnYourActivity")}
        <button title={t("refreshSuggestions")} onClick={p.onRefresh}>↻</button></div>
        {p.refreshing ? [110, 140, 170].map((w) => <span key={w} className="shimmer" style={{ width: w }} />)
          : p.suggestions.slice(0, 4).map((s) => <button key={s} className="suggestion" onClick={() => p.onSuggestion(s)}>{s}</button>)}
      </div>
    </div>
  );
}
