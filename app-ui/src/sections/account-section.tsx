// Who is signed in to the product account, with sign-in (the shell's sign-in window; the
// account arrives later through the settings record) and sign-out. Its texts are fixed.
import { useState } from "react";
import { commands } from "../lib/commands";
import { toast } from "../lib/toast";
import { useSettings } from "../components/settings-provider";
import { useSignInConfigured } from "../components/sign-in-button";
import { maskPhone } from "./records";
import "./sections.css";

export function AccountSection() {
  const { settings, resetSetting } = useSettings();
  const user = (settings.user ?? {}) as { token?: string | null; name?: string | null; phone?: string | null; email?: string | null };
  const signedIn = !!user.token;
  // The shell's reason when the sign-in page cannot be opened (e.g. no sign-in address is set).
  const [signInError, setSignInError] = useState<string | null>(null);
  // Without the sign-in page's address (the setting login_url) there is nothing to open.
  const configured = useSignInConfigured() !== false;

  const signIn = async () => {
    try {
      const res = await commands.openLoginWindow();
      setSignInError(res.status === "error" ? res.error : null);
    } catch (e) {
      console.error("failed to open login window:", e);
      toast({ title: "无法打开登录页面", description: "请检查网络连接后重试", variant: "destructive" });
    }
  };
  const signOut = async () => {
    await resetSetting("user");
    await commands.piUpdateConfig(null, null).catch(() => undefined);
    toast({ title: "已退出登录" });
  };

  return (
    <div className="rec-section" data-records="account" data-signed-in={signedIn ? "yes" : "no"}>
      <div><b>账户</b><div className="rec-sub">{signedIn ? `已登录${user.name ? ` · ${user.name}` : ""}` : "未登录"}</div></div>
      {signedIn ? (
        <>
          <div className="rec-row"><div className="rec-content">
            {user.name && <div>👤 {user.name}</div>}
            {user.phone && <div>手机号 {maskPhone(user.phone)}</div>}
            {user.email && <div>邮箱 {user.email}</div>}
          </div></div>
          <div className="rec-toolbar"><button className="rec-order" onClick={() => void signOut()}>⎋ 退出登录</button></div>
        </>
      ) : (
        <div className="rec-row rec-center"><div className="rec-content">
          <div>👤</div><b>登录青梧阁</b>
          <button className="rec-wide" data-action="sign-in" disabled={!configured} onClick={() => void signIn()}>登录账号 →</button>
          {!configured && <div className="rec-sub" data-sign-in-unconfigured="">登录未配置：请把 login_url 设为登录页面的地址</div>}
          {signInError && <div className="rec-sub" role="alert" data-sign-in-error="">无法登录：{signInError}</div>}
        </div></div>
      )}
    </div>
  );
}
