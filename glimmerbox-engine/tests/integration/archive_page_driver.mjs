// The settings page's archive switch, run outside a browser against an engine: the page's own
// archive logic (src/settings/cloud-archive-logic.ts) and engine client (src/lib/engine.ts),
// transpiled by the interface project's TypeScript package, switch the archive on. The shell's
// side is its `get_sync_password` answer (a string, or null when no password is kept).
//
// usage: node archive_page_driver.mjs UI_DIR ENGINE_PORT TOKEN RETENTION_DAYS PASSWORD|-
// ("-": the shell keeps no password). Prints one JSON line: whether the settings changed, the
// page's notices, and what it recorded in the settings and the store file.
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const [ui, port, token, days, password] = process.argv.slice(2);
const ts = createRequire(join(ui, "package.json"))("typescript");
const out = mkdtempSync(join(tmpdir(), "gb-archive-page-"));

// Both modules import nothing but types, which transpiling removes.
async function load(relative) {
  const source = readFileSync(join(ui, relative), "utf8");
  const { outputText } = ts.transpileModule(source, {
    compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 },
  });
  const file = join(out, `${relative.replaceAll("/", "_")}.mjs`);
  writeFileSync(file, outputText);
  return import(pathToFileURL(file).href);
}

try {
  globalThis.window = { __GLIMMERBOX_ENGINE_PORT__: Number(port) };
  const engine = await load("src/lib/engine.ts");
  const logic = await load("src/settings/cloud-archive-logic.ts");
  const notes = [];
  const settings = [];
  const file = {};
  const changed = await logic.switchArchive(true, token, Number(days), {
    engine: engine.enginePost,
    syncPassword: async () => (password === "-" ? null : password),
    engineSyncEnabled: engine.engineSyncEnabled,
    updateSettings: async (partial) => void settings.push(partial),
    store: {
      get: async (key) => file[key],
      set: async (key, value) => void (file[key] = value),
      save: async () => undefined,
      onKeyChange: async () => () => undefined,
    },
    notify: (kind, detail) => void notes.push(detail ? `${kind}: ${detail}` : kind),
  });
  console.log(JSON.stringify({ changed, notes, settings, store: file }));
} finally {
  rmSync(out, { recursive: true, force: true });
}
