// Encodes each line of TEXTS (one JSON string per line) with the npm tokenizer loaded from
// TOKENIZER_JSON and prints the ids of each as one JSON array per line.
// usage: node tokenize_oracle.mjs MODULE_DIR TOKENIZER_JSON TEXTS
import { readFileSync } from "node:fs";
import { pathToFileURL } from "node:url";

const [moduleDir, tokenizerPath, textsPath] = process.argv.slice(2);
const { Tokenizer } = await import(pathToFileURL(moduleDir + "/dist/tokenizers.mjs").href);
const tokenizer = new Tokenizer(JSON.parse(readFileSync(tokenizerPath, "utf8")), {});
for (const line of readFileSync(textsPath, "utf8").split("\n")) {
  if (line === "") continue;
  const { ids } = tokenizer.encode(JSON.parse(line), { add_special_tokens: false });
  console.log(JSON.stringify(ids));
}
