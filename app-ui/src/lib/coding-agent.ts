// The coding agent as the pages tell the user about it: the shell's pi_check answer read into
// one record (the plain sentence, the installer's own words as the detail behind it, the
// package), and the settings' "check again": the package the user names saved, installed
// again, and, when the engine still runs pipes with another package, the engine restarted so
// that pipes use the new one.

export interface AgentCheck {
  available: boolean;
  state: "installed" | "installing" | "not_installed" | "failed";
  reason: string;          // one sentence, "" when installed
  detail: string | null;   // what the install said (the registry's answer), for "details"
  packageSpec: string;     // name@version
  name: string;
  version: string;
}

const STATES = new Set(["installed", "installing", "not_installed", "failed"]);
const notInstalled = (spec: string) => `The coding agent${spec ? ` ${spec}` : ""} is not installed.`;

export function readAgentCheck(answer: unknown): AgentCheck | null {
  if (!answer || typeof answer !== "object") return null;
  const a = answer as Record<string, unknown>;
  const text = (v: unknown) => (typeof v === "string" ? v : "");
  const state = STATES.has(text(a.state)) ? (a.state as AgentCheck["state"]) : a.available === true ? "installed" : "not_installed";
  const packageSpec = text(a.package);
  let reason = text(a.reason);
  if (!reason && state !== "installed") reason = notInstalled(packageSpec);
  const detail = text(a.error).trim();
  return {
    available: a.available === true,
    state,
    reason,
    detail: detail === "" ? null : detail,
    packageSpec,
    name: text(a.name),
    version: text(a.version),
  };
}

// The coding agent's part of /health or GET /pipes ({state, reason, error, package}), or null
// when it is installed or not named.
export function agentProblem(agent: unknown): { state: string; reason: string; detail: string | null; packageSpec: string } | null {
  if (!agent || typeof agent !== "object") return null;
  const a = agent as Record<string, unknown>;
  if (typeof a.state !== "string" || a.state === "installed") return null;
  const packageSpec = typeof a.package === "string" ? a.package : "";
  const reason = typeof a.reason === "string" && a.reason ? a.reason : notInstalled(packageSpec);
  const detail = typeof a.error === "string" && a.error.trim() ? a.error.trim() : null;
  return { state: a.state, reason, detail, packageSpec };
}

// A package name ("name" or "@scope/name", lower case) and version as the shell takes them: it
// ignores anything else and keeps the build's default, so the page refuses it first.
export function validPackageName(name: string): boolean {
  return /^(@[a-z0-9~-][a-z0-9._~-]*\/)?[a-z0-9~-][a-z0-9._~-]*$/.test(name);
}
export function validPackageVersion(version: string): boolean {
  return /^[A-Za-z0-9.+][A-Za-z0-9.+-]*$/.test(version);
}

export interface CheckAgainDeps {
  save(patch: { agentPackageName?: string; agentPackageVersion?: string }): Promise<void>;
  // pi_install: resolves once the install started; rejects with the shell's text.
  install(): Promise<void>;
  // Resolves with the outcome of the install that started (pi_installed true or false).
  installed(): Promise<boolean>;
  check(): Promise<AgentCheck | null>;
  // The package the engine's pipes use now (its /health), or null when it cannot be asked.
  enginePackage(): Promise<string | null>;
  restartEngine(): Promise<void>;
}

export type CheckAgainOutcome =
  | { kind: "invalid"; field: "name" | "version" }
  | { kind: "failed"; message: string; check: AgentCheck | null }
  | { kind: "done"; check: AgentCheck | null; engineRestarted: boolean };

// Empty fields stand for the build's defaults (saved as absent).
export async function checkAgain(name: string, version: string, deps: CheckAgainDeps): Promise<CheckAgainOutcome> {
  const n = name.trim();
  const v = version.trim();
  if (n !== "" && !validPackageName(n)) return { kind: "invalid", field: "name" };
  if (v !== "" && !validPackageVersion(v)) return { kind: "invalid", field: "version" };
  await deps.save({ agentPackageName: n === "" ? undefined : n, agentPackageVersion: v === "" ? undefined : v });
  const outcome = deps.installed();
  try {
    await deps.install();
  } catch (e) {
    return { kind: "failed", message: e instanceof Error ? e.message : String(e), check: await deps.check().catch(() => null) };
  }
  await outcome;
  const check = await deps.check().catch(() => null);
  let engineRestarted = false;
  if (check?.state === "installed" && check.packageSpec) {
    const running = await deps.enginePackage().catch(() => null);
    if (running !== null && running !== check.packageSpec) {
      await deps.restartEngine();
      engineRestarted = true;
    }
  }
  return { kind: "done", check, engineRestarted };
}
