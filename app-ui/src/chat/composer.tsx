// The bottom of the chat: the prompt input with its "@" popup, active-filter chips and filter
// popover, image attachments, the context and frame other windows attached, the compact preset
// selector, and the send/stop button.
import { useEffect, useMemo, useRef, useState, type ClipboardEvent, type KeyboardEvent } from "react";
import { useTranslations } from "use-intl";
import { engine, engineData, engineUrl, rawSql, sqlText } from "../lib/engine";
import { requestCache } from "../lib/request-cache";
import type { AiPreset } from "../lib/settings-store";
import { AiPresetSelector } from "../settings/ai-preset-selector";
import { PaperclipIcon } from "../components/icons";
import {
  appTags, BUILT_IN_TAGS, insertTag, parseFilters, popupEntries, popupFilter, removeAppFilter, removeContentFilter,
  removeSpeakerFilter, removeTimeFilter, speakerTag, type FilterTag,
} from "./filters";

const MAX_SIDE = 1024;

// An image reduced so its longer side is at most 1024 pixels, as JPEG at quality 0.8; the data
// URL unchanged when it cannot be decoded.
export function reduceImage(dataUrl: string): Promise<string> {
  return new Promise((resolve) => {
    const img = new Image();
    img.onload = () => {
      const scale = Math.min(1, MAX_SIDE / Math.max(img.width, img.height));
      const canvas = document.createElement("canvas");
      canvas.width = Math.round(img.width * scale);
      canvas.height = Math.round(img.height * scale);
      const ctx = canvas.getContext("2d");
      if (!ctx) return resolve(dataUrl);
      ctx.drawImage(img, 0, 0, canvas.width, canvas.height);
      resolve(canvas.toDataURL("image/jpeg", 0.8));
    };
    img.onerror = () => resolve(dataUrl);
    img.src = dataUrl;
  });
}

const fileToDataUrl = (f: Blob) => new Promise<string>((res, rej) => {
  const r = new FileReader();
  r.onload = () => res(String(r.result));
  r.onerror = () => rej(r.error);
  r.readAsDataURL(f);
});

const APPS_QUERY = "SELECT app_name AS name, COUNT(*) AS count FROM frames WHERE timestamp > datetime('now', '-7 days') "
  + "AND app_name IS NOT NULL AND app_name != '' GROUP BY app_name ORDER BY count DESC LIMIT 100";

function useRecentApps(): string[] {
  const [apps, setApps] = useState<string[]>([]);
  useEffect(() => {
    const cached = requestCache.get<string[]>("chat:apps");
    if (cached) return setApps(cached);
    rawSql(APPS_QUERY).then((rows) => {
      const names = rows.map((r) => sqlText(r.name)).filter((n): n is string => !!n);
      requestCache.set("chat:apps", names, 5 * 60_000);
      setApps(names);
    }).catch((e) => console.error("failed to fetch items:", e));
  }, []);
  return apps;
}

async function speakerTags(name: string): Promise<FilterTag[]> {
  const list = await engineData(engine.GET("/speakers/search", { params: { query: { name } } }));
  return list.filter((s) => s.name).slice(0, 5)
    .map((s) => ({ tag: speakerTag(s.name), description: "speaker", category: "speaker" as const }));
}

export interface ComposerProps {
  input: string;
  setInput(v: string): void;
  ready: boolean;
  readinessMessage: string;
  pending: boolean;
  streaming: boolean;
  images: string[];
  setImages(v: string[]): void;
  context: { text: string; source: string } | null;
  frameId: string | null;
  clearAttached(): void;
  onSend(text: string): void;
  onStop(): void;
  onPresetChange(p: AiPreset | null): void;
  watchedPresetId: string | null;
  onWatchedPresetSelect(id: string | null): void;
  watching: boolean;
  onImage(images: string[], i: number): void;
  popupOpenRef: { current: boolean };
  inputRef: { current: HTMLTextAreaElement | null };
  chips: string[];
  chipsLabel?: string;
}

