// Asks the user to sign in before an action that needs an account.
import { useTranslations } from "use-intl";
import { useLoginDialog } from "../lib/login-dialog";
import { Dialog } from "./dialog";
import { ArrowRightIcon } from "./icons";
import { SignInButton } from "./sign-in-button";

export function LoginRequiredDialog() {
  const t = useTranslations("loginDialog");
  const { isOpen, setIsOpen } = useLoginDialog();
  if (!isOpen) return null;
  return (
    <Dialog title={t("loginRequired")} onClose={() => setIsOpen(false)}>
      <p>{t("pleaseLogin")}</p>
      <SignInButton className="primary-button" label={<>{t("loginButton")} <ArrowRightIcon /></>} onOpened={() => setIsOpen(false)} />
    </Dialog>
  );
}
