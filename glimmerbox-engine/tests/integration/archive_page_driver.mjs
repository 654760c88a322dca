// The settings page's archive switch, run outside a browser against an engine: the page's own
// archive logic and engine calls (src/settings/cloud-archive-logic.ts, over src/lib/engine.ts),
// transpiled by the interface project's TypeScript package, switch the archive on. The shell's
// side is its `get_sync_password` answer (a string, or null when no password is kept).
//
// usage: node archive_page_driver.mjs UI_DIR ENGINE_PORT TOKEN RETENTION_DAYS PASSWORD|-
// ("-": the shell keeps no password). Prints one JSON line: whether the settings changed, the
// page's notices, and what it recorded in the settings and the store file.
import { existsSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { pathToFileURL } from "node:url";

const [ui, port, token, days, password] = process.argv.slice(2);
const ts = createRequire(join(ui, "package.json"))("typescript");
const out = mkdtempSync(join(tmpdir(), "gb-archive-page-"));
// The transpiled modules import the project's packages (its engine client) by name: node finds
// them in a node_modules folder beside the modules.
symlinkSync(join(ui, "node_modules"), join(out, "node_modules"), "dir");

// Transpiles a module of the interface project and, first, each module it imports by a relative
// path (type-only imports vanish in transpiling), so the page's own code runs as it is.
const written = new Map();
function transpile(relative) {
  if (written.has(relative)) return written.get(relative);
  const source = readFileSync(join(ui, relative), "utf8");
  let { outputText } = ts.transpileModule(source, {
    compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 },
  });
  outputText = outputText.replace(/(from\s+|import\s*\(?\s*)"(\.{1,2}\/[^"]+)"/g, (whole, lead, specifier) => {
    const base = join(dirname(relative), specifier);
    const found = [".ts", ".tsx", "/index.ts"].map((ending) => base + ending).find((name) => existsSync(join(ui, name)));
    if (!found) throw new Error(`${relative} imports ${specifier}, which is not a module of the project`);
    return `${lead}"${pathToFileURL(transpile(found)).href}"`;
  });
  const file = join(out, `${relative.replaceAll("/", "_")}.mjs`);
  writeFileSync(file, outputText);
  written.set(relative, file);
  return file;
}
const load = (relative) => import(pathToFileURL(transpile(relative)).href);

try {
  globalThis.window = { __GLIMMERBOX_ENGINE_PORT__: Number(port) };
  const engine = await load("src/lib/engine.ts");
  const logic = await load("src/settings/cloud-archive-logic.ts");
  const notes = [];
  const settings = [];
  const file = {};
  const changed = await logic.switchArchive(true, token, Number(days), {
    engine: logic.archiveEngine,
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
