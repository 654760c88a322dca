// What the AI remembered about the user, newest first as the engine answers, each deletable.
import { useCallback, useEffect, useState } from "react";
import { useTranslations } from "use-intl";
import { requestCache } from "../lib/request-cache";
import { toast } from "../lib/toast";
import { engine, engineData, type EngineSchemas } from "../lib/engine";
import { memoryAge, type Memory } from "./records";
import "./sections.css";

const CACHE_KEY = "memories/list";
const CACHE_MS = 60_000;

type ListAnswer = EngineSchemas["MemoryListResponse"];

export function MemoriesSection() {
  const t = useTranslations("settings.memories");
  const [memories, setMemories] = useState<Memory[]>([]);
  const [total, setTotal] = useState(0);
  const [loading, setLoading] = useState(true);
  const [deleting, setDeleting] = useState<number | null>(null);
  const [confirming, setConfirming] = useState<number | null>(null);

  const show = (answer: ListAnswer) => {
    setMemories(answer.data ?? []);
    setTotal(answer.pagination?.total ?? 0);
  };
  const load = useCallback(async () => {
    const cached = requestCache.getStale<ListAnswer>(CACHE_KEY);
    if (cached) {
      show(cached);
      if (requestCache.isFresh(CACHE_KEY)) {
        setLoading(false);
        return;
      }
    } else {
      setLoading(true);
    }
    try {
      const answer = await engineData(engine.GET("/memories", { params: { query: { limit: 100 } } }));
      requestCache.set(CACHE_KEY, answer, CACHE_MS);
      show(answer);
    } catch (e) {
      if (!cached) toast({ title: t("loadFailed"), description: e instanceof Error ? e.message : String(e), variant: "destructive" });
    } finally {
      setLoading(false);
    }
  }, [t]);
  useEffect(() => void load(), [load]);

  const remove = async (id: number) => {
    setDeleting(id);
    try {
      await engineData(engine.DELETE("/memories/{id}", { params: { path: { id } } }));
      toast({ title: t("deleted") });
      requestCache.invalidate(CACHE_KEY);
      setConfirming(null);
      await load();
    } catch (e) {
      toast({ title: t("deleteFailed"), description: e instanceof Error ? e.message : String(e), variant: "destructive" });
    } finally {
      setDeleting(null);
    }
  };

  const now = Date.now();
  return (
    <div className="rec-section" data-records="memories">
      <div className="rec-note">{t("description")}{total > 0 && <span className="rec-badge" data-total>{total}</span>}</div>
      {loading ? <div className="rec-note">{t("loading")}</div>
        : memories.length === 0 ? <div className="rec-note">{t("empty")}<div className="rec-sub">{t("emptyHint")}</div></div> : (
          <div className="rec-list">
            {memories.map((m) => (
              <div key={m.id} className="rec-row" data-memory-id={m.id}>
                <div className="rec-content">
                  <div>{m.content}</div>
                  <div className="rec-sub">
                    {memoryAge(m.created_at, now)} <span className="rec-badge">{m.source}</span>
                    {(m.tags ?? []).map((tag) => <span key={tag} className="rec-badge">{tag}</span>)}
                    {m.frame_id != null && <span> 🔗 {t("frame")} #{m.frame_id}</span>}
                  </div>
                </div>
                <div className="rec-buttons">
                  {confirming === m.id ? (
                    <>
                      <button title={t("confirmDelete")} disabled={deleting === m.id} onClick={() => void remove(m.id)}>{deleting === m.id ? "…" : "✓"}</button>
                      <button title={t("cancel")} onClick={() => setConfirming(null)}>✕</button>
                    </>
                  ) : <button title={t("delete")} onClick={() => setConfirming(m.id)}>🗑</button>}
                </div>
              </div>
            ))}
          </div>
        )}
    </div>
  );
}
