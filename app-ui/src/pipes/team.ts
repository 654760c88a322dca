// The user's team on the product's team service, shared by the pipes and privacy sections. A
// team's shared configurations are sealed with AES-GCM under the team's key; without the key
// they stay sealed and only the team filter works.
import { useCallback, useEffect, useState } from "react";

export interface TeamConfig {
  key: string;
  config_type: string;
  scope: string;
  value_encrypted: string;
  nonce: string;
  value?: unknown;
}

export interface TeamState {
  team: { id: string; name: string } | null;
  role: string | null;
  configs: TeamConfig[];
  loading: boolean;
  error: string | null;
}

const b64 = (bytes: Uint8Array) => btoa(String.fromCharCode(...bytes));
const unb64 = (text: string) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));

async function importKey(raw: string): Promise<CryptoKey> {
  return crypto.subtle.importKey("raw", unb64(raw), "AES-GCM", false, ["encrypt", "decrypt"]);
}

export async function sealValue(keyB64: string, value: unknown): Promise<{ value_encrypted: string; nonce: string }> {
  const nonce = crypto.getRandomValues(new Uint8Array(12));
  const sealed = await crypto.subtle.encrypt({ name: "AES-GCM", iv: nonce }, await importKey(keyB64),
    new TextEncoder().encode(JSON.stringify(value)));
  return { value_encrypted: b64(new Uint8Array(sealed)), nonce: b64(nonce) };
}

export async function openValue(keyB64: string, c: Pick<TeamConfig, "value_encrypted" | "nonce">): Promise<unknown> {
  const plain = await crypto.subtle.decrypt({ name: "AES-GCM", iv: unb64(c.nonce) }, await importKey(keyB64), unb64(c.value_encrypted));
  return JSON.parse(new TextDecoder().decode(plain));
}

// The names of the pipes shared with the team.
export function sharedPipeNames(configs: TeamConfig[]): Set<string> {
  return new Set(configs.filter((c) => c.config_type === "pipe" && c.scope === "team").map((c) => c.key));
}

// `teamKey` gives the team key of a team id (Base64), or null when none is kept.
export function useTeam(base: string, token: string | null, teamKey: (teamId: string) => Promise<string | null>) {
  const [state, setState] = useState<TeamState>({ team: null, role: null, configs: [], loading: false, error: null });
  const [key, setKey] = useState<string | null>(null);
  const headers = useCallback(() => ({ Authorization: `Bearer ${token}`, "Content-Type": "application/json" }), [token]);

  const loadConfigs = useCallback(async (k: string | null) => {
    const r = await fetch(`${base}/api/team/configs`, { headers: headers() });
    const configs: TeamConfig[] = r.ok ? ((await r.json())?.configs ?? []) : [];
    if (k) {
      for (const c of configs) {
        try {
          c.value = await openValue(k, c);
        } catch {
          // a configuration that does not open keeps no value
        }
      }
    }
    setState((s) => ({ ...s, configs }));
  }, [base, headers]);

  useEffect(() => {
    if (!token) return;
    let gone = false;
    setState((s) => ({ ...s, loading: true }));
    (async () => {
      try {
        const r = await fetch(`${base}/api/team`, { headers: headers() });
        if (!r.ok) throw new Error("failed to fetch team");
        const body = await r.json();
        if (gone) return;
        if (!body?.team) return setState({ team: null, role: null, configs: [], loading: false, error: null });
        const k = await teamKey(String(body.team.id)).catch(() => null);
        setKey(k);
        setState((s) => ({ ...s, team: body.team, role: body.role ?? null, loading: false, error: null }));
        await loadConfigs(k);
      } catch (e) {
        if (!gone) setState((s) => ({ ...s, loading: false, error: e instanceof Error ? e.message : String(e) }));
      }
    })();
    return () => {
      gone = true;
    };
  }, [base, token, headers, teamKey, loadConfigs]);

  const pushConfig = useCallback(async (configType: string, configKey: string, value: unknown) => {
    if (!state.team || !key) throw new Error("no team key available");
    const sealed = await sealValue(key, value);
    const r = await fetch(`${base}/api/team/configs`, { method: "PUT", headers: headers(),
      body: JSON.stringify({ scope: "team", config_type: configType, key: configKey, ...sealed }) });
    if (!r.ok) {
      const body = await r.json().catch(() => null);
      throw new Error(body?.error || "failed to push config");
    }
    await loadConfigs(key);
  }, [state.team, key, base, headers, loadConfigs]);

  return { ...(token ? state : { team: null, role: null, configs: [], loading: false, error: null }), pushConfig };
}
