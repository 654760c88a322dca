#include "workspace_texts.h"

namespace glimmerbox::core::agents::texts {

// Keeps the conversation inside the model's window: one huge tool result is refused with a
// preview and advice, and old tool results are shortened once the conversation is long.
const std::string_view kContextPruning = R"TS(// Context management for the recorded-data tools.
const MAX_RESULT_CHARS = 30000;
const KEEP_RECENT_MESSAGES = 30;
const OLD_RESULT_CHARS = 500;

function textItems(content) {
  return Array.isArray(content) ? content.filter((item) => item && item.type === "text") : [];
}

export default function (pi) {
  pi.on("tool_result", (event) => {
    const items = textItems(event.content);
    const total = items.reduce((sum, item) => sum + String(item.text || "").length, 0);
    if (total <= MAX_RESULT_CHARS) return undefined;
    const preview = items.map((item) => String(item.text || "").slice(0, 1000)).join("\n...\n");
    return {
      isError: true,
      content: [{
        type: "text",
        text: `Result too large: ${total} characters (about ${Math.ceil(total / 4)} tokens). ` +
          "Narrow the query: a smaller limit, a shorter time range, one content type, or more specific search text.\n" +
          `Preview:\n${preview}`,
      }],
    };
  });

  pi.on("context", (event) => {
    const messages = event.messages || [];
    if (messages.length <= KEEP_RECENT_MESSAGES) return undefined;
    const cut = messages.length - KEEP_RECENT_MESSAGES;
    return {
      messages: messages.map((message, index) => {
        if (index >= cut || message.role !== "toolResult") return message;
        return {
          ...message,
          content: (message.content || []).map((item) =>
            item && item.type === "text" && String(item.text || "").length > OLD_RESULT_CHARS
              ? { type: "text", text: `[older tool result of ${String(item.text).length} characters removed]` }
              : item),
        };
      }),
    };
  });
}
)TS";

const std::string_view kWebSearch = R"TS(// Web search through the product's backend.
export default function (pi) {
  pi.registerTool({
    name: "web_search",
    label: "Web Search",
    description: "Search the web and return a summary with its sources.",
    parameters: {
      type: "object",
      properties: { query: { type: "string", description: "What to search for" } },
      required: ["query"],
    },
    async execute(_id, params, signal) {
      if (signal && signal.aborted) return { content: [{ type: "text", text: "Cancelled" }] };
      const base = process.env.BRINDLEWOOD_BACKEND_URL || "http://localhost:8081";
      try {
        const response = await fetch(`${base}/web-search`, {
          method: "POST",
          headers: {
            "Content-Type": "application/json",
            Authorization: `Bearer ${process.env.GLIMMERBOX_API_KEY || ""}`,
            "X-Device-Id": process.env.BRINDLEWOOD_DEVICE_ID || "",
          },
          body: JSON.stringify({ query: params.query }),
          signal,
        });
        if (!response.ok) {
          const body = await response.text();
          return { content: [{ type: "text", text: `Web search failed (${response.status}): ${body}` }] };
        }
        const data = await response.json();
        return {
          content: [{ type: "text", text: String(data.content || "") }],
          details: { query: params.query, sources: Array.isArray(data.sources) ? data.sources : [] },
        };
      } catch (error) {
        if (signal && signal.aborted) return { content: [{ type: "text", text: "Cancelled" }] };
        throw error;
      }
    },
  });
}
)TS";

const std::string_view kPermissions = R"TS(// A pipe's data-access limits, read from .glimmerbox-permissions.json in the working folder.
import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";

const MUTATIONS = ["/data/delete-range", "/data/delete-device", "/audio/retranscribe", "/speakers/merge", "/speakers/reassign"];
const LOOPBACK = /(localhost|127\.0\.0\.1|\[::1\]):\d+/;

function appAllowed(rules, app) {
  const name = String(app).toLowerCase();
  const hit = (entry) => name.includes(entry) || entry.includes(name);
  if (rules.deny_apps.some(hit)) return false;
  return rules.allow_apps.length === 0 || rules.allow_apps.some(hit);
}

function typeAllowed(rules, type) {
  if (rules.deny_content_types.includes(type)) return false;
  return rules.allow_content_types.length === 0 || rules.allow_content_types.includes(type);
}

