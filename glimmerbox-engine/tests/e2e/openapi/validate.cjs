// Validates each OpenAPI document named on the command line with swagger-parser; prints one
// line per file and exits non-zero when one is invalid. NPM_MODULES names the node_modules
// folder holding @apidevtools/swagger-parser.
const SwaggerParser = require(process.env.NPM_MODULES + "/@apidevtools/swagger-parser");
(async () => {
  for (const file of process.argv.slice(2)) {
    try {
      await SwaggerParser.validate(file);
      console.log("valid " + file);
    } catch (e) {
      console.error(file + ": " + e.message);
      process.exitCode = 1;
    }
  }
})();
