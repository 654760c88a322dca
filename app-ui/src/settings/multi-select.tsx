// A controlled multi-select: badges of the chosen values on its trigger, a searchable list with
// "(Select All)", custom values typed in, and a footer to clear or close.
import { useState } from "react";
import { AppsIcon, GlobeIcon } from "../components/icons";
import type { Option } from "./filter-logic";

function OptionIcon(p: { option?: Option }) {
  const [failed, setFailed] = useState(false);
  const fallback = p.option?.icon === "globe" ? <GlobeIcon /> : p.option?.icon === "app" ? <AppsIcon /> : null;
  if (!p.option?.iconUrl || failed) return fallback;
  return (
    <img className="option-icon" src={p.option.iconUrl} alt="" width={14} height={14} onError={() => setFailed(true)}
      onLoad={(e) => e.currentTarget.naturalWidth <= 2 && setFailed(true)} />
  );
}

export function MultiSelect(p: { name: string; options: Option[]; value: string[]; onChange(v: string[]): void; placeholder?: string;
  overflowLabel?(count: number): string; allowCustom?: boolean }) {
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState("");
  const byValue = new Map(p.options.map((o) => [o.value, o]));
  const needle = search.trim().toLowerCase();
  const matches = p.options.filter((o) => !needle || o.label.toLowerCase().includes(needle) || o.value.toLowerCase().includes(needle));
  const customs = p.value.filter((v) => !byValue.has(v)).map((v) => ({ value: v, label: v } as Option));
  const selected = [...matches.filter((o) => p.value.includes(o.value)), ...customs.filter((c) => !needle || c.value.toLowerCase().includes(needle))];
  const others = matches.filter((o) => !p.value.includes(o.value));
  const toggle = (v: string) => p.onChange(p.value.includes(v) ? p.value.filter((x) => x !== v) : [...p.value, v]);
  const addCustom = () => {
    const v = search.trim();
    if (!p.allowCustom || !v || p.value.includes(v) || byValue.has(v)) return;
    p.onChange([...p.value, v]);
    setSearch("");
  };
  const allSelected = p.options.length > 0 && p.options.every((o) => p.value.includes(o.value));
  const extra = p.value.length - 3;

  return (
    <div className="multi-select" data-multiselect={p.name} onKeyDown={(e) => e.key === "Escape" && setOpen(false)}>
      <div className="ms-trigger" role="button" tabIndex={0} onClick={() => setOpen((o) => !o)}>
        {p.value.length === 0 && <span className="ms-placeholder">{p.placeholder ?? "Select options"}</span>}
        {p.value.slice(0, 3).map((v) => (
          <span key={v} className="badge" data-badge={v}>
            <OptionIcon option={byValue.get(v)} />{byValue.get(v)?.label ?? v}
            <button className="badge-x" aria-label={`remove ${v}`} onClick={(e) => { e.stopPropagation(); p.onChange(p.value.filter((x) => x !== v)); }}>x</button>
          </span>
        ))}
        {extra > 0 && (
          <span className="badge">
            {p.overflowLabel ? p.overflowLabel(extra) : `+ ${extra} more`}
            <button className="badge-x" aria-label="keep three" onClick={(e) => { e.stopPropagation(); p.onChange(p.value.slice(0, 3)); }}>x</button>
          </span>
        )}
        {p.value.length > 0 && <button className="badge-x" aria-label="clear" onClick={(e) => { e.stopPropagation(); p.onChange([]); }}>x</button>}
        <span className="ms-chevron">▾</span>
      </div>
      {open && (
        <div className="ms-list">
          <input className="text-input" placeholder="Search..." value={search} autoFocus onChange={(e) => setSearch(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") {
                e.preventDefault();
                addCustom();
              } else if (e.key === "Backspace" && search === "" && p.value.length > 0) {
                p.onChange(p.value.slice(0, -1));
              }
            }} />
          {matches.length === 0 && selected.length === 0 && (p.allowCustom && needle
            ? <button className="list-entry" onClick={addCustom}>Add "{search.trim()}"</button>
            : <div className="setting-note">No results found.</div>)}
          {p.options.length > 0 && (
            <button className="list-entry" data-option="(Select All)"
              onClick={() => p.onChange(allSelected ? [] : [...new Set([...p.value, ...p.options.map((o) => o.value)])])}>
              <input type="checkbox" readOnly checked={allSelected} /> (Select All)
            </button>
          )}
          {[...selected, ...others].map((o) => (
            <button key={o.value} className="list-entry" data-option={o.value} onClick={() => toggle(o.value)}>
              <input type="checkbox" readOnly checked={p.value.includes(o.value)} /> <OptionIcon option={o} /> {o.label}
              {!byValue.has(o.value) && <span className="badge">custom</span>}
              {o.description && <span className="option-description">{o.description}</span>}
            </button>
          ))}
          <div className="ms-footer">
            {p.value.length > 0 && <button className="small-button" onClick={() => p.onChange([])}>Clear</button>}
            <button className="small-button" onClick={() => setOpen(false)}>Close</button>
          </div>
        </div>
      )}
    </div>
  );
}
