// The MCP server package as the AI application panels show it: asked of the shell (which asks
// the package registry) when a panel opens and on "check again"; the tiles take the last answer.
// Its name and version are settings (empty: the build's). A package the registry cannot give is
// said in one sentence, the registry's words behind "details".
import { useEffect, useState } from "react";
import { useTranslations } from "use-intl";
import { AgentNotice } from "../components/agent-notice";
import { useSettings } from "../components/settings-provider";
import { validPackageName, validPackageVersion } from "../lib/coding-agent";
import { commands } from "../lib/commands";
import { readMcpPackage, type McpPackage } from "./connections-model";

let current: Promise<McpPackage> | null = null;

export function checkMcpPackage(again = false): Promise<McpPackage> {
  if (!current || again) {
    current = commands.mcpPackageCheck().then(readMcpPackage,
      (e: unknown) => readMcpPackage({ status: "error", error: e instanceof Error ? e.message : String(e) }));
  }
  return current;
}

// Asked again each time a panel opens: the registry may have the package by now.
export function useMcpPackage(): { pkg: McpPackage | null; recheck(): Promise<void> } {
  const [pkg, setPkg] = useState<McpPackage | null>(null);
  useEffect(() => {
    let gone = false;
    void checkMcpPackage(true).then((p) => !gone && setPkg(p));
    return () => {
      gone = true;
    };
  }, []);
  const recheck = async () => {
    setPkg(null);
    setPkg(await checkMcpPackage(true));
  };
  return { pkg, recheck };
}

export function McpPackageNotice({ pkg, recheck }: { pkg: McpPackage | null; recheck(): Promise<void> }) {
  const t = useTranslations("connections.mcpPackage");
  const { settings, updateSettings } = useSettings();
  const [editing, setEditing] = useState(false);
  const [name, setName] = useState("");
  const [version, setVersion] = useState("");
  const [invalid, setInvalid] = useState<"name" | "version" | null>(null);
  useEffect(() => {
    setName(typeof settings.mcpPackageName === "string" ? settings.mcpPackageName : "");
    setVersion(typeof settings.mcpPackageVersion === "string" ? settings.mcpPackageVersion : "");
  }, [settings.mcpPackageName, settings.mcpPackageVersion]);

  if (!pkg) return <p className="muted small" data-mcp-package="checking">{t("checking")}</p>;
  const save = async () => {
    const n = name.trim();
    const v = version.trim();
    if (n !== "" && !validPackageName(n)) return setInvalid("name");
    if (v !== "" && !validPackageVersion(v)) return setInvalid("version");
    setInvalid(null);
    await updateSettings({ mcpPackageName: n === "" ? undefined : n, mcpPackageVersion: v === "" ? undefined : v });
    await recheck();
  };
  const [shownName, shownVersion] = pkg.spec.includes("@", 1) ? [pkg.spec.slice(0, pkg.spec.lastIndexOf("@")),
    pkg.spec.slice(pkg.spec.lastIndexOf("@") + 1)] : [pkg.spec, ""];
  return (
    <div className="mcp-package" data-mcp-package={pkg.state}>
      {pkg.state === "available"
        ? <p className="muted small">{t("runs", { package: pkg.spec })} <button className="link-button" data-action="mcp-package-change"
            onClick={() => setEditing((e) => !e)}>{t("change")}</button></p>
        : <AgentNotice reason={pkg.reason} detail={pkg.detail} state={pkg.state} className="error-line mcp-package-notice" />}
      {(editing || pkg.state !== "available") && (
        <div className="agent-package">
          <label>
            <span>{t("packageName")}</span>
            <input className="text-input" data-field="mcpPackageName" value={name} placeholder={shownName} onChange={(e) => setName(e.target.value)} />
          </label>
          <label>
            <span>{t("packageVersion")}</span>
            <input className="text-input narrow" data-field="mcpPackageVersion" value={version} placeholder={shownVersion}
              onChange={(e) => setVersion(e.target.value)} />
          </label>
          <button className="small-button" data-action="mcp-package-check" onClick={() => void save()}>{t("checkAgain")}</button>
        </div>
      )}
      {invalid && <div className="field-error" role="alert">{invalid === "name" ? t("invalidName") : t("invalidVersion")}</div>}
    </div>
  );
}
