// The settings dialog laid over the content area: the sections in four groups on the left,
// the chosen section on the right. Only the chosen section's body is rendered.
import type { ComponentType } from "react";
import { useTranslations } from "use-intl";
import { DisplaySettings } from "../settings/display-settings";
import { GeneralSettings } from "../settings/general-settings";
import { PrivacySettings } from "../settings/privacy-settings";
import { RecordingSettings } from "../settings/recording-settings";
import { SectionIcon } from "../settings/section-icons";
import { ShortcutSettings } from "../settings/shortcut-settings";
import { StorageSettings } from "../settings/storage-settings";
import { SETTINGS_GROUPS } from "./sections";
import { AiPresetsSettings } from "../settings/ai-presets-section";
import { CodingAgentCard } from "../settings/coding-agent-card";
import { ConnectionsSection } from "../connections/connections-section";
import { RECORD_SECTIONS } from "../sections";

const BODIES: Record<string, ComponentType> = {
  general: GeneralSettings, display: DisplaySettings, recording: RecordingSettings, shortcuts: ShortcutSettings,
  privacy: PrivacySettings, storage: StorageSettings,
};

export function SettingsDialog(p: { section: string; onSelect(s: string): void; onClose(): void }) {
  const t = useTranslations();
  const Body = BODIES[p.section] ?? RECORD_SECTIONS[p.section];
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
                  <SectionIcon section={s} /> {t(`settings.${s}.title`)}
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
            {p.section === "ai" ? <><AiPresetsSettings /><CodingAgentCard /></> : p.section === "connections" ? <ConnectionsSection />
              : Body && <Body key={p.section} />}
          </div>
        </div>
      </div>
    </div>
  );
}
