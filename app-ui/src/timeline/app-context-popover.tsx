// The card that opens from an app group of the bar: how long the stretch lasted, its windows
// and sites, what was typed, copied and clicked, what was said, and a copy of it all as text.
import { useEffect, useMemo, useRef, useState } from "react";
import { useTranslations } from "use-intl";
import { copyFailure, copyText as copyToClipboard } from "../lib/clipboard";
import { openLink } from "../lib/open-external";
import { toast } from "../lib/toast";
import { commands } from "../lib/commands";
import { rawSql } from "../lib/engine";
import { CloseIcon, CopyIcon, CheckIcon } from "../components/icons";
import { actionLines, actionsQuery, clock, copyText, popoverPlacement, summarise, withoutScheme, type ActionLine } from "./app-context";
import { AppIcon, SiteIcon } from "./bar-icons";
import { inputEventOf, nameHue } from "./bar-model";
import { domainOf } from "./filters";
import type { StreamedFrame } from "./types";

export interface AppContextPopoverProps {
  appName: string;
  appNames: string[];
  frames: StreamedFrame[];
  anchor: { x: number; y: number };
  onClose(): void;
}

export function AppContextPopover(p: AppContextPopoverProps) {
  const t = useTranslations("timeline.appContext");
  const summary = useMemo(() => summarise(p.frames), [p.frames]);
  const [actions, setActions] = useState<ActionLine[] | null>(null);
  const [copied, setCopied] = useState(false);
  const card = useRef<HTMLDivElement>(null);

  const words = useMemo(() => ({ typed: t("typed"), copied: t("copied"), clicked: t("clicked"), switchedTo: t("switchedTo"),
    element: t("element"), app: t("app") }), [t]);
  useEffect(() => {
    let gone = false;
    rawSql(actionsQuery(summary.start, summary.end))
      .then((rows) => !gone && setActions(actionLines(rows.map(inputEventOf), words)))
      .catch(() => !gone && setActions(null));
    return () => {
      gone = true;
    };
  }, [summary, words]);

  // A press anywhere else closes the card; presses, clicks and the wheel inside it stay there.
  useEffect(() => {
    const onDown = (e: MouseEvent) => {
      if (!card.current?.contains(e.target as Node)) p.onClose();
    };
    document.addEventListener("mousedown", onDown);
    return () => document.removeEventListener("mousedown", onDown);
  }, [p]);

  const place = popoverPlacement(p.anchor, window.innerWidth);
  const names = p.appNames.length > 1 ? p.appNames.join(" + ") : p.appName;
  const openSite = (url: string) => {
    void openLink(url);
    commands.closeWindow("Main").catch(() => undefined);
  };
  const copy = () => {
    const text = copyText(p.appName, summary, actions ?? [], { min: t("minutes"), windows: t("windowsHeading"), urls: t("urlsHeading"),
      actions: t("actionsHeading"), audio: t("audioHeading") });
    void copyToClipboard(text).then(() => {
      setCopied(true);
      setTimeout(() => setCopied(false), 1500);
    }, (e: unknown) => toast({ title: "could not copy the summary", description: copyFailure(e), variant: "destructive" }));
  };
  const stop = (e: { stopPropagation(): void }) => e.stopPropagation();
  return (
    <div ref={card} className="app-context-popover" style={{ left: place.left, top: "auto", bottom: window.innerHeight - place.bottom,
      maxHeight: place.maxHeight }} onMouseDown={stop} onClick={stop} onWheel={stop} data-testid="app-context-popover">
      <div className="popover-head">
        <span className="popover-icons">
          {(p.appNames.length ? p.appNames : [p.appName]).map((name) => (
            <span key={name} className="popover-icon" style={{ background: `hsla(${nameHue(name)}, 40%, 55%, 0.3)` }}>
              <span className="stack-letter" aria-hidden="true">{name.charAt(0).toUpperCase()}</span>
              <AppIcon app={name} size={16} />
            </span>
          ))}
        </span>
        <span className="popover-title">{names}</span>
        <button className="popover-close" aria-label="close" onClick={p.onClose}><CloseIcon /></button>
      </div>
      <div className="popover-body" style={{ maxHeight: place.bodyMaxHeight }}>
        <p className="popover-span">~{summary.minutes} {t(summary.minutes === 1 ? "minute" : "minutes")} · {clock(summary.start)}–{clock(summary.end)}</p>
        {summary.windowCount > 0 && (
          <section>
            <h5>{summary.windowCount} {t(summary.windowCount === 1 ? "window" : "windows")}</h5>
            {summary.windows.map((w) => <div key={w.name} className="popover-line">{w.name}</div>)}
          </section>
        )}
        {summary.sites.length > 0 && (
          <section>
            <h5>{t("topSites")}</h5>
            {summary.sites.map((s) => {
              const domain = domainOf(s.name);
              return (
                <button key={s.name} className="popover-line site" onClick={() => openSite(s.name)}>
                  {domain && <SiteIcon domain={domain} size={12} />}{withoutScheme(s.name)}
                </button>
              );
            })}
          </section>
        )}
        {actions && actions.length > 0 && (
          <section>
            <h5>{actions.length} {t(actions.length === 1 ? "action" : "actions")}</h5>
            {actions.slice(0, 5).map((a, i) => <div key={i} className="popover-line">{a.symbol} {a.label}</div>)}
            {actions.length > 5 && <div className="popover-more">{t("more", { count: actions.length - 5 })}</div>}
          </section>
        )}
        {summary.transcripts.length > 0 && (
          <section>
            <h5>{summary.transcripts.length} {t(summary.transcripts.length === 1 ? "transcript" : "transcripts")}</h5>
            {summary.transcripts.slice(0, 3).map((tr, i) => (
              <div key={i} className="popover-line transcript"><span className="muted">{clock(tr.time)}</span> {tr.text}</div>
            ))}
            {summary.transcripts.length > 3 && <div className="popover-more">{t("more", { count: summary.transcripts.length - 3 })}</div>}
          </section>
        )}
      </div>
      <div className="popover-foot">
        <button className="popover-copy" onClick={copy}>{copied ? <CheckIcon /> : <CopyIcon />} {copied ? t("copied") : t("copy")}</button>
      </div>
    </div>
  );
}
