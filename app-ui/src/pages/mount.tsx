import { StrictMode, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import { GlobalErrorBoundary } from "../components/error-boundary";
import { RootLayout } from "../components/root-layout";
import { installDragRegions } from "../lib/drag-region";
import "../styles.css";

// Lost browser storage: reload once, after a second.
let reloading = false;
window.addEventListener("unhandledrejection", (e) => {
  const reason = e.reason as { message?: string } | string | undefined;
  const text = typeof reason === "string" ? reason : reason?.message ?? "";
  if (!text.includes("Connection to Indexed Database server lost")) return;
  e.preventDefault();
  if (reloading) return;
  reloading = true;
  console.log("IndexedDB server lost — reloading page in 1s");
  setTimeout(() => window.location.reload(), 1000);
});

export function mount(page: ReactNode, options: { bare?: boolean } = {}) {
  installDragRegions();
  createRoot(document.getElementById("root")!).render(
    <StrictMode>
      <GlobalErrorBoundary>
        <RootLayout bare={options.bare}>{page}</RootLayout>
      </GlobalErrorBoundary>
    </StrictMode>,
  );
}
