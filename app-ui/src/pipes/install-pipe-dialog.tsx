// The dialog every window shows when a deep link announces a pipe ("install-pipe"): a store
// pipe ("registry:<slug>") with its data access, or any other address with a preview of its
// pipe.md, installed only when the user confirms.
import { useEffect, useState } from "react";
import { useTranslations } from "use-intl";
import { capture } from "../lib/analytics";
import { listen } from "../lib/bridge";
import { engine, engineData } from "../lib/engine";
import { toast } from "../lib/toast";
import { DataAccessSummary } from "./pipe-store";
import { normalizeStorePipe, previewLines, type StorePipe } from "./store-model";

interface Request {
  url: string;
  name?: string;
}

export function InstallPipeDialog() {
  const t = useTranslations("pipes.install");
  const [request, setRequest] = useState<Request | null>(null);
  const [loading, setLoading] = useState(false);
  const [preview, setPreview] = useState<string | null>(null);
  const [record, setRecord] = useState<StorePipe | null>(null);
  const [installing, setInstalling] = useState(false);

  useEffect(() => {
    const off = listen<Request>("install-pipe", (e) => {
      const url = e.payload?.url;
      if (typeof url !== "string") return;
      setRequest({ url, name: e.payload.name });
      setPreview(null);
      setRecord(null);
      setLoading(true);
      (async () => {
        try {
          if (url.startsWith("registry:")) {
            const body = await engineData(engine.GET("/pipes/store/{slug}", { params: { path: { slug: url.slice("registry:".length) } } }));
            if (body.error) throw new Error(body.error);
            const data = body.data;
            setRecord(normalizeStorePipe(data && typeof data === "object" && !Array.isArray(data) ? (data as Record<string, unknown>) : body));
          } else {
            const r = await fetch(url);
            if (!r.ok) throw new Error(`HTTP ${r.status}`);
            setPreview(await r.text());
          }
        } catch (err) {
          console.error(url.startsWith("registry:") ? "failed to fetch registry pipe:" : "failed to fetch pipe preview:", err);
        } finally {
          setLoading(false);
        }
      })();
    });
    return () => {
      off.then((f) => f());
    };
  }, []);

  if (!request) return null;
  const store = request.url.startsWith("registry:");
  const cancel = () => {
    capture("pipe_install_cancelled", { url: request.url });
    setRequest(null);
  };
  const install = async () => {
    setInstalling(true);
    try {
      const body = store
        ? await engineData(engine.POST("/pipes/store/install", { body: { slug: request.url.slice("registry:".length) } }))
        : await engineData(engine.POST("/pipes/install", { body: { source: request.url } }));
      if (body?.error) throw new Error(body.error);
      const name = body?.name ?? request.name ?? "";
      capture("pipe_installed_via_deeplink", { url: request.url, name, source: store ? "registry" : "url" });
      toast({ title: `pipe "${name}" installed`, description: t("installedHint") });
      setRequest(null);
    } catch (e) {
      toast({ title: t("failed"), description: e instanceof Error ? e.message : String(e), variant: "destructive" });
    } finally {
      setInstalling(false);
    }
  };
  const lines = preview !== null ? previewLines(preview) : null;
  return (
    <div className="dialog-backdrop" onClick={cancel}>
      <div className="dialog" role="dialog" data-dialog="install-pipe" onClick={(e) => e.stopPropagation()}>
        <h3>{t("title")}</h3>
        <p className="muted">{store ? t("storeDescription") : t("linkDescription")}</p>
        <div className="url-box">{request.url}</div>
        {loading ? <p><span className="spinner small" /> {store ? t("loadingDetails") : t("loadingContent")}</p>
          : record ? (
            <div><strong>{record.title}</strong><p className="muted">{t("by", { author: record.author })}</p>
              <DataAccessSummary permissions={record.permissions} /></div>
          ) : lines ? (
            <div className="box"><div className="box-title">{t("preview")}</div>
              <pre className="preview" data-preview>{lines.lines.join("\n")}</pre>
              {lines.more > 0 && <p className="muted">... {lines.more} more lines</p>}</div>
          ) : <p className="muted">{t("noPreview")}</p>}
        <div className="dialog-buttons">
          <button className="outline" onClick={cancel}>{t("cancel")}</button>
          <button data-action="install" disabled={installing} onClick={install}>
            {installing ? <><span className="spinner small" /> {t("installing")}</> : t("install")}</button>
        </div>
      </div>
    </div>
  );
}
