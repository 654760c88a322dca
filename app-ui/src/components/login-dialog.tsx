// Asks the user to sign in before an action that needs an account.
import { useTranslations } from "use-intl";
import { commands } from "../lib/commands";
import { useLoginDialog } from "../lib/login-dialog";
import { ArrowRightIcon, CloseIcon } from "./icons";

export function LoginRequiredDialog() {
  const t = useTranslations("loginDialog");
  const tHeader = useTranslations("header");
  const { isOpen, setIsOpen } = useLoginDialog();
  if (!isOpen) return null;
  return (
    <div className="dialog-backdrop" onClick={() => setIsOpen(false)}>
      <div className="dialog" role="dialog" aria-labelledby="login-title" onClick={(e) => e.stopPropagation()}>
        <button className="dialog-close" aria-label={tHeader("close")} onClick={() => setIsOpen(false)}><CloseIcon /></button>
        <h3 id="login-title">{t("loginRequired")}</h3>
        <p>{t("pleaseLogin")}</p>
        <button className="primary-button" onClick={() => {
          commands.openLoginWindow().catch(() => undefined);
          setIsOpen(false);
        }}>{t("loginButton")} <ArrowRightIcon /></button>
      </div>
    </div>
  );
}
