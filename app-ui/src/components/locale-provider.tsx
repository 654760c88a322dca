import { createContext, useContext, useEffect, useState, type ReactNode } from "react";
import { IntlProvider } from "use-intl";
import en from "../i18n/en.json";
import zh from "../i18n/zh.json";
import { useSettings } from "./settings-provider";

export type Locale = "en" | "zh";
export const TABLES: Record<Locale, Record<string, unknown>> = { en, zh };
export const LANGUAGE_NAMES: Record<Locale, string> = { en: "English", zh: "中文（简体）" };

const LocaleContext = createContext<{ locale: Locale; setLocale(l: Locale): void }>({ locale: "en", setLocale: () => {} });

export function useLocale() {
  return useContext(LocaleContext);
}

function browserLocale(): Locale {
  return typeof navigator !== "undefined" && navigator.language?.toLowerCase().startsWith("zh") ? "zh" : "en";
}

export function LocaleProvider({ children }: { children: ReactNode }) {
  const { settings, isSettingsLoaded, updateSettings } = useSettings();
  const [locale, setLocaleState] = useState<Locale | null>(null);

  // Chosen while rendering, not in an effect: the page's content renders in the same pass as
  // the loaded settings instead of one commit (and often one painted frame) later.
  if (isSettingsLoaded) {
    const wanted = settings.language === "en" || settings.language === "zh" ? settings.language : null;
    const next = locale === null ? wanted ?? browserLocale() : wanted && wanted !== locale ? wanted : locale;
    if (next !== locale) setLocaleState(next);
  }

  useEffect(() => {
    if (locale) document.documentElement.lang = locale;
  }, [locale]);

  if (!locale) return null;
  const setLocale = (l: Locale) => {
    setLocaleState(l);
    updateSettings({ language: l }).catch((e) => console.error("[i18n] Failed to persist locale:", e));
  };
  return (
    <LocaleContext.Provider value={{ locale, setLocale }}>
      {/* A missing key renders as empty text; formatting errors are ignored. */}
      <IntlProvider locale={locale} messages={TABLES[locale] as never} onError={() => {}} getMessageFallback={() => ""}>
        {children}
      </IntlProvider>
    </LocaleContext.Provider>
  );
}
