// The engine's HTTP answers as the pages read them, from the engine's own OpenAPI document:
// the build writes it (glimmerbox-write-api-doc, over the engine's route table) and the sources
// keep a copy (`src/lib/engine-openapi.json`) with its TypeScript declaration
// (`src/lib/engine-api.ts`, by openapi-typescript), which the pages' typed client
// (`src/lib/engine.ts`, openapi-fetch) is typed by. `answerDeparture` checks a value against one
// route's answer schema with ajv: the pages' test fixtures of engine answers and the contract
// test against a running engine both go through it.
import { readdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
export const documentPath = resolve(here, "../src/lib/engine-openapi.json");
export const declarationPath = resolve(here, "../src/lib/engine-api.ts");

export function loadDocument(path = documentPath) {
  return JSON.parse(readFileSync(path, "utf8"));
}

// The document as the sources keep it: indented, so that a change reads as one in a diff.
export const documentText = (doc) => `${JSON.stringify(doc, null, 2)}\n`;

export async function declaration(doc) {
  const { default: openapiTS, astToString } = await import("openapi-typescript");
  const ast = await openapiTS(structuredClone(doc), { silent: true });
  return [
    "// Generated from the engine's OpenAPI document (src/lib/engine-openapi.json) by",
    "// scripts/engine-contract.mjs with openapi-typescript: do not edit.",
    astToString(ast),
  ].join("\n");
}

// A route pattern of the document ("/pipes/{id}") matching a request path ("/pipes/a%20b").
export function routeOf(doc, method, path) {
  const bare = path.split("?")[0];
  const m = method.toLowerCase();
  let best = null;
  for (const [pattern, item] of Object.entries(doc.paths)) {
    if (!item[m]) continue;
    const re = new RegExp(`^${pattern.replace(/[.*+?^$()|[\]\\]/g, "\\$&").replace(/\{[^}]+\}/g, "[^/]+")}$`);
    if (!re.test(bare)) continue;
    // A literal segment wins over a parameter, as the engine's router does.
    const literals = pattern.split("/").filter((s) => s && !s.startsWith("{")).length;
    if (!best || literals > best.literals) best = { pattern, literals };
  }
  return best?.pattern ?? null;
}

const ajvFor = new WeakMap();

async function validatorOf(doc) {
  let made = ajvFor.get(doc);
  if (!made) {
    const { default: Ajv } = await import("ajv");
    // The document's schemas are OpenAPI 3.0 schemas: `nullable` is theirs, and the keys a
    // schema in the document may carry beside the JSON Schema ones are not errors.
    const ajv = new Ajv({ strict: false, allErrors: false, formats: { "date-time": (s) => !Number.isNaN(Date.parse(s)) } });
    ajv.addSchema({ $id: "engine", components: doc.components }, "engine");
    made = { ajv, compiled: new Map() };
    ajvFor.set(doc, made);
  }
  return made;
}

// Rewrites the document's references ("#/components/schemas/X") to the schema added above.
const rebased = (schema) => JSON.parse(JSON.stringify(schema).replaceAll("\"#/components/", "\"engine#/components/"));

// Where `value` departs from the answer the document gives for `method path`; null when it
// conforms. A route the document does not have is a departure too: the pages may read no
// answer the engine does not describe.
export async function answerDeparture(doc, method, path, value) {
  const pattern = routeOf(doc, method, path);
  if (!pattern) return `${method} ${path}: not a route of the engine's document`;
  const schema = doc.paths[pattern][method.toLowerCase()].responses["200"].content["application/json"].schema;
  const { ajv, compiled } = await validatorOf(doc);
  const key = `${method} ${pattern}`;
  let validate = compiled.get(key);
  if (!validate) {
    validate = ajv.compile(rebased(schema));
    compiled.set(key, validate);
  }
  if (validate(value)) return null;
  const e = validate.errors?.[0];
  return `${method} ${path}: answer${e?.instancePath ?? ""} ${e?.message ?? "does not conform"}`;
}

function pageSources(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const path = join(dir, e.name);
    if (e.isDirectory()) return pageSources(path);
    return /\.tsx?$/.test(e.name) && !e.name.includes(".test.") ? [path] : [];
  });
}

