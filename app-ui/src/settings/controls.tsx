// Small building blocks the settings sections share: cards, rows with a switch, headings and
// the pair of Apply & Restart buttons.
import type { ReactNode } from "react";
import { RefreshIcon } from "../components/icons";

export function Switch(p: { checked: boolean; onChange(v: boolean): void; disabled?: boolean; name?: string }) {
  return (
    <button type="button" role="switch" aria-checked={p.checked} data-switch={p.name} disabled={p.disabled}
      className={`switch ${p.checked ? "on" : ""}`} onClick={() => p.onChange(!p.checked)}>
      <span className="switch-thumb" />
    </button>
  );
}

export function Card(p: { children: ReactNode; className?: string; name?: string }) {
  return <div className={`settings-card ${p.className ?? ""}`} data-card={p.name}>{p.children}</div>;
}

// A card with a title, a line under it, an optional tooltip and a control at the right.
export function SettingRow(p: { title: ReactNode; description?: ReactNode; tooltip?: string; children?: ReactNode; name?: string }) {
  return (
    <Card name={p.name}>
      <div className="setting-row">
        <div className="setting-text">
          <div className="setting-title">{p.title}{p.tooltip && <span className="setting-tip" title={p.tooltip}>ⓘ</span>}</div>
          {p.description && <div className="setting-description">{p.description}</div>}
        </div>
        <div className="setting-control">{p.children}</div>
      </div>
    </Card>
  );
}

export function SwitchRow(p: { title: ReactNode; description?: ReactNode; tooltip?: string; checked: boolean; onChange(v: boolean): void;
  name: string; disabled?: boolean }) {
  return (
    <SettingRow title={p.title} description={p.description} tooltip={p.tooltip} name={p.name}>
      <Switch checked={p.checked} onChange={p.onChange} name={p.name} disabled={p.disabled} />
    </SettingRow>
  );
}

export function GroupHeading(p: { children: ReactNode }) {
  return <h3 className="settings-group-title">{p.children}</h3>;
}

// Shown only while a restart is pending: one at the top right, a larger one floating at the
// bottom right of the scrolled section. Both disabled while applying or while errors stand.
export function ApplyRestart(p: { pending: boolean; applying: boolean; blocked: boolean; label: string; onApply(): void }) {
  if (!p.pending && !p.applying) return null;
  const button = (cls: string) => (
    <button className={`apply-restart ${cls}`} data-apply-restart={cls} disabled={p.applying || p.blocked} onClick={p.onApply}>
      {p.applying ? <span className="spinner" /> : <RefreshIcon />} {p.label}
    </button>
  );
  return (
    <>
      <div className="apply-restart-top">{button("top")}</div>
      <div className="apply-restart-float">{button("float")}</div>
    </>
  );
}

export function Description(p: { children: ReactNode }) {
  return <p className="section-description">{p.children}</p>;
}
