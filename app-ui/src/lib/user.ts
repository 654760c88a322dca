// Refreshing the signed-in user from the account service. The service address is a setting
// (`accountServiceUrl`), defaulting to the local development address.
import { get as idbGet, set as idbSet } from "idb-keyval";
import type { SettingsAccess, UserRecord } from "./settings-store";

export const DEFAULT_ACCOUNT_SERVICE = "http://localhost:8081";
const FRESH_MS = 30_000;

export interface UserDeps {
  fetch: typeof fetch;
  cacheGet: (key: string) => Promise<unknown>;
  cacheSet: (key: string, value: unknown) => Promise<void>;
  now: () => number;
}

const browserDeps: UserDeps = {
  fetch: (...a) => fetch(...a),
  cacheGet: (k) => idbGet(k),
  cacheSet: (k, v) => idbSet(k, v),
  now: Date.now,
};

export async function loadUser(
  access: SettingsAccess,
  token: string,
  force = false,
  apiKey?: string,
  deps: UserDeps = browserDeps,
): Promise<void> {
  try {
    const cacheKey = `user_data_${token}`;
    if (!force) {
      const cached = (await deps.cacheGet(cacheKey)) as { data: UserRecord; timestamp: number } | undefined;
      if (cached && deps.now() - cached.timestamp < FRESH_MS) {
        await access.write({ user: cached.data });
        return;
      }
    }
    const current = await access.read();
    const base = typeof current.accountServiceUrl === "string" && current.accountServiceUrl ? current.accountServiceUrl : DEFAULT_ACCOUNT_SERVICE;
    const res = await deps.fetch(`${base}/api/user/me`, { headers: { Authorization: `Bearer ${token}` } });
    if (!res.ok) {
      // Signed out first: a rejected token must not stay in the record.
      if (res.status === 401) await access.write({ user: undefined } as never);
      throw new Error(`failed to verify token: ${res.status}`);
    }
    const body = (await res.json()) as { success?: boolean; user?: Record<string, unknown>; apiKey?: string };
    if (body.success !== true) throw new Error("backend returned unsuccessful response");
    const u = body.user ?? {};
    const str = (v: unknown) => (typeof v === "string" ? v : v == null ? null : String(v));
    const user: UserRecord = {
      ...current.user,
      id: str(u.id),
      name: str(u.username),
      email: str(u.email),
      phone: str(u.phone),
      image: null,
      token,
      api_key: apiKey ?? body.apiKey ?? current.user?.api_key ?? null,
    };
    await deps.cacheSet(cacheKey, { data: user, timestamp: deps.now() });
    await access.write({ user });
  } catch (e) {
    console.error("failed to load user:", e);
    throw e;
  }
}