// Reads of an engine answer that would put the page's own idea of its shape in place of the
// document's: a type argument on a request helper, a cast of a parsed body, or a body parsed
// straight from the engine's address.
export function castsOfEngineAnswers(dir = resolve(here, "../src")) {
  const found = [];
  for (const file of pageSources(dir)) {
    if (file.endsWith("engine-api.ts")) continue;
    const text = readFileSync(file, "utf8");
    const readsEngine = /fetch\(engineUrl\(/.test(text);
    const usesEngine = /from "(\.\.\/lib|\.)\/engine"/.test(text);
    text.split("\n").forEach((line, i) => {
      const at = `${file}:${i + 1}`;
      if (/\b(engineJson|enginePost|rawSql)</.test(line) || /(?<!function )\bengineData</.test(line)) found.push(`${at}: a type argument on an engine request`);
      else if (usesEngine && /\.json\(\)\)?\s+as\s/.test(line)) found.push(`${at}: a parsed answer cast`);
      else if (readsEngine && /\.json\(\)|JSON\.parse\(\s*(text|await)\b/.test(line)) found.push(`${at}: a body parsed from the engine's address without its type`);
    });
  }
  return found;
}

// `node scripts/engine-contract.mjs BUILT_DOC` writes the document's copy and its declaration;
// with --check it fails when either in the sources is not the one the built document gives,
// or when a page casts an engine answer (the build runs that).
if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const args = process.argv.slice(2);
  const check = args.includes("--check");
  const built = args.find((a) => !a.startsWith("--"));
  if (!built) {
    console.error("usage: engine-contract.mjs [--check] <openapi.json written by glimmerbox-write-api-doc>");
    process.exit(2);
  }
  const doc = loadDocument(built);
  const docText = documentText(doc);
  const declText = await declaration(doc);
  if (!check) {
    writeFileSync(documentPath, docText);
    writeFileSync(declarationPath, declText);
  } else {
    const read = (p) => {
      try {
        return readFileSync(p, "utf8");
      } catch {
        return "";
      }
    };
    const stale = [[documentPath, docText], [declarationPath, declText]].filter(([p, t]) => read(p) !== t).map(([p]) => p);
    if (stale.length) {
      console.error(`not the engine's document as built (${built}): ${stale.join(", ")}; run node scripts/engine-contract.mjs ${built}`);
      process.exit(1);
    }
    const casts = castsOfEngineAnswers();
    if (casts.length) {
      console.error(`an engine answer is read through a type its document does not give:\n${casts.join("\n")}`);
      process.exit(1);
    }
  }
}

// ---- For the pages' tests: engine answers that must be ones the engine could give.

const REPLY = Symbol("reply");
// An answer with a status of its own (an error, say); a bare value answers 200.
export const reply = (status, value) => ({ [REPLY]: true, status, value });

// A stand-in for `fetch` answering the pages' engine requests: `answer(method, pathAndQuery,
// body)` gives the value (or a `reply`). Every success it gives is checked against the engine's
// document first, so a test's fixture cannot drift from what the engine sends: the request
// fails with the departure instead.
export function engineFetch(answer, doc = loadDocument()) {
  return async (input, init = {}) => {
    const url = new URL(typeof input === "string" ? input : input.url);
    const method = (init.method ?? "GET").toUpperCase();
    const raw = init.body === undefined || init.body === null ? undefined
      : typeof init.body === "string" ? init.body : new TextDecoder().decode(init.body);
    const body = raw ? JSON.parse(raw) : undefined;
    const out = await answer(method, url.pathname + url.search, body);
    const { status, value } = out && out[REPLY] ? out : { status: 200, value: out };
    if (status < 300) {
      const miss = await answerDeparture(doc, method, url.pathname, value);
      if (miss) throw new Error(`a fixture the engine would not send: ${miss}`);
    }
    return new Response(JSON.stringify(value), { status, headers: { "content-type": "application/json" } });
  };
}
