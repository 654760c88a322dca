// The product's introduction, version, website and the acknowledgement of the project it grew from.
import { useEffect, useState } from "react";
import { useTranslations } from "use-intl";
import { invoke } from "../lib/bridge";
import { openLink } from "../lib/open-external";
import { useSettings } from "../components/settings-provider";
import "./sections.css";

export function AboutSection() {
  const t = useTranslations("settings.about");
  const { settings } = useSettings();
  const [version, setVersion] = useState<string | null>(null);
  useEffect(() => {
    invoke<string>("plugin:app|version").then(setVersion, () => undefined);
  }, []);
  const site = typeof settings.websiteUrl === "string" && /^https?:\/\//.test(settings.websiteUrl) ? settings.websiteUrl : null;
  return (
    <div className="rec-section" data-records="about">
      <div>{t("introduction")}</div>
      <div className="rec-row"><div className="rec-content"><b>{t("version")}</b><div data-version>{version ?? t("loading")}</div></div></div>
      {site && (
        <div className="rec-row"><div className="rec-content"><b>{t("relatedLinks")}</b><div>{t("website")}</div>
          <button className="rec-order" onClick={() => void openLink(site)}>
            {site.replace(/^https?:\/\//, "")} →</button>
        </div></div>
      )}
      <div className="rec-row rec-tinted"><div className="rec-content"><b>{t("openSourceTitle")}</b><div>{t("openSource")}</div></div></div>
    </div>
  );
}
