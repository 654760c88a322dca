// The catalogue of integration kinds: definitions, the service addresses as settings, lookup.

#include <cstdlib>
#include <utility>

#include "connection_kinds.h"
#include "glimmerbox/base/utf8.h"
#include "glimmerbox/connect/connections.h"

namespace glimmerbox::connect {
namespace {

using Category = IntegrationCategory;

IntegrationField field(std::string key, std::string label, bool secret, std::string placeholder,
                       std::string help_url = {}) {
  return IntegrationField{std::move(key), std::move(label), secret, std::move(placeholder), std::move(help_url)};
}

Integration kind(std::string id, std::string name, Category category, std::vector<IntegrationField> fields,
                 std::string description, ConnectionTestFn test) {
  IntegrationDef def{id, std::move(name), id, category, std::move(fields), std::move(description)};
  return Integration{std::move(def), test};
}

// A base address from the environment; a value that is not UTF-8 or is empty keeps the default.
void endpoint_setting(std::string& value, const char* variable) {
  const char* set = std::getenv(variable);
  if (set == nullptr || *set == '\0' || !base::is_valid_utf8(set)) return;
  std::string text(set);
  while (text.ends_with('/')) text.pop_back();
  if (!text.empty()) value = std::move(text);
}

// "https://ntfy.sh" -> "ntfy.sh": the description names the public server by its host.
std::string host_of(const std::string& url) {
  std::string_view rest = url;
  if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
  return std::string(rest.substr(0, rest.find('/')));
}

}  // namespace

std::string_view category_text(IntegrationCategory category) {
  return category == IntegrationCategory::kNotification ? "notification" : "productivity";
}

ConnectionEndpoints ConnectionEndpoints::from_environment() {
  ConnectionEndpoints endpoints;
  endpoint_setting(endpoints.telegram, "GLIMMERBOX_TELEGRAM_API_URL");
  endpoint_setting(endpoints.toggl, "GLIMMERBOX_TOGGL_API_URL");
  endpoint_setting(endpoints.notion, "GLIMMERBOX_NOTION_API_URL");
  endpoint_setting(endpoints.linear, "GLIMMERBOX_LINEAR_API_URL");
  endpoint_setting(endpoints.github, "GLIMMERBOX_GITHUB_API_URL");
  endpoint_setting(endpoints.hubspot, "GLIMMERBOX_HUBSPOT_API_URL");
  endpoint_setting(endpoints.todoist, "GLIMMERBOX_TODOIST_API_URL");
  endpoint_setting(endpoints.airtable, "GLIMMERBOX_AIRTABLE_API_URL");
  endpoint_setting(endpoints.perplexity, "GLIMMERBOX_PERPLEXITY_API_URL");
  endpoint_setting(endpoints.pushover, "GLIMMERBOX_PUSHOVER_API_URL");
  endpoint_setting(endpoints.ntfy, "GLIMMERBOX_NTFY_URL");
  if (const char* ca = std::getenv("GLIMMERBOX_CONNECTIONS_CA_FILE"); ca != nullptr && *ca != '\0') {
    endpoints.ca_file = std::filesystem::path(ca);
  }
  return endpoints;
}

IntegrationRegistry::IntegrationRegistry(const ConnectionEndpoints& e) {
  const std::string jira_help = "https://support.atlassian.com/atlassian-account/docs/manage-api-tokens-for-your-atlassian-account/";
  const std::string airtable_help = "https://airtable.com/create/tokens";
  const std::string pushover_help = "https://pushover.net/apps/build";
  integrations_.push_back(kind(
      "telegram", "Telegram", Category::kNotification,
      {field("bot_token", "Bot Token", true, "123456789:ABCdefGHI...", "https://core.telegram.org/bots#botfather"),
       field("chat_id", "Chat ID", false, "123456789", "https://core.telegram.org/bots/api#getupdates")},
      "Send messages via Telegram Bot API. Use POST " + e.telegram +
          "/bot{bot_token}/sendMessage with {\"chat_id\": \"{chat_id}\", \"text\": \"...\"}",
      &test_telegram));
  integrations_.push_back(kind(
      "slack", "Slack", Category::kNotification,
      {field("webhook_url", "Webhook URL", true, "https://hooks.slack.com/services/T.../B.../...",
             "https://api.slack.com/messaging/webhooks")},
      "Send messages to Slack. POST to the webhook URL with {\"text\": \"...\"}", &test_slack));
  integrations_.push_back(kind(
      "discord", "Discord", Category::kNotification,
      {field("webhook_url", "Webhook URL", true, "https://discord.com/api/webhooks/...",
             "https://support.discord.com/hc/en-us/articles/228383668-Intro-to-Webhooks")},
      "Send messages to Discord. POST to the webhook URL with {\"content\": \"...\"}", &test_discord));
  integrations_.push_back(kind(
      "email", "Email (SMTP)", Category::kNotification,
      {field("smtp_host", "SMTP Host", false, "smtp.gmail.com"), field("smtp_port", "SMTP Port", false, "587"),
       field("username", "Username / Email", false, "you@gmail.com"),
       field("password", "Password / App Password", true, "app-specific password",
             "https://support.google.com/accounts/answer/185833"),
       field("from", "From Address", false, "you@gmail.com"),
       field("to", "Default To Address", false, "recipient@example.com")},
      "Send emails via SMTP. Use the stored SMTP credentials to send emails.", &test_email));
  integrations_.push_back(kind(
      "todoist", "Todoist", Category::kProductivity,
      {field("api_token", "API Token", true, "your Todoist API token",
             "https://todoist.com/help/articles/find-your-api-token-Jpzx9IIlB")},
      "Create tasks in Todoist. Use POST " + e.todoist +
          "/rest/v2/tasks with Bearer {api_token} and {\"content\": \"...\"}",
      &test_todoist));
  integrations_.push_back(kind(
      "teams", "Microsoft Teams", Category::kNotification,
      {field("webhook_url", "Incoming Webhook URL", true, "https://outlook.office.com/webhook/...",
             "https://learn.microsoft.com/en-us/microsoftteams/platform/webhooks-and-connectors/how-to/add-incoming-webhook")},
      "Send messages to Teams. POST to the webhook URL with {\"text\": \"...\"}", &test_teams));
  integrations_.push_back(kind(
      "notion", "Notion", Category::kProductivity,
      {field("api_key", "Integration Token", true, "ntn_...", "https://www.notion.so/my-integrations")},
      "Create pages and databases in Notion. Use the Notion API with Bearer token and Notion-Version: 2022-06-28 "
      "header.",
      &test_notion));
  integrations_.push_back(kind(
      "linear", "Linear", Category::kProductivity,
      {field("api_key", "API Key", true, "lin_api_...", "https://linear.app/settings/api")},
      "Create and manage issues in Linear. Use GraphQL API at " + e.linear + "/graphql with Bearer token.",
      &test_linear));
  integrations_.push_back(kind(
      "perplexity", "Perplexity", Category::kProductivity,
      {field("api_key", "API Key", true, "pplx-...", "https://docs.perplexity.ai/")},
      "Search the web with Perplexity AI. POST to " + e.perplexity +
          "/chat/completions with Bearer token. Use model 'sonar' for web search.",
      &test_perplexity));
  integrations_.push_back(kind(
      "obsidian", "Obsidian", Category::kProductivity,
      {field("vault_path", "Vault Path", false, "/Users/you/Documents/MyVault",
             "https://help.obsidian.md/Getting+started/Create+a+vault"),
       field("daily_note_folder", "Daily Note Folder (optional)", false, "daily-notes",
             "https://help.obsidian.md/Plugins/Daily+notes")},
      "Write notes to an Obsidian vault. vault_path is the absolute path to the vault root \u2014 write .md files "
      "directly to that directory using bash (e.g. echo '...' > {vault_path}/note.md). There is no HTTP write API; "
      "use the filesystem. Use [[wikilinks]] for internal links, YAML frontmatter, and #tags.",
      &test_obsidian));
  integrations_.push_back(kind(
      "n8n", "n8n", Category::kProductivity,
      {field("webhook_url", "Webhook URL", true, "https://your-n8n.example.com/webhook/...",
             "https://docs.n8n.io/integrations/builtin/core-nodes/n8n-nodes-base.webhook/")},
      "Send data to n8n workflows via webhook. POST JSON to the webhook URL with any payload.", &test_n8n));
  integrations_.push_back(kind(
      "make", "Make", Category::kProductivity,
      {field("webhook_url", "Webhook URL", true, "https://hook.eu1.make.com/...",
             "https://www.make.com/en/help/tools/webhooks")},
      "Send data to Make (formerly Integromat) scenarios via webhook. POST JSON to the webhook URL with any payload.",
      &test_make));
  integrations_.push_back(kind(
      "zapier", "Zapier", Category::kProductivity,
      {field("webhook_url", "Webhook URL", true, "https://hooks.zapier.com/hooks/catch/...",
             "https://help.zapier.com/hc/en-us/articles/8496288690317-Trigger-Zaps-from-webhooks")},
      "Send data to Zapier Zaps via webhook. POST JSON to the webhook URL with any payload.", &test_zapier));
  integrations_.push_back(kind(
      "github", "GitHub", Category::kProductivity,
      {field("api_token", "API Token", true, "ghp_...", "https://github.com/settings/tokens"),
       field("repo", "Repository", false, "owner/repo", "https://github.com/settings/tokens")},
      "Create GitHub issues and comments. Use the GitHub API with Authorization: Bearer <token>. Repo format: "
      "owner/repo",
      &test_github));
  integrations_.push_back(kind(
      "jira", "Jira", Category::kProductivity,
      {field("domain", "Domain", false, "yourcompany.atlassian.net", jira_help),
       field("email", "Email", false, "you@company.com", jira_help),
       field("api_token", "API Token", true, "your-api-token", jira_help)},
      "Create and manage Jira issues. Use Basic auth with email:api_token base64-encoded. Base URL: "
      "https://{domain}/rest/api/3/",
      &test_jira));
  integrations_.push_back(kind(
      "hubspot", "HubSpot", Category::kProductivity,
      {field("api_token", "API Token", true, "pat-na1-...",
             "https://knowledge.hubspot.com/integrations/how-do-i-get-my-hubspot-api-key")},
      "Manage HubSpot contacts, deals, and activities. Use the HubSpot API with Authorization: Bearer <token>.",
      &test_hubspot));
  integrations_.push_back(kind(
      "airtable", "Airtable", Category::kProductivity,
      {field("api_token", "API Token", true, "pat...", airtable_help),
       field("base_id", "Base ID", false, "appXXXXXXXXXX", airtable_help)},
      "Read and write Airtable bases. Use the Airtable API with Authorization: Bearer <token>. Base ID starts with "
      "'app'.",
      &test_airtable));
  integrations_.push_back(kind(
      "logseq", "Logseq", Category::kProductivity,
      {field("graph_path", "Graph Path", false, "/Users/you/Documents/logseq-graph", "https://docs.logseq.com/")},
      "Write to Logseq graphs. Provide the local graph directory path. The AI will write markdown files to the "
      "journals/ and pages/ directories.",
      &test_logseq));
  integrations_.push_back(kind(
      "pushover", "Pushover", Category::kNotification,
      {field("api_token", "API Token", true, "your-app-token", pushover_help),
       field("user_key", "User Key", true, "your-user-key", pushover_help)},
      "Send push notifications to your phone via Pushover. POST to " + e.pushover +
          "/1/messages.json with token, user, and message fields.",
      &test_pushover));
  integrations_.push_back(kind(
      "ntfy", "ntfy", Category::kNotification,
      {field("topic_url", "Topic URL", false, e.ntfy + "/your-topic", "https://docs.ntfy.sh/")},
      "Send push notifications via ntfy (self-hosted or " + host_of(e.ntfy) +
          "). POST plain text or JSON to the topic URL.",
      &test_ntfy));
  integrations_.push_back(kind(
      "toggl", "Toggl", Category::kProductivity,
      {field("api_token", "API Token", true, "your-api-token", "https://track.toggl.com/profile")},
      "Track time with Toggl. Use the Toggl API with Basic auth (api_token:api_token). Base URL: " + e.toggl +
          "/api/v9/",
      &test_toggl));
}

base::Result<const Integration*> find_integration(const IntegrationRegistry& registry, std::string_view id) {
  for (const Integration& integration : registry.all()) {
    if (integration.def.id == id) return &integration;
  }
  return base::fail(base::ErrorCode::kNotFound, "unknown integration: " + std::string(id));
}

base::Result<std::string> require_field(const nlohmann::json& credentials, std::string_view key) {
  if (credentials.is_object()) {
    const auto it = credentials.find(key);
    if (it != credentials.end() && it->is_string()) return it->get<std::string>();
  }
  return base::fail(base::ErrorCode::kInvalidInput, "missing required field: " + std::string(key));
}

}  // namespace glimmerbox::connect
