// The dialog a window shows when a deep link announces a pipe: a store pipe ("registry:<slug>")
// with its data access, or any other address with a preview of its pipe.md, installed only when
// the user confirms. Any web page can open such a link, so nothing is fetched before the user
// asks: the details or the preview when they ask for them (once), the pipe itself when they
// install it. Every window runs the deep link and asks here (askToInstallPipe); one showing the
// same address already stays as it is, and a dialog answered in one window closes in the others.
// Another part of the application may announce a pipe to every window ("install-pipe").
import { useEffect, useRef, useState } from "react";
import { useTranslations } from "use-intl";
import { capture } from "../lib/analytics";
import { emit, listen } from "../lib/bridge";
import { engine, engineData } from "../lib/engine";
import { toast } from "../lib/toast";
import { DataAccessSummary } from "./pipe-store";
import { normalizeStorePipe, previewLines, type StorePipe } from "./store-model";

export interface PipeInstallRequest {
  url: string;
  name?: string;
}

// The dialogs mounted in this page; askToInstallPipe reaches them without the shell, which
// hands a page's own events to the other pages only.
const askers = new Set<(request: PipeInstallRequest) => void>();

export function askToInstallPipe(request: PipeInstallRequest): void {
  askers.forEach((ask) => ask(request));
}

export function InstallPipeDialog() {
  const t = useTranslations("pipes.install");
  const [request, setRequest] = useState<PipeInstallRequest | null>(null);
  const [asked, setAsked] = useState(false);
  const [loading, setLoading] = useState(false);
  const [preview, setPreview] = useState<string | null>(null);
  const [record, setRecord] = useState<StorePipe | null>(null);
  const [installing, setInstalling] = useState(false);
  const shown = useRef<string | null>(null);  // the address the dialog shows

  useEffect(() => {
    const open = (wanted: PipeInstallRequest | undefined) => {
      const url = wanted?.url;
      if (typeof url !== "string" || shown.current === url) return;
      shown.current = url;
      console.log("[install-pipe] asking whether to install", url);
      setRequest({ url, name: wanted?.name });
      setAsked(false);
      setLoading(false);
      setPreview(null);
      setRecord(null);
    };
    askers.add(open);
    const offs = [
      listen<PipeInstallRequest>("install-pipe", (e) => open(e.payload)),
      listen<PipeInstallRequest>("install-pipe-answered", (e) => {
        if (shown.current === null || e.payload?.url !== shown.current) return;
        shown.current = null;
        setRequest(null);
      }),
    ];
    return () => {
      askers.delete(open);
      offs.forEach((off) => off.then((f) => f()));
    };
  }, []);

  // The store entry's details, or the linked pipe.md, fetched once when the user asks for them.
  const show = async (url: string) => {
    setAsked(true);
    setLoading(true);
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
  };

  if (!request) return null;
  const store = request.url.startsWith("registry:");
  const answered = () => {
    shown.current = null;
    setRequest(null);
    emit("install-pipe-answered", { url: request.url }).catch(() => undefined);
  };
  const cancel = () => {
    capture("pipe_install_cancelled", { url: request.url });
    answered();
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
      answered();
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
        {!asked ? (
          <button className="outline" data-action="preview" onClick={() => show(request.url)}>
            {store ? t("showDetails") : t("showPreview")}</button>
        ) : loading ? <p><span className="spinner small" /> {store ? t("loadingDetails") : t("loadingContent")}</p>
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
