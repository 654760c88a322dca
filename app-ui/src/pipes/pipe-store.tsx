// The "Discover" tab: the store's pipes through the engine's /pipes/store endpoints, with
// search, categories, sort, a detail view with reviews, installing and publishing.
import { useCallback, useEffect, useRef, useState } from "react";
import { useTranslations } from "use-intl";
import { capture } from "../lib/analytics";
import { engine, engineData, type ClientAnswer } from "../lib/engine";
import { CACHE_TTL, requestCache } from "../lib/request-cache";
import { toast } from "../lib/toast";
import { useSettings } from "../components/settings-provider";
import { Markdown } from "./markdown";
import {
  DATA_KINDS, filledStars, installCountText, isUnrestricted, kindState, normalizeStorePipe, readmeOf, redactSecrets, relativeDate,
  storeList, storeQuery, WRENCH, type KindState, type StorePermissions, type StorePipe,
} from "./store-model";

const CATEGORIES = ["All", "Productivity", "Dev", "Health", "Social", "Other"] as const;
const SORTS = [["popular", "popular"], ["newest", "newest"], ["top_rated", "topRated"]] as const;
const SEARCH_DEBOUNCE_MS = 300;
const STORE_RETRY_MS = 5000;
const message = (e: unknown) => (e instanceof Error ? e.message : String(e));

function useAuth() {
  const { settings } = useSettings();
  const token = settings.user?.token || null;
  return { token, userId: settings.user?.id ?? null, headers: token ? { Authorization: `Bearer ${token}` } : undefined };
}

// The store's answer; an `error` member fails it like a failed status.
async function storeAnswer<T extends { error?: string }>(call: Promise<ClientAnswer<T>>): Promise<T> {
  const body = await engineData(call);
  if (body.error) throw new Error(body.error);
  return body;
}

async function installedNames(): Promise<Set<string>> {
  const cached = requestCache.get<string[]>("pipes/installed");
  if (cached) return new Set(cached);
  const body = await engineData(engine.GET("/pipes"));
  const names = body.data.map((p) => p.config.name).filter((n): n is string => typeof n === "string");
  requestCache.set("pipes/installed", names, CACHE_TTL.pipesInstalled);
  return new Set(names);
}

// A registry entry's record: the answer's data, or the answer itself.
const entryOf = (body: Record<string, unknown>): Record<string, unknown> =>
  body.data && typeof body.data === "object" && !Array.isArray(body.data) ? (body.data as Record<string, unknown>) : body;

export function StateIcon({ state }: { state: KindState }) {
  return <span className={`kind-state ${state}`}>{state === "allowed" ? "✓" : state === "denied" ? "✗" : "○"}</span>;
}

// The six data kinds with their states, and the unrestricted note.
export function DataAccessSummary({ permissions }: { permissions: StorePermissions | null | undefined }) {
  const t = useTranslations("pipes.store");
  return (
    <div className="data-access">
      <div className="box">
        <div className="box-title">{t("dataAccess")}</div>
        <div className="kinds two">
          {DATA_KINDS.map(([k]) => <span key={k}><StateIcon state={kindState(permissions, k)} /> {t(`kinds.${k}`)}</span>)}
        </div>
      </div>
      {isUnrestricted(permissions) && <div className="box warning">{t("unrestrictedSummary")}</div>}
    </div>
  );
}

const Stars = ({ rating }: { rating: number }) => (
  <span className="stars">{filledStars(rating).map((f, i) => <span key={i} className={f ? "on" : "off"}>★</span>)}</span>
);

