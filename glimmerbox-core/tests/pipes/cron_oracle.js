// Reads a JSON array of cases {"expr", "from", "count", "years"} on stdin and writes a JSON
// array with, for each, the next `count` firings after `from` that the cron-parser package
// gives in UTC (ISO texts), or {"error": "..."}. When "years" is given, the expression has
// six fields and only firings in those years are kept: the package has no year field.
const { CronExpressionParser } = require("cron-parser");
let input = "";
process.stdin.on("data", (chunk) => (input += chunk));
process.stdin.on("end", () => {
  const answers = JSON.parse(input).map(({ expr, from, count, years }) => {
    try {
      const it = CronExpressionParser.parse(expr, { currentDate: new Date(from), tz: "UTC" });
      const out = [];
      for (let steps = 0; out.length < count && steps < 100000; steps++) {
        let next;
        try {
          next = it.next().toDate();
        } catch (e) {
          break; // no further firing
        }
        if (next.getUTCFullYear() > 2099) break;
        if (!years || years.includes(next.getUTCFullYear())) out.push(next.toISOString());
      }
      return out;
    } catch (e) {
      return { error: String(e.message) };
    }
  });
  process.stdout.write(JSON.stringify(answers));
});
