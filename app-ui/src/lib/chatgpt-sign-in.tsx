// The ChatGPT account as the pages offer it: whether it is signed in, whether sign-in can work at
// all on this installation (it needs a client id registered with the provider, a setting of the
// user's own), and the sign-in or sign-out on a press. Every page that offers the sign-in uses
// this, so none of them offers a button that can only fail without saying why.
import { useCallback, useEffect, useState } from "react";
import { commands } from "./commands";

export interface ChatgptAccount {
  signedIn: boolean;
  // What to set before the sign-in can work; null when it is configured (or not yet known).
  setupHint: string | null;
  busy: boolean;
  // The shell's reason when the last sign-in failed.
  error: string | null;
  toggle(): Promise<void>;
}

export function useChatgptAccount(active: boolean): ChatgptAccount {
  const [signedIn, setSignedIn] = useState(false);
  const [setupHint, setSetupHint] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    if (!active) return;
    let gone = false;
    commands.chatgptOauthStatus().then((r) => {
      if (gone || r.status !== "ok") return;
      setSignedIn(r.data.logged_in);
      setSetupHint(r.data.configured ? null : r.data.setup_hint);
    }).catch(() => undefined);
    return () => void (gone = true);
  }, [active]);
  const toggle = useCallback(async () => {
    setBusy(true);
    setError(null);
    try {
      if (signedIn) {
        const out = await commands.chatgptOauthLogout();
        if (out.status === "error") setError(out.error);
        else setSignedIn(false);
      } else {
        const r = await commands.chatgptOauthLogin();
        if (r.status === "ok" && r.data) setSignedIn(true);
        else if (r.status === "error") setError(r.error);
      }
    } finally {
      setBusy(false);
    }
  }, [signedIn]);
  return { signedIn, setupHint, busy, error, toggle };
}

// The reason the sign-in cannot be used, or why it failed, under its button.
export function ChatgptAccountNotice({ account }: { account: ChatgptAccount }) {
  const text = account.setupHint ?? account.error;
  return text ? <small className="error-text" role="alert" data-chatgpt-notice="">{text}</small> : null;
}