export function PipeStore() {
  const t = useTranslations("pipes.store");
  const { token, userId, headers } = useAuth();
  const [list, setList] = useState<StorePipe[]>([]);
  const [loading, setLoading] = useState(true);
  const [input, setInput] = useState("");
  const [query, setQuery] = useState("");
  const [category, setCategory] = useState<(typeof CATEGORIES)[number]>("All");
  const [sort, setSort] = useState("popular");
  const [installed, setInstalled] = useState<Set<string>>(new Set());
  const [detailOpen, setDetailOpen] = useState(false);
  const [detail, setDetail] = useState<StorePipe | null>(null);
  const [detailLoading, setDetailLoading] = useState(false);
  const [installing, setInstalling] = useState<string | null>(null);
  const [publishOpen, setPublishOpen] = useState(false);
  const [reload, setReload] = useState(0);
  // Why the store could not be listed (its registry unreachable, say); null once it answered.
  const [unreachable, setUnreachable] = useState<string | null>(null);
  const now = Date.now();

  useEffect(() => {
    const timer = setTimeout(() => setQuery(input), SEARCH_DEBOUNCE_MS);
    return () => clearTimeout(timer);
  }, [input]);

  useEffect(() => {
    installedNames().then(setInstalled).catch(() => undefined);
  }, [detailOpen]);

  useEffect(() => {
    let gone = false;
    const qs = storeQuery(query, category, sort);
    const key = `pipes/store?${qs}`;
    const cached = requestCache.getStale<StorePipe[]>(key);
    if (cached) {
      setList(cached);
      if (requestCache.isFresh(key)) {
        setLoading(false);
        return;
      }
    } else {
      setLoading(true);
    }
    let retry: ReturnType<typeof setTimeout> | undefined;
    (async () => {
      try {
        // The engine passes the registry's failure on as the answer's `error` (with a 200).
        const body = await storeAnswer(engine.GET("/pipes/store", { params: { query: Object.fromEntries(new URLSearchParams(qs)) } }));
        const pipes = storeList(body).map(normalizeStorePipe);
        requestCache.set(key, pipes, CACHE_TTL.pipesStore);
        if (!gone) {
          setList(pipes);
          setUnreachable(null);
        }
      } catch (e) {
        console.error("failed to fetch pipe store:", e);
        if (!gone && !cached) setList([]);
        if (!gone) setUnreachable(message(e));
        // Opened while the engine is still starting (or away), the store would stay empty
        // until the user came back to it: it asks again while it is shown.
        if (!gone) retry = setTimeout(() => setReload((n) => n + 1), STORE_RETRY_MS);
      } finally {
        if (!gone) setLoading(false);
      }
    })();
    return () => {
      gone = true;
      clearTimeout(retry);
    };
  }, [query, category, sort, reload]);

  const install = async (p: StorePipe) => {
    setInstalling(p.slug);
    try {
      const body = await storeAnswer(engine.POST("/pipes/store/install", { headers, body: { slug: p.slug } }));
      capture("pipe_installed_from_store", { slug: p.slug });
      toast({ title: `"${body.name || p.slug}" ${t("installedSuffix")}`, description: t("installedHint") });
      requestCache.invalidate("pipes/installed");
      setInstalled((s) => new Set([...s, body.name || p.slug]));
    } catch (e) {
      toast({ title: t("installFailed"), description: message(e), variant: "destructive" });
    } finally {
      setInstalling(null);
    }
  };

  const openDetail = async (slug: string) => {
    setDetailOpen(true);
    setDetailLoading(true);
    setDetail(null);
    try {
      const body = await engineData(engine.GET("/pipes/store/{slug}", { params: { path: { slug } }, headers }));
      setDetail(normalizeStorePipe(entryOf(body)));
    } catch (e) {
      console.error("failed to fetch pipe detail:", e);
      toast({ title: t("detailFailed"), variant: "destructive" });
      setDetailOpen(false);
    } finally {
      setDetailLoading(false);
    }
  };

  const closeDetail = () => {
    setDetailOpen(false);
    setDetail(null);
  };

  if (detailOpen) {
    return (
      <StoreDetail pipe={detail} loading={detailLoading} installed={!!detail && installed.has(detail.slug)}
        installing={!!detail && installing === detail.slug} signedIn={!!token} isAuthor={!!detail && !!userId && detail.author_id === userId}
        headers={headers} now={now} onBack={closeDetail} onInstall={() => detail && install(detail)}
        onReload={() => detail && openDetail(detail.slug)} onUnpublished={() => {
          closeDetail();
          requestCache.invalidatePrefix("pipes/store?");
          setReload((n) => n + 1);
        }} />
    );
  }

  const featured = list.filter((p) => p.featured);
  const card = (p: StorePipe, isFeatured: boolean) => (
    <div key={`${isFeatured}-${p.slug}`} className="store-card" data-slug={p.slug} onClick={() => openDetail(p.slug)}>
      <div className="store-card-top">
        <span className="store-icon">{p.icon}</span>
        <div className="store-card-title">
          <strong>{p.title}</strong>
          <span className="muted small">{p.author}{p.author_verified && " ✓"}</span>
        </div>
        <button className="get-button" data-action="get" disabled={installing === p.slug || installed.has(p.slug)} onClick={(e) => {
          e.stopPropagation();
          install(p);
        }}>{installing === p.slug ? <span className="spinner small" /> : installed.has(p.slug) ? t("installedLabel") : t("get")}</button>
      </div>
      <p className="store-desc">{p.description}</p>
      <div className="store-meta">
        <span className="badge">{p.category}</span><Stars rating={p.rating} /> {p.rating.toFixed(1)}
        <span className="muted"> · {installCountText(p.install_count)}</span>
      </div>
      {!isFeatured && (() => {
        const allowed = DATA_KINDS.filter(([k]) => kindState(p.permissions, k) === "allowed");
        return allowed.length > 0 && (
          <div className="kind-badges">
            {allowed.slice(0, 3).map(([k]) => <span key={k} className="badge">✓ {t(`kinds.${k}`)}</span>)}
            {allowed.length > 3 && <span className="badge">+{allowed.length - 3}</span>}
          </div>
        );
      })()}
    </div>
  );

  return (
    <div className="pipe-store">
      <header className="pipes-header">
        <div><h2>{t("title")}</h2><p className="muted">{t("subtitle")}</p></div>
        <button className="outline" data-action="publish" title={t("publishTitle")} onClick={() => setPublishOpen(true)}>⇪ {t("publish")}</button>
      </header>
      <div className="store-controls">
        <input className="pipes-search" placeholder={t("search")} value={input} onChange={(e) => setInput(e.target.value)} />
        <select value={sort} onChange={(e) => setSort(e.target.value)}>
          {SORTS.map(([v, k]) => <option key={v} value={v}>{t(`sort.${k}`)}</option>)}
        </select>
      </div>
      <div className="status-chips">
        {CATEGORIES.map((c) => <button key={c} className={category === c ? "active" : ""} onClick={() => setCategory(c)}>
          {t(`categories.${c.toLowerCase()}`)}</button>)}
      </div>
      {featured.length > 0 && !query && category === "All" && (
        <><h3>{t("featured")}</h3><div className="featured-row">{featured.map((p) => card(p, true))}</div></>
      )}
      {loading ? (
        <div className="store-grid">{[0, 1, 2, 3, 4, 5].map((i) => <div key={i} className="skeleton card" />)}</div>
      ) : list.length === 0 && unreachable !== null ? (
        <div className="pipes-empty" role="alert" data-store-unreachable="">
          <p>{t("unreachable")}</p>
          <details className="muted"><summary>{t("details")}</summary>{unreachable}</details>
        </div>
      ) : list.length === 0 ? (
        <div className="pipes-empty"><p>{t("none")}</p>{query && <p className="muted">{t("tryOther")}</p>}</div>
      ) : (
        <div className="store-grid">{list.map((p) => card(p, false))}</div>
      )}
      {publishOpen && <PublishDialog signedIn={!!token} headers={headers} onClose={() => setPublishOpen(false)}
        onPublished={() => {
        requestCache.invalidatePrefix("pipes/store?");
        setReload((n) => n + 1);
      }} />}
    </div>
  );
}

