// The AI section's coding agent: which package runs the chat and the pipes (its name and
// version are settings), whether it is installed and, when not, why in one sentence with the
// install's own words behind "details"; "check again" saves the package and installs it again.
import { useCallback, useEffect, useState } from "react";
import { useTranslations } from "use-intl";
import { AgentNotice } from "../components/agent-notice";
import { useSettings } from "../components/settings-provider";
import { listen } from "../lib/bridge";
import { checkAgain, readAgentCheck, type AgentCheck } from "../lib/coding-agent";
import { commands } from "../lib/commands";
import { engine, engineData } from "../lib/engine";
import { Card } from "./controls";

const INSTALL_WAIT_MS = 10 * 60 * 1000;  // the shell's own limit for one install

async function currentCheck(): Promise<AgentCheck | null> {
  const r = await commands.piCheck();
  return r.status === "ok" ? readAgentCheck(r.data) : null;
}

// The next pi_installed event's outcome (false when none comes in time).
function nextInstallOutcome(): Promise<boolean> {
  return new Promise((resolve) => {
    let off: (() => void) | null = null;
    let done = false;
    const finish = (ok: boolean) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      off?.();
      resolve(ok);
    };
    const timer = setTimeout(() => finish(false), INSTALL_WAIT_MS);
    void listen("pi_installed", (e) => finish(e.payload === true || e.payload === "true")).then((f) => (done ? f() : (off = f)));
  });
}

export function CodingAgentCard() {
  const t = useTranslations("codingAgent");
  const { settings, updateSettings } = useSettings();
  const [check, setCheck] = useState<AgentCheck | null>(null);
  const [name, setName] = useState("");
  const [version, setVersion] = useState("");
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const [invalid, setInvalid] = useState<"name" | "version" | null>(null);

  const refresh = useCallback(async () => setCheck(await currentCheck().catch(() => null)), []);
  useEffect(() => {
    void refresh();
  }, [refresh]);
  useEffect(() => {
    setName(typeof settings.agentPackageName === "string" ? settings.agentPackageName : "");
    setVersion(typeof settings.agentPackageVersion === "string" ? settings.agentPackageVersion : "");
  }, [settings.agentPackageName, settings.agentPackageVersion]);

  const run = async () => {
    setBusy(true);
    setMessage(null);
    setInvalid(null);
    const outcome = await checkAgain(name, version, {
      save: (patch) => updateSettings(patch),
      install: async () => {
        const r = await commands.piInstall();
        if (r.status === "error") throw new Error(r.error);
      },
      installed: nextInstallOutcome,
      check: currentCheck,
      enginePackage: async () => {
        const health = await engineData(engine.GET("/health"));
        return health.coding_agent?.package ?? null;
      },
      restartEngine: async () => {
        await commands.stopGlimmerbox();
        const r = await commands.spawnGlimmerbox(null);
        if (r.status === "error") throw new Error(r.error);
      },
    }).catch((e: unknown) => ({ kind: "failed" as const, message: e instanceof Error ? e.message : String(e), check: null }));
    if (outcome.kind === "invalid") {
      setInvalid(outcome.field);
    } else {
      if (outcome.check) setCheck(outcome.check);
      if (outcome.kind === "failed") setMessage(outcome.message);
      else if (outcome.engineRestarted) setMessage(t("engineRestarted"));
    }
    setBusy(false);
  };

  const installed = check?.state === "installed";
  return (
    <Card name="coding-agent">
      <div className="setting-title">{t("title")}</div>
      <p className="setting-description">{t("description")}</p>
      {check && (installed
        ? <div className="agent-ok" data-agent-state="installed">✓ {t("installed", { package: check.packageSpec })}</div>
        : <AgentNotice reason={check.reason} detail={check.detail} state={check.state} className="error-line" />)}
      <div className="agent-package">
        <label>
          <span>{t("packageName")}</span>
          <input className="text-input" data-field="agentPackageName" value={name} placeholder={check?.name ?? ""}
            disabled={busy} onChange={(e) => setName(e.target.value)} />
        </label>
        <label>
          <span>{t("packageVersion")}</span>
          <input className="text-input narrow" data-field="agentPackageVersion" value={version} placeholder={check?.version ?? ""}
            disabled={busy} onChange={(e) => setVersion(e.target.value)} />
        </label>
        <button className="small-button" data-action="agent-check-again" disabled={busy} onClick={() => void run()}>
          {busy ? t("checking") : t("checkAgain")}
        </button>
      </div>
      {invalid && <div className="field-error" role="alert">{invalid === "name" ? t("invalidName") : t("invalidVersion")}</div>}
      {message && <div className="muted small" role="status" data-agent-message="">{message}</div>}
      <p className="muted small">{t("protocolNote")}</p>
    </Card>
  );
}

// Under the provider choice of the preset editor: a preset names the model, but the chat and
// pipes reach it through the coding agent, which must be installed as well.
export function PresetNeedsAgentNote() {
  const t = useTranslations("codingAgent");
  const [check, setCheck] = useState<AgentCheck | null>(null);
  useEffect(() => {
    let gone = false;
    void currentCheck().then((c) => !gone && setCheck(c), () => undefined);
    return () => {
      gone = true;
    };
  }, []);
  return (
    <div className="preset-agent-note" data-preset-agent-note={check?.state ?? ""}>
      <p className="muted small">{t("presetNeedsAgent")}</p>
      {check && check.state !== "installed" && <AgentNotice reason={check.reason} detail={check.detail} className="error-line" />}
    </div>
  );
}
