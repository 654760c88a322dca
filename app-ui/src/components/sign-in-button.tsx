// Sign in, where an action needs the product's account: the sign-in page in the browser, or,
// in a build whose sign-in address (the setting login_url) is not configured, that said plainly
// with the way to a preset of the user's own (Settings -> AI). A sign-in page that did not open
// is said with the shell's reason.
import { useEffect, useState, type ReactNode } from "react";
import { useTranslations } from "use-intl";
import { commands } from "../lib/commands";

export function useSignInConfigured(): boolean | null {
  const [configured, setConfigured] = useState<boolean | null>(null);
  useEffect(() => {
    let gone = false;
    commands.getEnv("login_url").then((url) => !gone && setConfigured(url.trim() !== ""), () => !gone && setConfigured(false));
    return () => {
      gone = true;
    };
  }, []);
  return configured;
}

export function SignInButton({ label, className, onOpened }: { label: ReactNode; className?: string; onOpened?(): void }) {
  const t = useTranslations("signInNotice");
  const configured = useSignInConfigured();
  const [error, setError] = useState<string | null>(null);
  if (configured === null) return null;
  if (!configured) {
    return (
      <div className="sign-in-notice" data-sign-in="not-configured">
        <p role="status">{t("notConfigured")}</p>
        <button className={className} data-action="own-preset"
          onClick={() => void commands.showWindow({ Home: { page: "ai" } }).then(() => onOpened?.(), () => undefined)}>
          {t("addOwnPreset")}</button>
      </div>
    );
  }
  return (
    <>
      <button className={className} data-action="sign-in" onClick={async () => {
        const r = await commands.openLoginWindow().catch((e: unknown) => ({ status: "error" as const, error: String(e) }));
        setError(r.status === "error" ? r.error : null);
        if (r.status === "ok") onOpened?.();
      }}>{label}</button>
      {error && <p className="error-text" role="alert" data-sign-in-error="">{t("signInFailed")}: {error}</p>}
    </>
  );
}
