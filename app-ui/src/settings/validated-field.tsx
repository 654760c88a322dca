// Form fields that check their own text: the built-in rules (required, length) at each
// keystroke, the caller's rule and change callback after a pause in typing.
import { useEffect, useRef, useState, type InputHTMLAttributes, type TextareaHTMLAttributes } from "react";
import type { FieldCheck } from "./ai-presets";

interface Common {
  label?: string;
  hint?: string;
  validate?(value: string): FieldCheck;
  onValueChange?(value: string, isValid: boolean): void;
  debounceMs?: number;
  showIcon?: boolean;
  required?: boolean;
  minLength?: number;
  maxLength?: number;
  value: string;
}

// The built-in rules, in order; null when they pass.
export function builtInError(value: string, o: { label?: string; required?: boolean; minLength?: number; maxLength?: number }): string | null {
  if (o.required && !value.trim()) return `${o.label || "Field"} is required`;
  if (o.minLength !== undefined && value.length < o.minLength) return `Minimum ${o.minLength} characters required`;
  if (o.maxLength !== undefined && value.length > o.maxLength) return `Maximum ${o.maxLength} characters allowed`;
  return null;
}

function useValidated(p: Common) {
  const [text, setText] = useState(p.value);
  const [touched, setTouched] = useState(false);
  const [check, setCheck] = useState<FieldCheck>({ isValid: true });
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => setText(p.value), [p.value]);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  const change = (v: string) => {
    setText(v);
    setTouched(true);
    const own = builtInError(v, p);
    setCheck(own ? { isValid: false, error: own } : { isValid: true });
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      const result = own ? { isValid: false, error: own } : p.validate ? p.validate(v) : { isValid: true };
      setCheck(result);
      p.onValueChange?.(v, result.isValid);
    }, p.debounceMs ?? 300);
  };
  const state = !touched ? "" : check.error ? "error" : check.warning ? "warning" : p.validate && text ? "valid" : "";
  const below = touched && (check.error || check.warning) ? check.error || check.warning : p.hint;
  const icon = p.showIcon !== false && state ? <span className={`field-icon ${state}`} title={check.error || check.warning || "Valid"}>
    {state === "valid" ? "✓" : "!"}</span> : null;
  const label = p.label ? <label>{p.label}{p.required && <span className="required">*</span>}</label> : null;
  const foot = <div className={`field-foot ${state}`}><span>{below}</span>{p.maxLength !== undefined && <span>{text.length}/{p.maxLength}</span>}</div>;
  return { text, change, state, icon, label, foot, touch: () => setTouched(true) };
}

type Attrs<T> = Omit<T, "value" | "onChange" | "required" | "minLength" | "maxLength">;

export function ValidatedInput(p: Common & Attrs<InputHTMLAttributes<HTMLInputElement>>) {
  const { label: _l, hint: _h, validate: _v, onValueChange: _c, debounceMs: _d, showIcon: _s, required: _r, minLength: _mi, maxLength: _ma, value: _val, ...attrs } = p;
  const f = useValidated(p);
  return (
    <div className="validated-field">
      {f.label}
      <div className="field-row"><input {...attrs} className={`field ${f.state}`} value={f.text} onChange={(e) => f.change(e.target.value)} onBlur={f.touch} />{f.icon}</div>
      {f.foot}
    </div>
  );
}

export function ValidatedTextarea(p: Common & Attrs<TextareaHTMLAttributes<HTMLTextAreaElement>>) {
  const { label: _l, hint: _h, validate: _v, onValueChange: _c, debounceMs: _d, showIcon: _s, required: _r, minLength: _mi, maxLength: _ma, value: _val, ...attrs } = p;
  const f = useValidated(p);
  return (
    <div className="validated-field">
      {f.label}
      <div className="field-row"><textarea {...attrs} className={`field ${f.state}`} value={f.text} onChange={(e) => f.change(e.target.value)} onBlur={f.touch} />{f.icon}</div>
      {f.foot}
    </div>
  );
}
