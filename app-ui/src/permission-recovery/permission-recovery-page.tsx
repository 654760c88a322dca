// The window shown when recording stopped for a withdrawn permission: it watches the
// permissions every 3 s and, once screen and microphone are usable, restarts the engine and
// closes itself.
import { useEffect, useRef, useState } from "react";
import { useTranslations } from "use-intl";
import { invoke } from "../lib/bridge";
import { capture } from "../lib/analytics";
import { usePlatform } from "../hooks/use-platform";
import { canResume, resumeRecording, rowState, type PermissionsCheck } from "./recovery";
import "../onboarding/onboarding.css";

const ROWS = [
  { key: "screenRecording", label: "screen", description: "captureDisplay", macOnly: false },
  { key: "microphone", label: "microphone", description: "transcribeAudio", macOnly: false },
  { key: "accessibility", label: "accessibility", description: "readTextFromApps", macOnly: true },
] as const;

export function PermissionRecoveryPage() {
  const t = useTranslations("onboarding.permissions");
  const { isMac } = usePlatform();
  const [check, setCheck] = useState<PermissionsCheck | null>(null);
  const resolved = useRef(false);
  const timer = useRef<ReturnType<typeof setInterval> | null>(null);

  const runCheck = async () => {
    try {
      const result = await invoke<PermissionsCheck>("do_permissions_check", { initialCheck: false });
      setCheck(result);
    } catch (e) {
      console.error("failed to check permissions:", e);
    }
  };

  useEffect(() => {
    void runCheck();
    timer.current = setInterval(() => void runCheck(), 3000);
    return () => {
      if (timer.current) clearInterval(timer.current);
    };
  }, []);

  const ready = canResume(check);
  useEffect(() => {
    if (!ready || resolved.current) return;
    resolved.current = true;
    if (timer.current) clearInterval(timer.current);
    setTimeout(() => void resumeRecording({
      stop: () => invoke("stop_glimmerbox").catch((e) => e),
      spawn: () => invoke("spawn_glimmerbox", { overrideArgs: null }).catch((e) => e),
      close: () => invoke("close_window", { window: "PermissionRecovery" }),
    }), 1000);
  }, [ready]);

  return (
    <div className="rec-frame">
      <div className="rec-drag" data-drag-region="" />
      {ready ? (
        <div className="rec-fixed">✓ {t("allFixedResuming")}</div>
      ) : (
        <div className="rec-col">
          <div className="rec-heading">{t("recordingPaused")}<div className="onb-row-sub">{t("permissionsRevoked")}</div></div>
          <div className="onb-rows">
            {ROWS.filter((r) => !r.macOnly || isMac).map((r) => {
              const state = rowState(check?.[r.key]);
              return (
                <button key={r.key} className="onb-row" data-state={state} disabled={state !== "denied"} onClick={async () => {
                  capture("permission_recovery_manual_fix", { permission: r.key });
                  await invoke("request_permission", { permission: r.key }).catch(() => undefined);
                  await runCheck();
                }}>
                  <span className={`onb-badge${state === "checking" ? " spin" : ""}`}>{state === "checking" ? "↻" : state === "granted" ? "✓" : "•"}</span>
                  <span className="onb-row-text"><span className="onb-row-title">{t(r.label)}</span><span className="onb-row-sub">{t(r.description)}</span></span>
                  <span className="onb-row-state">{state === "granted" ? t("ok") : state === "denied" ? t("grant") : ""}</span>
                </button>
              );
            })}
          </div>
          <div className="onb-small center">{t("closesAutomatically")}</div>
        </div>
      )}
    </div>
  );
}
