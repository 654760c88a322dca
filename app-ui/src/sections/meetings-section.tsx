// The meetings the engine recorded: rename and re-time one, delete one (after a confirmation),
// delete or merge several.
import { useCallback, useEffect, useState } from "react";
import { useTranslations } from "use-intl";
import { toast } from "../lib/toast";
import { engine, engineData } from "../lib/engine";
import { meetingDuration, meetingUpdate, toLocalInput, toggleSelection, type Meeting } from "./records";
import "./sections.css";

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

function shortDate(iso: string): string {
  return new Date(iso).toLocaleString(undefined, { month: "short", day: "numeric", hour: "2-digit", minute: "2-digit" });
}

export function MeetingsSection() {
  const t = useTranslations("settings.meetings");
  const [meetings, setMeetings] = useState<Meeting[]>([]);
  const [loading, setLoading] = useState(true);
  const [selected, setSelected] = useState<number[]>([]);
  const [editing, setEditing] = useState<number | null>(null);
  const [form, setForm] = useState({ title: "", start: "", end: "" });
  const [saving, setSaving] = useState<number | null>(null);
  const [deleting, setDeleting] = useState<number | null>(null);
  const [confirming, setConfirming] = useState<number | null>(null);
  const [merging, setMerging] = useState(false);
  const [bulkDeleting, setBulkDeleting] = useState(false);
  const [oldestFirst, setOldestFirst] = useState(false);

  const load = useCallback(async () => {
    setLoading(true);
    try {
      setMeetings(await engineData(engine.GET("/meetings", { params: { query: { limit: 100 } } })));
    } catch (e) {
      toast({ title: t("loadFailed"), description: errorText(e), variant: "destructive" });
    } finally {
      setLoading(false);
    }
  }, [t]);
  useEffect(() => void load(), [load]);

  const save = async (id: number) => {
    setSaving(id);
    try {
      await engineData(engine.PUT("/meetings/{id}", { params: { path: { id } }, body: meetingUpdate(form) }));
      toast({ title: t("updated") });
      setEditing(null);
      await load();
    } catch (e) {
      toast({ title: t("updateFailed"), description: errorText(e), variant: "destructive" });
    } finally {
      setSaving(null);
    }
  };
  const remove = async (id: number) => {
    setDeleting(id);
    try {
      await engineData(engine.DELETE("/meetings/{id}", { params: { path: { id } } }));
      toast({ title: t("deleted") });
      setSelected((s) => s.filter((x) => x !== id));
      setConfirming(null);
      await load();
    } catch (e) {
      toast({ title: t("deleteFailed"), description: errorText(e), variant: "destructive" });
    } finally {
      setDeleting(null);
    }
  };
  const merge = async () => {
    setMerging(true);
    try {
      await engineData(engine.POST("/meetings/merge", { body: { ids: selected } }));
      toast({ title: t("merged") });
      setSelected([]);
      await load();
    } catch (e) {
      toast({ title: t("mergeFailed"), description: errorText(e), variant: "destructive" });
    } finally {
      setMerging(false);
    }
  };
  const bulkDelete = async () => {
    setBulkDeleting(true);
    const ids = selected;
    try {
      await engineData(engine.POST("/meetings/bulk-delete", { body: { ids } }));
      toast({ title: t("bulkDeleted", { count: ids.length }) });
      setSelected([]);
      await load();
    } catch (e) {
      toast({ title: t("bulkDeleteFailed"), description: errorText(e), variant: "destructive" });
    } finally {
      setBulkDeleting(false);
    }
  };

  const shown = oldestFirst ? [...meetings].reverse() : meetings;
  const now = Date.now();
  return (
    <div className="rec-section" data-records="meetings">
      <div className="rec-toolbar">
        <button className="rec-order" title={oldestFirst ? t("sortNewestFirst") : t("sortOldestFirst")} onClick={() => setOldestFirst((o) => !o)}>
          {oldestFirst ? t("oldestFirst") : t("newestFirst")}
        </button>
      </div>
      {selected.length > 0 && (
        <div className="rec-actions">
          {selected.length >= 2 && (
            <button disabled={merging} data-action="merge" onClick={() => void merge()}>{merging ? "… " : ""}{t("mergeSelected", { count: selected.length })}</button>
          )}
          <button className="destructive" disabled={bulkDeleting} data-action="bulk-delete" onClick={() => void bulkDelete()}>
            {bulkDeleting ? "… " : ""}{t("deleteSelected", { count: selected.length })}
          </button>
        </div>
      )}
      {loading && meetings.length === 0 ? <div className="rec-note">{t("loading")}</div>
        : meetings.length === 0 ? <div className="rec-note">{t("empty")}</div> : (
          <div className="rec-list">
            {shown.map((m) => (
              <div key={m.id} className={`rec-row${selected.includes(m.id) ? " selected" : ""}`} data-meeting-id={m.id}>
                <input type="checkbox" checked={selected.includes(m.id)} onChange={() => setSelected((s) => toggleSelection(s, m.id))} />
                {editing === m.id ? (
                  <div className="rec-content">
                    <input className="rec-input" placeholder={t("titlePlaceholder")} value={form.title} onChange={(e) => setForm({ ...form, title: e.target.value })} />
                    <label>{t("start")} <input type="datetime-local" value={form.start} onChange={(e) => setForm({ ...form, start: e.target.value })} /></label>
                    <label>{t("end")} <input type="datetime-local" value={form.end} onChange={(e) => setForm({ ...form, end: e.target.value })} /></label>
                  </div>
                ) : (
                  <div className="rec-content">
                    <div><b>{m.title || m.meeting_app}</b>{m.title && <small> {m.meeting_app}</small>} <span className="rec-badge">{m.detection_source}</span></div>
                    <div className="rec-sub">
                      {shortDate(m.meeting_start)} — {m.meeting_end ? shortDate(m.meeting_end) : <span className="rec-live">{meetingDuration(m, now)}</span>}
                      {" "}({meetingDuration(m, now)})
                    </div>
                  </div>
                )}
                <div className="rec-buttons">
                  {editing === m.id ? (
                    <>
                      <button title={t("save")} disabled={saving === m.id} onClick={() => void save(m.id)}>{saving === m.id ? "…" : "✓"}</button>
                      <button title={t("cancel")} disabled={saving === m.id} onClick={() => setEditing(null)}>✕</button>
                    </>
                  ) : confirming === m.id ? (
                    <>
                      <button title={t("confirmDelete")} disabled={deleting === m.id} onClick={() => void remove(m.id)}>{deleting === m.id ? "…" : "✓"}</button>
                      <button title={t("cancel")} onClick={() => setConfirming(null)}>✕</button>
                    </>
                  ) : (
                    <>
                      <button title={t("edit")} onClick={() => {
                        setForm({ title: m.title ?? "", start: toLocalInput(m.meeting_start), end: toLocalInput(m.meeting_end) });
                        setEditing(m.id);
                      }}>✎</button>
                      <button title={t("delete")} onClick={() => setConfirming(m.id)}>🗑</button>
                    </>
                  )}
                </div>
              </div>
            ))}
          </div>
        )}
    </div>
  );
}
