// Asks the user to sign in before an action that needs an account.
import { useTranslations } from "use-intl";
import { commands } from "../lib/commands";
import { useLoginDialog } from "../lib/login-dialog";
import { Dialog } from "./dialog";
import { ArrowRightIcon } from "./icons";

export function LoginRequiredDialog() {
  const t = useTranslations("loginDialog");
  const { isOpen, setIsOpen } = useLoginDialog();
  if (!isOpen) return null;
  return (
    <Dialog title={t("loginRequired")} onClose={() => setIsOpen(false)}>
      <p>{t("pleaseLogin")}</p>
      <button className="primary-button" onClick={() => {
        commands.openLoginWindow().catch(() => undefined);
        setIsOpen(false);
      }}>{t("loginButton")} <ArrowRightIcon /></button>
    </Dialog>
  );
}
