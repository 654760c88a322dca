// Reads a JSON array of YAML texts on stdin and writes a JSON array of what the yaml package
// makes of each under the YAML 1.2 core schema with unique keys enforced: {"value": ...} or
// {"error": "..."}.
const { parse } = require("yaml");
let input = "";
process.stdin.on("data", (chunk) => (input += chunk));
process.stdin.on("end", () => {
  const answers = JSON.parse(input).map((text) => {
    try {
      return { value: parse(text, { schema: "core", uniqueKeys: true, prettyErrors: false }) ?? null };
    } catch (e) {
      return { error: String(e.message) };
    }
  });
  process.stdout.write(JSON.stringify(answers));
});
