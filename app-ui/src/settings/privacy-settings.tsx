// The "privacy" section: PII redaction, incognito windows, the application and URL filters
// with their pickers, and analytics, applied to the engine with Apply & Restart.
import { useEffect, useState } from "react";
import { useTranslations } from "use-intl";
import { rawSql } from "../lib/engine";
import { appIconUrl, faviconUrl } from "../timeline/icon-sources";
import { ApplyRestart, Card, Description, GroupHeading, SwitchRow } from "./controls";
import { applyFilterChange, filterOptions, overMatchingUrls, recentItems, type FilterKey, type RecentItem } from "./filter-logic";
import { MultiSelect } from "./multi-select";
import { restartTexts, useSectionChange } from "./use-section-change";
import "./settings.css";

function useRecent(kind: "window" | "url"): RecentItem[] {
  const [items, setItems] = useState<RecentItem[]>([]);
  useEffect(() => {
    let gone = false;
    recentItems(kind, (sql) => rawSql(sql)).then((i) => !gone && setItems(i));
    return () => {
      gone = true;
    };
  }, [kind]);
  return items;
}

export function PrivacySettings() {
  const t = useTranslations("settings.privacy");
  const section = useSectionChange({
    validate: false,
    texts: restartTexts(t, "updatingPrivacySettings"),
  });
  const { settings, change } = section;
  const apps = useRecent("window");
  const urls = useRecent("url");
  const list = (k: FilterKey) => (Array.isArray(settings[k]) ? (settings[k] as string[]) : []);
  const labels = { captures: t("captures"), visits: t("visitsWeek") };
  const appOptions = (k: FilterKey) => filterOptions(apps, list(k), "app", labels, appIconUrl);
  const urlOptions = filterOptions(urls, list("ignoredUrls"), "url", labels, (d) => faviconUrl(d, settings.faviconServiceUrl));
  const onPick = (k: FilterKey) => (next: string[]) => {
    const partial = applyFilterChange(settings, k, next);
    if (partial) void change(partial);
  };
  const card = (k: FilterKey, title: string, tip: string, placeholder: string, options: ReturnType<typeof appOptions>) => (
    <Card name={k}>
      <div className="setting-title">{title}<span className="setting-tip" title={tip}>ⓘ</span></div>
      <MultiSelect name={k} options={options} value={list(k)} onChange={onPick(k)} placeholder={placeholder} allowCustom
        overflowLabel={(count) => t("more", { count })} />
      {k === "ignoredUrls" && overMatchingUrls(list(k)) && <div className="warning-note" data-field="over-match">{t("shortPatternsMayOverMatch")}</div>}
    </Card>
  );

  return (
    <div className="settings-section" data-settings-body="privacy">
      <Description>{t("contentFilteringPiiRedactionTelemetry")}</Description>
      <ApplyRestart pending={section.restartPending} applying={section.applying} blocked={false} label={t("applyRestart")} onApply={section.apply} />
      <GroupHeading>{t("redaction")}</GroupHeading>
      <SwitchRow name="pii" title={t("piiRemoval")} tooltip={t("automaticallyRedactsPersonallyIdentifiableInformation")}
        description={t("redactEmailsPhonesSsnsCredit")} checked={settings.usePiiRemoval === true} onChange={(on) => change({ usePiiRemoval: on })} />
      <SwitchRow name="incognito" title={t("ignoreIncognitoWindows")} tooltip={t("automaticallyDetectsSkipsPrivateIncognito")}
        description={t("skipAllPrivateBrowsingSessions")} checked={settings.ignoreIncognitoWindows !== false}
        onChange={(on) => change({ ignoreIncognitoWindows: on })} />
      <GroupHeading>{t("contentFilters")}</GroupHeading>
      {card("ignoredWindows", t("ignoredApps"), t("appsMatchingThesePatternsWill"), t("selectAppsIgnore"), appOptions("ignoredWindows"))}
      {card("includedWindows", t("includedApps"), t("whenSetOnlyAppsMatching"), t("onlyCaptureTheseAppsOptional"), appOptions("includedWindows"))}
      {card("ignoredUrls", t("ignoredUrls"), "Browser URLs matching these patterns will not be captured. Add your bank's domain, e.g. chase.com, to skip banking sites.",
        "e.g. chase.com, bankofamerica.com", urlOptions)}
      <GroupHeading>{t("telemetry")}</GroupHeading>
      <SwitchRow name="analytics" title={t("analytics")} description={t("anonymousUsageData")} checked={settings.analyticsEnabled === true}
        onChange={(on) => change({ analyticsEnabled: on })} />
    </div>
  );
}
