// The custom vocabulary: a list of at most 1000 terms with optional replacements, a bulk
// import, a filter for long lists and the budget the engines can take.
import { useState } from "react";
import { useTranslations } from "use-intl";
import { useSettings } from "../components/settings-provider";
import { toast } from "../lib/toast";
import { addVocabulary, importTerms, splitTerms, VOCAB_LIMIT, vocabularyBudget, type VocabEntry } from "./audio-logic";
import { Card } from "./controls";

type Change = (partial: Record<string, unknown>, restart?: boolean) => Promise<void>;

export function VocabularyEditor(p: { change: Change }) {
  const t = useTranslations("settings.recording");
  const { settings } = useSettings();
  const list: VocabEntry[] = Array.isArray(settings.vocabularyWords) ? (settings.vocabularyWords as VocabEntry[]) : [];
  const [importing, setImporting] = useState(false);
  const [paste, setPaste] = useState("");
  const [filter, setFilter] = useState("");
  const [word, setWord] = useState("");
  const [replacement, setReplacement] = useState("");
  const write = (next: VocabEntry[]) => p.change({ vocabularyWords: next });

  const reportAdded = (added: number, skipped: number) => {
    if (added === 0) return toast({ title: t("noNewTerms"), description: t("allTermsAlreadyExistDictionary") });
    toast({ title: t("addedTerms", { count: added }), description: skipped > 0 ? `${skipped} ${t("skipped")} (limit: ${VOCAB_LIMIT})` : undefined });
  };

  const detected = splitTerms(paste);
  const doImport = async () => {
    const r = importTerms(list, detected);
    if (r.added > 0) await write(r.list);
    reportAdded(r.added, r.skipped);
    setPaste("");
    setImporting(false);
  };

  const submit = async () => {
    const r = addVocabulary(list, word, replacement);
    if (r === null) return;
    if ("full" in r) return toast({ title: t("limitReached"), description: t("maximumTermsAllowed", { limit: VOCAB_LIMIT }) });
    if (r.added > 0) await write(r.list);
    if (r.bulk && r.added > 0) toast({ title: t("addedTerms", { count: r.added }) });
    setWord("");
    setReplacement("");
  };

  const needle = filter.trim().toLowerCase();
  const shown = list.length > 20 && needle
    ? list.filter((e) => e.word.toLowerCase().includes(needle) || (e.replace_with ?? "").toLowerCase().includes(needle)) : list;
  const budget = vocabularyBudget(list);
  return (
    <Card name="vocabulary">
      <div className="setting-row">
        <div className="setting-text">
          <div className="setting-title">
            {t("customVocabulary")}<span className="setting-tip" title={t("addCustomWordsNamesBrands")}>ⓘ</span>
            {list.length > 0 && <span className="badge" data-field="vocab-count">{list.length}/{VOCAB_LIMIT}</span>}
          </div>
          <div className="setting-description">{t("teachNamesBrandsJargonTranscription")}</div>
        </div>
        <div className="setting-control">
          <button className="small-button" data-action="bulk-import" onClick={() => setImporting((o) => !o)}>{t("bulkImport")}</button>
          {list.length > 0 && (
            <button className="small-button" data-action="remove-all"
              onClick={() => window.confirm(t("removeAllTerms", { count: list.length })) && void write([])}>×</button>
          )}
        </div>
      </div>
      {list.length > 0 && (
        <div className="setting-note" data-field="vocab-budget">
          {t("offline")}: {budget.offline}/800 chars · {t("cloud")}: {budget.cloud}/100 keywords
        </div>
      )}
      {importing && (
        <div className="import-box">
          <textarea className="text-input" data-field="vocab-paste" placeholder={t("pasteTermsSeparatedByCommas")} value={paste}
            onChange={(e) => setPaste(e.target.value)} />
          <div className="setting-note">
            {detected.length > 0 ? <>{detected.length} {t("termsDetected")}
              {list.length + detected.length > VOCAB_LIMIT && <span className="field-error"> {t("exceedsLimitBy")} {list.length + detected.length - VOCAB_LIMIT}</span>}
            </> : t("pasteTypeTermsAbove")}
          </div>
          <button className="small-button" onClick={() => { setPaste(""); setImporting(false); }}>{t("cancel")}</button>
          <button className="small-button" data-action="import-terms" disabled={detected.length === 0} onClick={doImport}>
            {t("addTerms", { count: Math.min(detected.length, VOCAB_LIMIT - list.length) })}
          </button>
        </div>
      )}
      {list.length > 20 && <input className="text-input" placeholder={t("filterTerms")} value={filter} onChange={(e) => setFilter(e.target.value)} />}
      <div className="vocab-list" data-field="vocab-list">
        {shown.map((e) => {
          const index = list.indexOf(e);
          return (
            <span key={index} className="vocab-entry">
              {e.word}{e.replace_with && <> → {e.replace_with}</>}
              <button className="remove" aria-label="remove" onClick={() => void write(list.filter((_, i) => i !== index))}>×</button>
            </span>
          );
        })}
      </div>
      {shown.length < list.length && <div className="setting-note">{t("showing", { filtered: shown.length, total: list.length })}</div>}
      <form className="inline-form" onSubmit={(e) => { e.preventDefault(); void submit(); }}>
        <input className="text-input" data-field="vocab-word" placeholder={t("addCustomWordsImproveTranscription")} value={word}
          onChange={(e) => setWord(e.target.value)} />
        <input className="text-input" data-field="vocab-replacement" placeholder={t("replacementOptional")} value={replacement}
          onChange={(e) => setReplacement(e.target.value)} />
        <button className="small-button" type="submit" data-action="add-term">{t("add")}</button>
      </form>
    </Card>
  );
}
