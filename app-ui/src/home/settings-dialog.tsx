// The settings dialog laid over the content area: the sections in four groups on the left,
// the chosen section on the right. Sections' own contents come later; the frame shows their
// titles.
import { useTranslations } from "use-intl";
import { SETTINGS_GROUPS } from "./sections";
import { ConnectionsSection } from "../connections/connections-section";
import { RECORD_SECTIONS } from "../sections";

export function SettingsDialog(p: { section: string; onSelect(s: string): void; onClose(): void }) {
  const t = useTranslations();
  const Body = RECORD_SECTIONS[p.section];
  return (
    <div className="settings-backdrop" data-settings-dialog onClick={p.onClose}>
      <div className="settings-panel" role="dialog" onClick={(e) => e.stopPropagation()}>
        <nav className="settings-nav">
          {SETTINGS_GROUPS.map((g) => (
            <div key={g.heading} className="settings-group">
              <div className="settings-group-heading">{t(g.heading)}</div>
              {g.sections.map((s) => (
                <button key={s} className={`settings-entry ${p.section === s ? "active" : ""}`} data-section={s}
                  onClick={() => p.onSelect(s)}>
                  {t(`settings.${s}.title`)}
                </button>
              ))}
            </div>
          ))}
        </nav>
        <div className="settings-body">
          <div className="settings-header">
            <span className="settings-title">{t(`settings.${p.section}.title`)}</span>
            <button className="settings-close" aria-label="close" onClick={p.onClose}>×</button>
          </div>
          <div className="settings-content" data-section-content={p.section}>
            {p.section === "connections" ? <ConnectionsSection /> : Body && <Body key={p.section} />}
          </div>
        </div>
      </div>
    </div>
  );
}