interface DetailProps {
  pipe: StorePipe | null;
  loading: boolean;
  installed: boolean;
  installing: boolean;
  signedIn: boolean;
  isAuthor: boolean;
  headers?: Record<string, string>;
  now: number;
  onBack(): void;
  onInstall(): void;
  onReload(): void;
  onUnpublished(): void;
}

function StoreDetail(p: DetailProps) {
  const t = useTranslations("pipes.store");
  const [reviewed, setReviewed] = useState(false);
  const [reviewOpen, setReviewOpen] = useState(false);
  const [rating, setRating] = useState(0);
  const [hover, setHover] = useState(0);
  const [comment, setComment] = useState("");
  const [submitting, setSubmitting] = useState(false);
  const [sourceShown, setSourceShown] = useState(false);
  const [unpublishing, setUnpublishing] = useState(false);
  const slug = p.pipe?.slug;
  useEffect(() => {
    setReviewed(false);
    setReviewOpen(false);
    setRating(0);
    setComment("");
    setSourceShown(false);
  }, [slug]);

  const submitReview = async () => {
    if (!p.pipe || rating <= 0) return;
    setSubmitting(true);
    try {
      await storeAnswer(engine.POST("/pipes/store/{slug}/review", { params: { path: { slug: p.pipe.slug } }, headers: p.headers,
        body: { rating, comment } }));
      toast({ title: t("reviewSubmitted") });
      p.onReload();
      setReviewOpen(false);
    } catch (e) {
      toast({ title: t("reviewFailed"), description: message(e), variant: "destructive" });
    } finally {
      setSubmitting(false);
    }
  };

  const unpublish = async () => {
    if (!p.pipe) return;
    setUnpublishing(true);
    try {
      await storeAnswer(engine.DELETE("/pipes/store/{slug}", { params: { path: { slug: p.pipe.slug } }, headers: p.headers }));
      capture("pipe_unpublished_from_store", { slug: p.pipe.slug });
      toast({ title: `"${p.pipe.slug}" ${t("unpublishedSuffix")}` });
      p.onUnpublished();
    } catch (e) {
      toast({ title: t("unpublishFailed"), description: message(e), variant: "destructive" });
    } finally {
      setUnpublishing(false);
    }
  };

  const pipe = p.pipe;
  const open = pipe ? isUnrestricted(pipe.permissions) : false;
  const needsReview = !!pipe && open && !pipe.author_verified && !reviewed;
  const readme = pipe ? readmeOf(pipe) : "";
  return (
    <div className="store-detail" data-detail={slug}>
      <button className="link" onClick={p.onBack}>← {t("back")}</button>
      {p.loading || !pipe ? <div className="center"><span className="spinner" /></div> : (
        <>
          <header className="detail-header">
            <span className="store-icon large">{pipe.icon}</span>
            <div className="detail-title">
              <h2>{pipe.title}</h2>
              <div className="muted">{pipe.author}{pipe.author_verified && " ✓"} · v{pipe.version} <span className="badge">{pipe.category}</span></div>
              <div><Stars rating={pipe.rating} /> {pipe.rating.toFixed(1)} ({pipe.review_count} {pipe.review_count === 1 ? t("reviewsWord").slice(0, -1)
                : t("reviewsWord")}) · {installCountText(pipe.install_count)} {t("installs")} · {t("updated")} {relativeDate(pipe.updated_at, p.now)}</div>
            </div>
            <div className="detail-actions">
              {p.isAuthor && <button className="destructive" disabled={unpublishing} onClick={unpublish}>
                {unpublishing ? <><span className="spinner small" /> UNPUBLISHING...</> : "UNPUBLISH"}</button>}
              <button className="get-button" data-action="install" disabled={p.installing || p.installed || needsReview} onClick={p.onInstall}>
                {p.installing ? <><span className="spinner small" /> INSTALLING...</> : p.installed ? t("installedLabel") : <>⤓ {t("get")}</>}
              </button>
            </div>
          </header>
          <section><h3>{t("readme")}</h3>{readme ? <Markdown text={readme} /> : <p className="muted">{t("noDescription")}</p>}</section>
          <section>
            <h3>{t("permissions")}</h3>
            <div className="kinds three">
              {DATA_KINDS.map(([k]) => <span key={k}><StateIcon state={kindState(pipe.permissions, k)} /> {t(`kinds.${k}`)}</span>)}
            </div>
            {pipe.permissions?.time_range && <p>{t("timeRange")}{pipe.permissions.time_range}</p>}
            {!!pipe.permissions?.day_restrictions?.length && <p>{t("days")}{pipe.permissions.day_restrictions.join(", ")}</p>}
            {open && (
              <div className="box warning">
                <strong>{t("unrestricted")}</strong><p>{t("unrestrictedText")}</p>
                {!pipe.author_verified && <label><input type="checkbox" data-field="reviewed" checked={reviewed}
                  onChange={(e) => setReviewed(e.target.checked)} /> {t("reviewedSource")}</label>}
              </div>
            )}
          </section>
          <section>
            <h3>{t("reviewsWord")} ({pipe.reviews.length})</h3>
            {pipe.reviews.length === 0 ? <p className="muted">{t("noReviews")}</p> : pipe.reviews.map((r, i) => (
              <div key={r.id ?? i} className="review"><Stars rating={r.rating} /> {r.author} · {relativeDate(r.created_at, p.now)}
                {r.comment && <p>{r.comment}</p>}</div>
            ))}
            {p.signedIn ? (
              <>
                <button className="link" onClick={() => setReviewOpen((o) => !o)}>{reviewOpen ? t("cancelReview") : t("writeReview")}</button>
                {reviewOpen && (
                  <div className="review-form">
                    <label>{t("rating")}</label>
                    <span className="stars input" onMouseLeave={() => setHover(0)}>
                      {[1, 2, 3, 4, 5].map((i) => <button key={i} className={(hover || rating) >= i ? "on" : "off"} onMouseEnter={() => setHover(i)}
                        onClick={() => setRating(i)}>★</button>)}
                    </span>
                    <label>{t("comment")}</label>
                    <textarea placeholder={t("commentPlaceholder")} value={comment} onChange={(e) => setComment(e.target.value)} />
                    <button disabled={rating === 0 || submitting} onClick={submitReview}>{submitting ? "SUBMITTING..." : "SUBMIT REVIEW"}</button>
                  </div>
                )}
              </>
            ) : <p className="muted">{t("signInToReview")}</p>}
          </section>
          <section>
            <button className="link" onClick={() => setSourceShown((s) => !s)}>{t("source")} {sourceShown ? "▾" : "▸"}</button>
            {sourceShown && pipe.source && <pre className="source-box">{pipe.source}</pre>}
          </section>
        </>
      )}
    </div>
  );
}

