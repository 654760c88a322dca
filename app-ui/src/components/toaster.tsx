import { useToastStore } from "../lib/toast";

// Recorded text reaches the page only as React text nodes, never as markup.
export function Toaster() {
  // Select the list itself: a selector that builds a new array each time never settles.
  const toasts = useToastStore((s) => s.toasts).filter((t) => t.open);
  return (
    <div className="toaster" role="status">
      {toasts.map((t) => (
        <div key={t.id} className={`toast ${t.variant === "destructive" ? "destructive" : ""}`}>
          <div className="toast-title">{t.title}</div>
          {t.description && <div className="toast-description">{t.description}</div>}
          {t.action && (
            <button className="toast-action" aria-label={t.action.altText} onClick={() => {
              t.action?.onClick();
              useToastStore.getState().dismiss(t.id);
            }}>{t.action.label}</button>
          )}
          <button className="toast-close" onClick={() => useToastStore.getState().dismiss(t.id)}>×</button>
        </div>
      ))}
    </div>
  );
}