export function Composer(p: ComposerProps) {
  const t = useTranslations("chat.standalone");
  const tc = useTranslations("chat");
  const apps = useRecentApps();
  const tags = useMemo(() => [...BUILT_IN_TAGS, ...appTags(apps)], [apps]);
  const appMap = useMemo(() => Object.fromEntries(appTags(apps).map((a) => [a.tag.slice(1), a.appName!])), [apps]);
  const [popup, setPopup] = useState<string | null>(null);
  const [highlight, setHighlight] = useState(0);
  const [speakers, setSpeakers] = useState<FilterTag[]>([]);
  const [searching, setSearching] = useState(false);
  const [popover, setPopover] = useState(false);
  const [popoverSpeakers, setPopoverSpeakers] = useState<FilterTag[] | null>(null);
  const fileInput = useRef<HTMLInputElement>(null);
  p.popupOpenRef.current = popup !== null;

  useEffect(() => {
    if (popup === null || popup === "") return setSpeakers([]);
    const known = tags.some((x) => x.tag.includes(`@${popup}`));
    if (known && popup.length < 3) return setSpeakers([]);
    setSearching(true);
    const timer = setTimeout(() => speakerTags(popup).then(setSpeakers)
      .catch((e) => console.error("Error searching speakers:", e)).finally(() => setSearching(false)), 300);
    return () => clearTimeout(timer);
  }, [popup, tags]);

  const entries = popup === null ? [] : popupEntries(popup, tags, speakers);
  const parsed = parseFilters(p.input, appMap);

  const change = (value: string, caret: number) => {
    p.setInput(value);
    const f = popupFilter(value, caret);
    if (f !== popup) setHighlight(0);
    setPopup(f);
  };
  const choose = (tag: string) => {
    const el = p.inputRef.current;
    const caret = el?.selectionStart ?? p.input.length;
    const next = insertTag(p.input, caret, tag);
    p.setInput(next.text);
    setPopup(null);
    setTimeout(() => {
      el?.focus();
      el?.setSelectionRange(next.caret, next.caret);
    }, 0);
  };
  const submit = () => {
    const text = p.input.trim();
    if ((!text && p.images.length === 0) || p.pending || !p.ready) return;
    p.onSend(text);
  };
  const onKey = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.key === "/") e.stopPropagation();
    if (popup !== null && entries.length > 0) {
      if (e.key === "ArrowDown") return e.preventDefault(), setHighlight((h) => Math.min(h + 1, entries.length - 1));
      if (e.key === "ArrowUp") return e.preventDefault(), setHighlight((h) => Math.max(h - 1, 0));
      if (e.key === "Enter" || e.key === "Tab") return e.preventDefault(), choose(entries[highlight].tag);
    }
    if (e.key === "Escape" && popup !== null) return e.stopPropagation(), setPopup(null);
    if (e.key === "Enter" && !e.shiftKey && popup === null) {
      e.preventDefault();
      submit();
    }
  };
  const onPaste = async (e: ClipboardEvent) => {
    const item = [...e.clipboardData.items].find((i) => i.type.startsWith("image/"));
    const file = item?.getAsFile();
    if (!file) return;
    e.preventDefault();
    p.setImages([...p.images, await reduceImage(await fileToDataUrl(file))]);
  };
  const toggleTag = (tag: FilterTag, active: boolean) => {
    if (active) {
      p.setInput(tag.category === "time" ? removeTimeFilter(p.input, tag.tag === "@today" ? "today" : tag.tag.slice(1).replace("-", " "))
        : tag.category === "content" ? removeContentFilter(p.input)
          : tag.category === "app" ? removeAppFilter(p.input, appMap) : removeSpeakerFilter(p.input, parsed.speaker ?? ""));
      return;
    }
    let text = p.input;
    if (tag.category === "content" && parsed.contentType) text = removeContentFilter(text);
    if (tag.category === "app" && parsed.appName) text = removeAppFilter(text, appMap);
    if (tag.category === "speaker" && parsed.speaker) text = removeSpeakerFilter(text, parsed.speaker);
    p.setInput(`${tag.tag} ${text}`);
  };
  const isActive = (tag: FilterTag) =>
    tag.category === "time" ? parsed.timeRanges.some((r) => parseFilters(tag.tag, {}).timeRanges[0]?.label === r.label)
      : tag.category === "content" ? parsed.contentType === parseFilters(tag.tag, {}).contentType
        : tag.category === "app" ? parsed.appName === tag.appName : parsed.speaker !== null && tag.tag.includes(parsed.speaker);
  const activeKinds = [parsed.timeRanges.length > 0, parsed.contentType, parsed.appName, parsed.speaker].filter(Boolean).length;
  const chips: { key: string; label: string; remove(): void }[] = [
    ...parsed.timeRanges.map((r) => ({ key: `t-${r.label}`, label: `🕐 ${r.label}`, remove: () => p.setInput(removeTimeFilter(p.input, r.label)) })),
    ...(parsed.contentType ? [{ key: "c", label: `▤ ${parsed.contentType}`, remove: () => p.setInput(removeContentFilter(p.input)) }] : []),
    ...(parsed.appName ? [{ key: "a", label: `▣ ${parsed.appName}`, remove: () => p.setInput(removeAppFilter(p.input, appMap)) }] : []),
    ...(parsed.speaker ? [{ key: "s", label: `👤 ${parsed.speaker}`, remove: () => p.setInput(removeSpeakerFilter(p.input, parsed.speaker!)) }] : []),
  ];
  const groups: [string, FilterTag["category"]][] = [[t("time"), "time"], [t("contentType"), "content"], [t("apps"), "app"], [tc("bubble.speaker"), "speaker"]];

  return (
    <div className="composer">
      {p.chips.length > 0 && !p.pending && (
        <div className="suggestion-chips">
          {p.chipsLabel && <span className="chips-label">{p.chipsLabel}</span>}
          {p.chips.map((c) => <button key={c} onClick={() => p.onSend(c)}>{c}</button>)}
        </div>
      )}
      {(p.context || p.frameId) && (
        <div className="attached-context">
          {p.frameId && <img className="attached-frame" src={engineUrl(`/frames/${p.frameId}`)} alt={t("attachedFrame")} />}
          {p.context && (
            <div className="context-text"><small>{t("contextFrom")} {p.context.source === "timeline" ? t("timelineSelection") : t("search")}</small>
              <div>{p.context.text.length > 150 ? `${p.context.text.slice(0, 150)}...` : p.context.text}</div></div>
          )}
          <button aria-label="remove context" onClick={p.clearAttached}>×</button>
        </div>
      )}
      {chips.length > 0 && (
        <div className="filter-chips">
          {chips.map((c) => <span key={c.key} className="filter-chip" data-chip={c.label}>{c.label}<button onClick={c.remove}>×</button></span>)}
        </div>
      )}
      {p.images.length > 0 && (
        <div className="attached-images">
          {p.images.map((src, i) => (
            <span key={i} className="thumb"><img src={src} alt="" onClick={() => p.onImage(p.images, i)} />
              <button onClick={() => p.setImages(p.images.filter((_, k) => k !== i))}>×</button></span>
          ))}
        </div>
      )}
      {popup !== null && (entries.length > 0 || searching) && (
        <div className="tag-popup">
          {groups.map(([label, cat]) => {
            const list = entries.filter((x) => x.category === cat);
            return list.length ? (
              <div key={cat}><div className="tag-group">{label}</div>
                {list.map((x) => {
                  const i = entries.indexOf(x);
                  return <button key={x.tag} className={i === highlight ? "highlight" : ""} onMouseDown={(e) => { e.preventDefault(); choose(x.tag); }}>
                    <b>{x.tag}</b> <small>{x.description}</small></button>;
                })}</div>
            ) : null;
          })}
          {searching && <div className="searching">{t("searchingSpeakers")}</div>}
        </div>
      )}
      <div className="composer-box">
        <textarea ref={(el) => void (p.inputRef.current = el)} className="chat-input" rows={1} value={p.input} disabled={!p.ready}
          placeholder={p.ready ? t("inputPlaceholderWithFilters") : p.readinessMessage}
          onChange={(e) => {
            change(e.target.value, e.target.selectionStart);
            e.target.style.height = "auto";
            e.target.style.height = `${Math.min(e.target.scrollHeight, 150)}px`;
          }}
          onKeyDown={onKey} onPaste={onPaste} />
        <div className="composer-toolbar">
          <div className="filter-popover-wrap">
            <button className="filter-button" title={t("searchFilters")} onClick={() => {
              setPopover((o) => !o);
              if (popoverSpeakers === null) speakerTags("").then(setPopoverSpeakers).catch(() => setPopoverSpeakers([]));
            }}>{t("filter")}{activeKinds > 0 && ` (${activeKinds})`}</button>
            {popover && (
              <div className="filter-popover">
                {groups.map(([label, cat]) => {
                  const list = cat === "speaker" ? popoverSpeakers ?? [] : tags.filter((x) => x.category === cat);
                  if (cat === "speaker" && list.length === 0) return null;
                  return (
                    <div key={cat}><div className="tag-group">{label}</div>
                      {cat === "app" && list.length === 0 && <div className="empty">{t("noAppsDetected")}</div>}
                      {list.map((x) => {
                        const active = isActive(x);
                        return <button key={x.tag} className={active ? "active" : ""} onClick={() => toggleTag(x, active)}><b>{x.tag}</b> <small>{x.description}</small></button>;
                      })}</div>
                  );
                })}
              </div>
            )}
          </div>
          <button className="attach-button" title={t("attachImage")} disabled={p.pending || !p.ready} onClick={() => fileInput.current?.click()}
            aria-label={t("attachImage")}><PaperclipIcon /></button>
          <input ref={fileInput} type="file" accept=".png,.jpg,.jpeg,.gif,.webp,.bmp" hidden onChange={async (e) => {
            const f = e.target.files?.[0];
            if (f) p.setImages([...p.images, await reduceImage(await fileToDataUrl(f))]);
            e.target.value = "";
          }} />
          <div className="composer-preset">
            {p.watching
              ? <AiPresetSelector compact showLoginCta={false} controlledId={p.watchedPresetId} onControlledSelect={p.onWatchedPresetSelect} />
              : <AiPresetSelector compact showLoginCta={false} onPresetChange={p.onPresetChange} />}
          </div>
          {p.streaming
            ? <button className="send-button stop" data-stop onClick={p.onStop}>■</button>
            : <button className="send-button" data-send disabled={(!p.input.trim() && p.images.length === 0) || !p.ready} onClick={submit}>➤</button>}
        </div>
      </div>
    </div>
  );
}
