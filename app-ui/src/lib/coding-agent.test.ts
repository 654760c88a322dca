import { describe, expect, it } from "vitest";
import { checkAgain, readAgentCheck, type AgentCheck, type CheckAgainDeps } from "./coding-agent";

const failed = {
  available: false, path: null, state: "failed", package: "@gb/agent@9.9.9", name: "@gb/agent", version: "9.9.9",
  reason: "The coding agent @gb/agent@9.9.9 could not be installed: the package registry does not have it.",
  error: "pi installation failed: Resolving dependencies\nerror: GET http://127.0.0.1:9/@gb%2fagent - 404\n",
};

describe("the shell's pi_check answer", () => {
  it("keeps the sentence and the registry's words apart", () => {
    expect(readAgentCheck(failed)).toEqual({
      available: false, state: "failed", reason: failed.reason, packageSpec: "@gb/agent@9.9.9", name: "@gb/agent", version: "9.9.9",
      detail: "pi installation failed: Resolving dependencies\nerror: GET http://127.0.0.1:9/@gb%2fagent - 404",
    });
  });
  it("says something plain when an older shell gave no sentence", () => {
    expect(readAgentCheck({ available: false, state: "not_installed", package: "a@1" })?.reason).toBe("The coding agent a@1 is not installed.");
    expect(readAgentCheck({ available: true, path: "/x" })?.state).toBe("installed");
    expect(readAgentCheck("nonsense")).toBeNull();
  });
});

// A shell stand-in that records what "check again" did in order.
function deps(over: Partial<CheckAgainDeps> & { after?: AgentCheck | null; engine?: string | null } = {}) {
  const calls: string[] = [];
  const d: CheckAgainDeps = {
    save: async (patch) => void calls.push(`save ${JSON.stringify(patch)}`),
    install: async () => void calls.push("install"),
    installed: async () => (calls.push("installed?"), true),
    check: async () => (calls.push("check"), over.after === undefined ? readAgentCheck({ ...failed, state: "installed", available: true, reason: "", error: null }) : over.after),
    enginePackage: async () => (calls.push("engine?"), over.engine === undefined ? "@gb/agent@9.9.9" : over.engine),
    restartEngine: async () => void calls.push("restart"),
    ...over,
  };
  return { d, calls };
}

describe("check again", () => {
  it("saves the package, listens for the outcome before installing, and restarts the engine only when it runs another package", async () => {
    const same = deps();
    expect(await checkAgain(" @gb/agent ", "9.9.9", same.d)).toMatchObject({ kind: "done", engineRestarted: false });
    expect(same.calls).toEqual(['save {"agentPackageName":"@gb/agent","agentPackageVersion":"9.9.9"}', "installed?", "install", "check", "engine?"]);

    const other = deps({ engine: "@gb/agent@1.0.0" });
    expect(await checkAgain("@gb/agent", "9.9.9", other.d)).toMatchObject({ kind: "done", engineRestarted: true });
    expect(other.calls.at(-1)).toBe("restart");
  });

  it("empty fields go back to the build's default; bad ones are refused before anything is saved", async () => {
    const empty = deps();
    await checkAgain("", " ", empty.d);
    expect(empty.calls[0]).toBe("save {}");
    for (const [name, version, field] of [["../../x", "1.0.0", "name"], ["Agent", "1.0.0", "name"], ["a", "--global", "version"]] as const) {
      const bad = deps();
      expect(await checkAgain(name, version, bad.d)).toEqual({ kind: "invalid", field });
      expect(bad.calls).toEqual([]);
    }
  });

  it("a failed install is told with the shell's words and the state after it; the engine is left alone", async () => {
    const refused = deps({ install: async () => { throw new Error("Could not find bun. Install from https://bun.sh"); }, after: readAgentCheck(failed) });
    const out = await checkAgain("@gb/agent", "9.9.9", refused.d);
    expect(out).toMatchObject({ kind: "failed", message: "Could not find bun. Install from https://bun.sh" });
    expect(refused.calls).not.toContain("restart");

    const notThere = deps({ after: readAgentCheck(failed) });
    expect(await checkAgain("@gb/agent", "9.9.9", notThere.d)).toMatchObject({ kind: "done", engineRestarted: false, check: { state: "failed" } });
    expect(notThere.calls).not.toContain("engine?");
  });
});
