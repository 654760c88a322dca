// The answers of the shell's commands as the pages read them, from the one contract file beside
// the shell (`app/contract/command_answers.json`): its TypeScript declaration for the pages, and
// the check of a value against it that the end-to-end suite's stand-in bridge applies to every
// answer it gives.
//
// A shape is a small subset of JSON Schema: "type" (one name or a list: object, array, string,
// number, integer, boolean, null), "properties" with "required", "items", "enum", "anyOf",
// {"shape": name} for one of the contract's named `shapes`, and {} for a value the pages never read.
import { readdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
export const contractPath = resolve(here, "../../app/contract/command_answers.json");
export const declarationPath = resolve(here, "../src/lib/command-answers.ts");

export function loadContract(path = contractPath) {
  return JSON.parse(readFileSync(path, "utf8"));
}

const typeOf = (v) => (v === null ? "null" : Array.isArray(v) ? "array" : typeof v === "number" && Number.isInteger(v) ? "integer" : typeof v);

// Where `value` departs from `shape`, as "path: reason"; null when it conforms.
export function departure(shape, value, at = "answer", shapes = {}) {
  if (shape.shape) return departure(shapes[shape.shape], value, at, shapes);
  if (shape.anyOf) {
    const misses = shape.anyOf.map((s) => departure(s, value, at, shapes));
    return misses.some((m) => m === null) ? null : misses.join("; or ");
  }
  if (shape.enum && !shape.enum.some((e) => JSON.stringify(e) === JSON.stringify(value))) {
    return `${at}: ${JSON.stringify(value)} is none of ${JSON.stringify(shape.enum)}`;
  }
  if (shape.type) {
    const types = Array.isArray(shape.type) ? shape.type : [shape.type];
    const actual = typeOf(value);
    const fits = types.includes(actual) || (actual === "integer" && types.includes("number"));
    if (!fits) return `${at}: ${actual} where ${types.join(" or ")} is expected`;
  }
  if (value !== null && typeof value === "object" && !Array.isArray(value)) {
    for (const key of shape.required ?? []) if (!(key in value)) return `${at}.${key}: missing`;
    for (const [key, sub] of Object.entries(shape.properties ?? {})) {
      if (key in value) {
        const miss = departure(sub, value[key], `${at}.${key}`, shapes);
        if (miss) return miss;
      }
    }
  }
  if (Array.isArray(value) && shape.items) {
    for (let i = 0; i < value.length; i++) {
      const miss = departure(shape.items, value[i], `${at}[${i}]`, shapes);
      if (miss) return miss;
    }
  }
  return null;
}

// The check of one command's answer; an unknown command is a departure too, so that a stand-in
// cannot answer for a command the shell does not have.
export function answerDeparture(contract, command, value) {
  const entry = contract.commands[command];
  if (!entry) return `${command}: not a command of the shell's contract`;
  const miss = departure(entry.answer, value === undefined ? null : value, "answer", contract.shapes ?? {});
  return miss ? `${command}: ${miss}` : null;
}

function tsType(shape, indent) {
  if (shape.shape) return shape.shape;
  if (shape.anyOf) return shape.anyOf.map((s) => tsType(s, indent)).join(" | ");
  if (shape.enum) return shape.enum.map((e) => JSON.stringify(e)).join(" | ");
  const types = shape.type ? (Array.isArray(shape.type) ? shape.type : [shape.type]) : [];
  if (types.length === 0) return "unknown";
  return types.map((t) => {
    switch (t) {
      case "string": return "string";
      case "number": case "integer": return "number";
      case "boolean": return "boolean";
      case "null": return "null";
      case "array": return `${shape.items ? wrap(tsType(shape.items, indent)) : "unknown"}[]`;
      case "object": {
        const props = Object.entries(shape.properties ?? {});
        if (props.length === 0) return "Record<string, unknown>";
        const required = new Set(shape.required ?? []);
        const pad = "  ".repeat(indent + 1);
        const lines = props.map(([k, s]) => `${pad}${JSON.stringify(k)}${required.has(k) ? "" : "?"}: ${tsType(s, indent + 1)};`);
        return `{\n${lines.join("\n")}\n${"  ".repeat(indent)}}`;
      }
      default: throw new Error(`unknown type ${t}`);
    }
  }).join(" | ");
}
const wrap = (t) => (/[|&]/.test(t) && !t.startsWith("{") ? `(${t})` : t);

export function declaration(contract) {
  const named = Object.entries(contract.shapes ?? {}).map(([name, shape]) => `export type ${name} = ${tsType(shape, 0)};\n`);
  const rows = Object.keys(contract.commands).sort().map((name) => `  ${JSON.stringify(name)}: ${tsType(contract.commands[name].answer, 1)};`);
  return [
    "// Generated from app/contract/command_answers.json by scripts/command-contract.mjs: do not edit.",
    "// The answer of each shell command, as the shell gives it and the pages read it.",
    ...named,
    "export interface CommandAnswers {",
    ...rows,
    "}",
    "",
    "export type CommandName = keyof CommandAnswers;",
    "export type AnswerOf<C extends CommandName> = CommandAnswers[C];",
    "",
  ].join("\n");
}

function pageSources(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const path = join(dir, e.name);
    if (e.isDirectory()) return pageSources(path);
    return /\.tsx?$/.test(e.name) && !e.name.includes(".test.") ? [path] : [];
  });
}

// `node scripts/command-contract.mjs` writes the declaration; with --check it only fails when
// the declaration in the sources is not the one the contract gives (the build runs that).
if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const text = declaration(loadContract());
  if (process.argv.includes("--check")) {
    let current = "";
    try {
      current = readFileSync(declarationPath, "utf8");
    } catch {}
    if (current !== text) {
      console.error(`${declarationPath} is not the declaration of ${contractPath}: run node scripts/command-contract.mjs`);
      process.exit(1);
    }
    // A cast of a command's answer would put the page's own idea of the shape in place of the
    // contract's, which is how a page came to read records where the shell answers texts.
    const casts = pageSources(resolve(here, "../src")).flatMap((file) =>
      readFileSync(file, "utf8").split("\n").flatMap((line, i) => (/\bas CommandResult</.test(line) ? [`${file}:${i + 1}`] : [])));
    if (casts.length) {
      console.error(`a command's answer is cast instead of read as the contract gives it:\n${casts.join("\n")}`);
      process.exit(1);
    }
  } else {
    writeFileSync(declarationPath, text);
  }
}
