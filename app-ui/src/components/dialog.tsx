// A modal card over a dimmed page: a click beside it or on its close button closes it.
import type { ReactNode } from "react";
import { useTranslations } from "use-intl";
import { CloseIcon } from "./icons";

export function Dialog({ title, onClose, className = "", children }: { title: string; onClose(): void; className?: string;
  children: ReactNode }) {
  const t = useTranslations("header");
  return (
    <div className="dialog-backdrop" onClick={onClose}>
      <div className={`dialog ${className}`} role="dialog" aria-label={title} onClick={(e) => e.stopPropagation()}>
        <button className="dialog-close" aria-label={t("close")} onClick={onClose}><CloseIcon /></button>
        <h3>{title}</h3>
        {children}
      </div>
    </div>
  );
}