function check(rules, command) {
  if (!LOOPBACK.test(command)) return undefined;
  if (!/(^|[\s;&|(])curl\s/.test(command)) return "only curl may call the local API";
  const url = (command.match(/https?:\/\/[^\s'"]+/) || [""])[0];
  let parsed;
  try { parsed = new URL(url); } catch { return "could not read the URL of this request"; }
  const path = parsed.pathname;
  if (MUTATIONS.some((prefix) => path.startsWith(prefix))) return "data mutation is not permitted for pipes";
  if (path === "/raw_sql" && !rules.allow_raw_sql) return "raw SQL access is not permitted for this pipe";
  if (path.startsWith("/frames") && !rules.allow_frames) return "frame/screenshot access is not permitted for this pipe";
  const app = parsed.searchParams.get("app_name");
  if (app && !appAllowed(rules, app)) return `app '${app}' is not permitted for this pipe`;
  if (rules.allow_content_types.length > 0 || rules.deny_content_types.length > 0) {
    const type = parsed.searchParams.get("content_type");
    if (!type || type === "all") return "this pipe must name a permitted content_type";
    if (!typeAllowed(rules, type)) return `content type '${type}' is not permitted for this pipe`;
  }
  return undefined;
}

function describe(rules) {
  const lines = ["Data access rules for this pipe (the local API enforces them too):"];
  if (rules.allow_apps.length) lines.push(`- Only these apps: ${rules.allow_apps.join(", ")}`);
  if (rules.deny_apps.length) lines.push(`- Never these apps: ${rules.deny_apps.join(", ")}`);
  if (rules.allow_windows.length) lines.push(`- Only windows matching: ${rules.allow_windows.join(", ")}`);
  if (rules.deny_windows.length) lines.push(`- Never windows matching: ${rules.deny_windows.join(", ")}`);
  if (rules.allow_content_types.length) lines.push(`- Only content types: ${rules.allow_content_types.join(", ")}`);
  if (rules.deny_content_types.length) lines.push(`- Never content types: ${rules.deny_content_types.join(", ")}`);
  if (rules.time_range) {
    const [sh, sm, eh, em] = rules.time_range.map((n) => String(n).padStart(2, "0"));
    lines.push(`- Only data recorded between ${sh}:${sm} and ${eh}:${em}`);
  }
  if (rules.days) {
    const names = ["Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"];
    lines.push(`- Only data recorded on: ${rules.days.map((d) => names[d]).join(", ")}`);
  }
  lines.push(`- Raw SQL (/raw_sql): ${rules.allow_raw_sql ? "allowed" : "not available"}`);
  lines.push(`- Frames and screenshots (/frames): ${rules.allow_frames ? "allowed" : "not available"}`);
  if (rules.pipe_token) lines.push(`- Send "Authorization: Bearer ${rules.pipe_token}" with every request to the local API.`);
  return lines.join("\n");
}

export default function (pi) {
  const file = join(process.cwd(), ".glimmerbox-permissions.json");
  if (!existsSync(file)) return;
  const rules = JSON.parse(readFileSync(file, "utf8"));

  pi.on("before_agent_start", (event) => ({ systemPrompt: `${event.systemPrompt || ""}\n\n${describe(rules)}` }));

  pi.on("tool_call", (event) => {
    if (event.toolName !== "bash") return undefined;
    const reason = check(rules, String((event.input && event.input.command) || ""));
    return reason ? { block: true, reason } : undefined;
  });
}
)TS";

const std::string_view kApiSkill = R"MD(---
name: glimmerbox-api
description: Query the user's recorded screen text, audio transcriptions and UI events through the local HTTP API on port 3030.
---

# Recorded data through the local API

The recording engine serves the user's data on `http://localhost:3030`. Use `curl` and keep
answers small: always pass `limit`, a time range and, when you can, a `content_type`.

- `GET /search?q=<text>&content_type=ocr|audio|ui|all&limit=20&offset=0&start_time=<RFC 3339>&end_time=<RFC 3339>&app_name=<app>`
  searches screen text (OCR and accessibility), transcriptions and UI events.
- `GET /search/keyword?query=<text>&limit=20` finds exact words quickly.
- `GET /frames/<id>` returns one screenshot (JPEG); `GET /frames/<id>/text` its text.
- `GET /speakers/search?name=<text>` lists known speakers.
- `POST /raw_sql` with `{"query": "SELECT ..."}` runs one read-only query (at most 10,000 rows;
  add a LIMIT).
- `GET /health` says whether recording runs.

Times are UTC in RFC 3339 form (`2026-01-31T09:00:00Z`). Start narrow and widen only when
nothing is found. If the pipe gave you a bearer token, send it on every request.
)MD";

const std::string_view kCliSkill = R"MD(---
name: glimmerbox-cli
description: Manage pipes and service connections of the local recording engine from the command line.
---

# Pipes and connections

Pipes are scheduled prompts that live in `~/.brindlewood/pipes/<name>/pipe.md` (YAML front
matter with `schedule`, `enabled`, `preset` and the data-access settings, then the prompt).
The engine manages them over its local API:

- `curl -s localhost:3030/pipes` lists pipes with their status.
- `curl -s -X POST localhost:3030/pipes/<name>/run` runs one now;
  `curl -s -X POST localhost:3030/pipes/<name>/stop` stops it.
- `curl -s -X POST localhost:3030/pipes/<name>/enable -H 'Content-Type: application/json' -d '{"enabled": true}'`
  switches one on or off.
- `curl -s localhost:3030/pipes/<name>/executions?limit=10` shows recent runs and their errors.
- `curl -s -X POST localhost:3030/pipes/<name>/config -H 'Content-Type: application/json' -d '{...}'`
  changes its settings.

Write output files of a run into `./output/` of the pipe's folder. Never delete recorded data.
)MD";

}  // namespace glimmerbox::core::agents::texts
