// The deep-link procedure every window runs for each URL the shell hands over. Its effects go
// through `deps` so that the checks are tested without a shell.
import type { ToastInput } from "./toast";
import type { WindowId } from "./commands";

export interface DeepLinkDeps {
  toast(t: ToastInput): void;
  showWindow(w: WindowId): Promise<unknown>;
  emit(event: string, payload: unknown): Promise<unknown>;
  loadUser(token: string, force: boolean, apiKey: string): Promise<void>;
  setPendingNavigation(p: { timestamp: string; frameId?: string }): void;
  setChangelog(show: boolean): void;
  // Asks the user of this window whether to install the pipe at `url` (nothing is fetched first).
  askToInstallPipe(request: { url: string; name?: string }): void;
  log(...args: unknown[]): void;
}

// Secrets never reach a log line: the values of `api_key` and `token` are replaced.
export function redactDeepLink(url: string): string {
  return url.replace(/([?&](?:api_key|token)=)[^&#]*/gi, "$1[redacted]");
}

export function validateApiKey(key: string): string | null {
  if (key.trim() === "") return "API key cannot be empty";
  if (!key.startsWith("bw_sk_")) return "Invalid API key format";
  if (key.length < 20) return "API key is too short";
  return null;
}

const destructive = (title: string, description?: string): ToastInput => ({ title, description, variant: "destructive" });

export async function handleDeepLink(text: string, deps: DeepLinkDeps): Promise<void> {
  let url: URL | null = null;
  try {
    url = new URL(text);
  } catch {
    url = null;
  }
  const host = url?.host ?? "";
  const path = url?.pathname ?? "";
  const param = (k: string) => url?.searchParams.get(k) ?? null;

  if (text.includes("api_key=")) {
    const key = param("api_key") ?? "";
    const token = param("token");
    if (!token) {
      deps.toast(destructive("登录信息不完整", "缺少身份认证令牌，请重新登录"));
    } else {
      const bad = validateApiKey(key);
      if (bad) {
        deps.toast(destructive("API Key 无效", bad));
      } else {
        try {
          await deps.loadUser(token, false, key);
          await deps.showWindow({ Home: { page: null } });
          deps.toast({ title: "登录成功！", description: "您已成功登录青梧阁" });
          deps.log("[deeplink] login successful, preset watcher will restart Pi with new apiKey");
        } catch (e) {
          deps.log("failed to verify token:", e instanceof Error ? e.message : "error");
          deps.toast(destructive("登录失败", "无法验证身份，请重试"));
        }
      }
    }
  }

  if (host === "auth" && path.includes("google-calendar")) {
    const success = param("success") === "true";
    const error = param("error");
    await deps.emit("google-calendar-auth-result", { success, error });
    deps.toast(success
      ? { title: "google calendar connected!", description: "your google calendar is now linked" }
      : destructive("google calendar connection failed", error || "something went wrong"));
  }

  if (text.includes("settings") || text.includes("home")) await deps.showWindow({ Home: { page: null } }).catch(() => {});
  if (text.includes("changelog")) deps.setChangelog(true);
  // An onboarding link brings its window forward. The welcome page's link back completes the
  // reading step through the shell alone, which checks the key of the page it opened.
  if (text.includes("onboarding")) {
    try {
      await deps.showWindow("Onboarding");
    } catch (e) {
      deps.log("Failed to show onboarding window:", e);
    }
  }

  if (path === "timeline" || path === "/timeline" || host === "timeline") {
    const ts = param("timestamp") ?? param("start_time");
    if (ts !== null) {
      if (Number.isNaN(new Date(ts).getTime())) {
        deps.toast(destructive("无效的时间戳", "时间戳格式不正确，请使用 ISO8601 格式"));
        deps.log("[deeplink] Invalid timestamp format:", ts);
        return;
      }
      try {
        deps.setPendingNavigation({ timestamp: ts });
        await deps.showWindow("Main");
        await deps.emit("navigate-to-timestamp", ts);
        deps.toast({ title: "正在跳转", description: `正在跳转到 ${new Date(ts).toLocaleString()}` });
        deps.log("[deeplink] Navigating to timestamp:", ts);
      } catch (e) {
        deps.log("[deeplink] Failed to navigate to timestamp:", e);
        deps.toast(destructive("跳转失败", "无法跳转到指定的时间点"));
      }
    }
  }

  if ((host === "install-pipe" || path === "install-pipe" || path === "/install-pipe") && param("url")) {
    const raw = param("url")!;
    let reason: string | null = null;
    try {
      const pipe = new URL(raw);
      if (pipe.protocol !== "https:" && pipe.protocol !== "http:") reason = `不支持的 URL 协议: ${pipe.protocol}，仅支持 https:, http:`;
    } catch {
      reason = `无效的 URL 格式: ${raw}`;
    }
    if (reason) {
      deps.toast(destructive("无效的 Pipe URL", reason));
      deps.log("[deeplink] Invalid pipe URL:", raw);
    } else {
      deps.askToInstallPipe({ url: raw, name: param("name") ?? undefined });
      deps.log("[deeplink] Pipe installation initiated:", raw);
    }
  }

  if (path.startsWith("/frame/") || host === "frame") {
    const m = host === "frame" ? /^\/(\d+)$/.exec(path) : /^\/frame\/(\d+)$/.exec(path);
    if (!m) {
      deps.toast(destructive("无效的 Frame ID", "Frame ID 必须是纯数字格式"));
      deps.log("[deeplink] Invalid frame ID format:", path);
      return;
    }
    const id = m[1];
    try {
      deps.setPendingNavigation({ timestamp: "", frameId: id });
      await deps.showWindow("Main");
      await deps.emit("navigate-to-frame", id);
      deps.toast({ title: "正在跳转到 Frame", description: `正在跳转到 Frame ${id}` });
      deps.log("[deeplink] Navigating to frame:", id);
    } catch (e) {
      deps.log("[deeplink] Failed to navigate to frame:", e);
      deps.toast(destructive("跳转失败", "无法跳转到指定的 Frame"));
    }
  }
}