function PublishDialog(p: { signedIn: boolean; headers?: Record<string, string>; onClose(): void; onPublished(): void }) {
  const t = useTranslations("pipes.store");
  const [pipes, setPipes] = useState<{ name: string; raw_content?: string }[] | null>(null);
  const [chosen, setChosen] = useState("");
  const [title, setTitle] = useState("");
  const [description, setDescription] = useState("");
  const [icon, setIcon] = useState(WRENCH);
  const [category, setCategory] = useState("Other");
  const [redact, setRedact] = useState(true);
  const [publishing, setPublishing] = useState(false);
  const loaded = useRef(false);
  useEffect(() => {
    if (loaded.current) return;
    loaded.current = true;
    engineData(engine.GET("/pipes")).then((body) => setPipes(body.data
      .map((e) => ({ name: e.config.name ?? "", raw_content: e.raw_content })).filter((e) => e.name)))
      .catch(() => setPipes([]));
  }, []);

  const publish = useCallback(async () => {
    setPublishing(true);
    try {
      let source = pipes?.find((e) => e.name === chosen)?.raw_content;
      if (source == null) throw new Error("could not read pipe content");
      if (redact) {
        const r = redactSecrets(source);
        source = r.text;
        if (r.count > 0) toast({ title: `redacted ${r.count} secret(s) from pipe before publishing` });
      }
      await storeAnswer(engine.POST("/pipes/store/publish", { headers: p.headers,
        body: { source_md: source, title, description, icon, category: category.toLowerCase() } }));
      capture("pipe_published_to_store", { pipe: chosen });
      p.onPublished();
      toast({ title: t("published") });
      p.onClose();
    } catch (e) {
      toast({ title: t("publishFailed"), description: message(e), variant: "destructive" });
    } finally {
      setPublishing(false);
    }
  }, [pipes, chosen, redact, title, description, icon, category, p, t]);

  return (
    <div className="dialog-backdrop" onClick={p.onClose}>
      <div className="dialog" role="dialog" data-dialog="publish" onClick={(e) => e.stopPropagation()}>
        <h3>{t("publishTitle")}</h3>
        <p className="muted">{t("publishDescription")}</p>
        {p.signedIn ? (
          <div className="form">
            <label>{t("pipe")}</label>
            {pipes === null ? <div className="skeleton field" /> : (
              <select value={chosen} onChange={(e) => setChosen(e.target.value)}>
                <option value="">{t("selectPipe")}</option>
                {pipes.map((e) => <option key={e.name} value={e.name}>{e.name}</option>)}
              </select>
            )}
            <label>{t("titleLabel")}</label>
            <input placeholder={t("titlePlaceholder")} value={title} onChange={(e) => setTitle(e.target.value)} />
            <label>{t("descriptionLabel")}</label>
            <textarea placeholder={t("descriptionPlaceholder")} value={description} onChange={(e) => setDescription(e.target.value)} />
            <div className="row">
              <label>{t("icon")} <input maxLength={4} value={icon} onChange={(e) => setIcon(e.target.value)} /></label>
              <label>{t("category")} <select value={category} onChange={(e) => setCategory(e.target.value)}>
                {CATEGORIES.slice(1).map((c) => <option key={c} value={c}>{t(`categories.${c.toLowerCase()}`)}</option>)}
              </select></label>
            </div>
            <label><input type="checkbox" checked={redact} onChange={(e) => setRedact(e.target.checked)} /> {t("redact")}</label>
          </div>
        ) : <p>{t("signInToPublish")}</p>}
        <div className="dialog-buttons">
          <button className="outline" onClick={p.onClose}>{t("cancelCaps")}</button>
          {p.signedIn && <button disabled={!chosen || !title || publishing} onClick={publish}>
            {publishing ? <><span className="spinner small" /> PUBLISHING...</> : t("publishCaps")}</button>}
        </div>
      </div>
    </div>
  );
}
