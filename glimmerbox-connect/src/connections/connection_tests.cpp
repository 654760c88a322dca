// The connection tests of the HTTP kinds and the two note-folder kinds.
//
// Every HTTP test sends one request on the shared client, follows redirects, and is bounded by
// the endpoints' time limits. A final status from 400 to 599 fails the test naming the status;
// any other final status counts as accepted. JSON bodies are written compactly with their
// members in ascending order (nlohmann::json keeps object members sorted).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <utility>

#include "connection_kinds.h"
#include "glimmerbox/base/file_replace.h"
#include "glimmerbox/base/http_client.h"
#include "glimmerbox/base/text.h"

namespace glimmerbox::connect {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr std::string_view kTestText = "glimmerbox connected";

std::string base64(std::string_view bytes) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) group |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(group >> 18) & 63];
    out += kAlphabet[(group >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(group >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[group & 63] : '=';
  }
  return out;
}

base::HttpHeader bearer(const std::string& token) { return {"Authorization", "Bearer " + token}; }
base::HttpHeader basic(const std::string& user, const std::string& password) {
  return {"Authorization", "Basic " + base64(user + ":" + password)};
}

base::HttpRequest request(const TestContext& context, std::string method, std::string url) {
  base::HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.follow_redirects = true;
  r.timeout = context.endpoints.test_timeout;
  r.connect_timeout = std::min(context.endpoints.connect_timeout, context.endpoints.test_timeout);
  r.ca_file = context.endpoints.ca_file;
  r.max_response_bytes = std::size_t{4} << 20;
  return r;
}

// The answer, or the transport's or the status's error.
base::Result<base::HttpResponse> send(const TestContext& context, const base::HttpRequest& r) {
  auto answer = context.http.send(r);
  if (!answer) return base::fail(answer.error());
  if (answer->status >= 400 && answer->status <= 599) {
    return base::fail(base::ErrorCode::kUnavailable, "HTTP status " + std::to_string(answer->status) + " from " +
                                                         base::redact_url(r.url));
  }
  return answer;
}

base::Result<Json> decode(const base::HttpResponse& answer) {
  Json value = Json::parse(answer.body, nullptr, false);
  if (value.is_discarded()) {
    return base::fail(base::ErrorCode::kInvalidInput, "error decoding response body: the body is not JSON");
  }
  return value;
}

// The text member `path` of an object answer, each step an object; "unknown" otherwise.
std::string name_at(const Json& answer, std::initializer_list<const char*> path) {
  const Json* at = &answer;
  for (const char* key : path) {
    if (!at->is_object()) return "unknown";
    const auto it = at->find(key);
    if (it == at->end()) return "unknown";
    at = &*it;
  }
  return at->is_string() ? at->get<std::string>() : "unknown";
}

TestResult post_json(const TestContext& context, const std::string& url, const Json& body, std::string success) {
  base::HttpRequest r = request(context, "POST", url);
  r.body = base::JsonBody{body.dump()};
  auto answer = send(context, r);
  if (!answer) return base::fail(answer.error());
  return success;
}

TestResult webhook_event(const TestContext& context, const Json& credentials, std::string success) {
  auto url = require_field(credentials, "webhook_url");
  if (!url) return base::fail(url.error());
  return post_json(context, *url, Json{{"event", "test"}, {"message", kTestText}, {"source", "glimmerbox"}},
                   std::move(success));
}

TestResult webhook_message(const TestContext& context, const Json& credentials, const char* member,
                           std::string success) {
  auto url = require_field(credentials, "webhook_url");
  if (!url) return base::fail(url.error());
  return post_json(context, *url, Json{{member, kTestText}}, std::move(success));
}

// GET with authentication; the decoded answer.
base::Result<Json> get_json(const TestContext& context, const std::string& url, std::vector<base::HttpHeader> headers) {
  base::HttpRequest r = request(context, "GET", url);
  r.headers = std::move(headers);
  auto answer = send(context, r);
  if (!answer) return base::fail(answer.error());
  return decode(*answer);
}

// Writes "test" into a new file `name` in `folder` and removes it again. The file is created
// exclusively (base::create_new_file), so a link placed there (symbolic or hard) is never
// written through: the test must not become a way to overwrite another file. A plain file of
// that name with no other link is a probe an earlier test left behind and is replaced.
base::Result<void> write_probe_file(const fs::path& folder, const char* name) {
  const fs::path file = folder / name;
  auto fd = base::create_new_file(file, {.mode = 0600});
  if (!fd && fd.error().code == base::ErrorCode::kAlreadyExists) {
    struct stat there {};
    if (::lstat(file.c_str(), &there) == 0 && (!S_ISREG(there.st_mode) || there.st_nlink != 1)) {
      return base::fail(base::ErrorCode::kInvalidInput,
                        std::string(name) + " in the folder is a link or not a plain file; remove it and test again");
    }
    if (::unlink(file.c_str()) == 0 || errno == ENOENT) fd = base::create_new_file(file, {.mode = 0600});
  }
  if (!fd) return base::fail(base::ErrorCode::kPermissionDenied, fd.error().message);
  const bool written = ::write(fd->get(), "test", 4) == 4;
  const int write_error = written ? 0 : errno;
  struct stat ours {};
  const bool known = ::fstat(fd->get(), &ours) == 0;
  const int close_error = fd->close();
  // Removed only while the name is still the file created here.
  struct stat now {};
  if (known && ::lstat(file.c_str(), &now) == 0 && now.st_dev == ours.st_dev && now.st_ino == ours.st_ino) {
    (void)::unlink(file.c_str());
  }
  if (!written) return base::fail(base::ErrorCode::kIo, base::errno_text(write_error));
  if (close_error != 0) return base::fail(base::ErrorCode::kIo, base::errno_text(close_error));
  return {};
}

}  // namespace

TestResult test_n8n(const TestContext& c, const Json& k) { return webhook_event(c, k, "test event sent to n8n webhook"); }
TestResult test_make(const TestContext& c, const Json& k) { return webhook_event(c, k, "test event sent to Make webhook"); }
TestResult test_zapier(const TestContext& c, const Json& k) {
  return webhook_event(c, k, "test event sent to Zapier webhook");
}
TestResult test_slack(const TestContext& c, const Json& k) { return webhook_message(c, k, "text", "test message sent"); }
TestResult test_teams(const TestContext& c, const Json& k) {
  return webhook_message(c, k, "text", "message delivered to Teams channel");
}
TestResult test_discord(const TestContext& c, const Json& k) {
  return webhook_message(c, k, "content", "test message sent");
}

TestResult test_telegram(const TestContext& c, const Json& k) {
  auto token = require_field(k, "bot_token");
  if (!token) return base::fail(token.error());
  auto chat = require_field(k, "chat_id");
  if (!chat) return base::fail(chat.error());
  // The chat id goes as a string whatever it looks like: group ids are negative numbers.
  return post_json(c, c.endpoints.telegram + "/bot" + *token + "/sendMessage",
                   Json{{"chat_id", *chat}, {"text", kTestText}}, "test message sent");
}

TestResult test_ntfy(const TestContext& c, const Json& k) {
  auto url = require_field(k, "topic_url");
  if (!url) return base::fail(url.error());
  base::HttpRequest r = request(c, "POST", *url);
  r.body = base::RawBody{std::string(kTestText), "text/plain"};
  auto answer = send(c, r);
  if (!answer) return base::fail(answer.error());
  return std::string("test notification sent");
}

TestResult test_jira(const TestContext& c, const Json& k) {
  auto domain = require_field(k, "domain");
  if (!domain) return base::fail(domain.error());
  auto email = require_field(k, "email");
  if (!email) return base::fail(email.error());
  auto token = require_field(k, "api_token");
  if (!token) return base::fail(token.error());
  auto answer = get_json(c, "https://" + *domain + "/rest/api/3/myself", {basic(*email, *token)});
  if (!answer) return base::fail(answer.error());
  return "connected as " + name_at(*answer, {"displayName"});
}

TestResult test_toggl(const TestContext& c, const Json& k) {
  auto token = require_field(k, "api_token");
  if (!token) return base::fail(token.error());
  auto answer = get_json(c, c.endpoints.toggl + "/api/v9/me", {basic(*token, "api_token")});
  if (!answer) return base::fail(answer.error());
  return "connected as " + name_at(*answer, {"fullname"});
}

TestResult test_notion(const TestContext& c, const Json& k) {
  auto key = require_field(k, "api_key");
  if (!key) return base::fail(key.error());
  auto answer = get_json(c, c.endpoints.notion + "/v1/users/me", {bearer(*key), {"Notion-Version", "2022-06-28"}});
  if (!answer) return base::fail(answer.error());
  return "connected as " + name_at(*answer, {"name"});
}

TestResult test_linear(const TestContext& c, const Json& k) {
  auto key = require_field(k, "api_key");
  if (!key) return base::fail(key.error());
  base::HttpRequest r = request(c, "POST", c.endpoints.linear + "/graphql");
  r.headers = {bearer(*key)};
  r.body = base::JsonBody{Json{{"query", "{ viewer { id name email } }"}}.dump()};
  auto answer = send(c, r);
  if (!answer) return base::fail(answer.error());
  auto value = decode(*answer);
  if (!value) return base::fail(value.error());
  return "connected as " + name_at(*value, {"data", "viewer", "name"});
}

TestResult test_github(const TestContext& c, const Json& k) {
  auto token = require_field(k, "api_token");
  if (!token) return base::fail(token.error());
  auto repo = require_field(k, "repo");
  if (!repo) return base::fail(repo.error());
  auto answer = get_json(c, c.endpoints.github + "/repos/" + *repo, {bearer(*token), {"User-Agent", "glimmerbox"}});
  if (!answer) return base::fail(answer.error());
  const std::string name = name_at(*answer, {"full_name"});
  const bool named = answer->is_object() && answer->contains("full_name") && (*answer)["full_name"].is_string();
  return "connected to " + (named ? name : *repo);
}

TestResult test_hubspot(const TestContext& c, const Json& k) {
  auto token = require_field(k, "api_token");
  if (!token) return base::fail(token.error());
  base::HttpRequest r = request(c, "GET", c.endpoints.hubspot + "/crm/v3/objects/contacts?limit=1");
  r.headers = {bearer(*token)};
  auto answer = send(c, r);
  if (!answer) return base::fail(answer.error());
  return std::string("connected to HubSpot");
}

TestResult test_todoist(const TestContext& c, const Json& k) {
  auto token = require_field(k, "api_token");
  if (!token) return base::fail(token.error());
  auto answer = get_json(c, c.endpoints.todoist + "/rest/v2/projects", {bearer(*token)});
  if (!answer) return base::fail(answer.error());
  if (!answer->is_array()) {
    return base::fail(base::ErrorCode::kInvalidInput, "error decoding response body: expected a JSON array");
  }
  return "authenticated \u2014 " + std::to_string(answer->size()) + " projects found";
}

TestResult test_airtable(const TestContext& c, const Json& k) {
  auto token = require_field(k, "api_token");
  if (!token) return base::fail(token.error());
  auto answer = get_json(c, c.endpoints.airtable + "/v0/meta/bases", {bearer(*token)});
  if (!answer) return base::fail(answer.error());
  std::size_t bases = 0;
  if (answer->is_object()) {
    const auto it = answer->find("bases");
    if (it != answer->end() && it->is_array()) bases = it->size();
  }
  return "connected, " + std::to_string(bases) + " bases found";
}

TestResult test_perplexity(const TestContext& c, const Json& k) {
  auto key = require_field(k, "api_key");
  if (!key) return base::fail(key.error());
  base::HttpRequest r = request(c, "POST", c.endpoints.perplexity + "/chat/completions");
  r.headers = {bearer(*key)};
  r.body = base::JsonBody{
      Json{{"messages", Json::array({Json{{"content", "ping"}, {"role", "user"}}})}, {"model", "sonar"}}.dump()};
  auto answer = send(c, r);
  if (!answer) return base::fail(answer.error());
  return std::string("connected");
}

TestResult test_pushover(const TestContext& c, const Json& k) {
  auto token = require_field(k, "api_token");
  if (!token) return base::fail(token.error());
  auto user = require_field(k, "user_key");
  if (!user) return base::fail(user.error());
  const auto encode = [](const std::string& text) {
    std::string out;
    for (unsigned char ch : text) {
      if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_' ||
          ch == '.' || ch == '~') {
        out += static_cast<char>(ch);
      } else {
        static constexpr char kHex[] = "0123456789ABCDEF";
        out += '%';
        out += kHex[ch >> 4];
        out += kHex[ch & 15];
      }
    }
    return out;
  };
  base::HttpRequest r = request(c, "POST", c.endpoints.pushover + "/1/users/validate.json");
  r.body = base::RawBody{"token=" + encode(*token) + "&user=" + encode(*user), "application/x-www-form-urlencoded"};
  auto answer = send(c, r);
  if (!answer) return base::fail(answer.error());
  return std::string("connected");
}

TestResult test_logseq(const TestContext&, const Json& k) {
  auto path = require_field(k, "graph_path");
  if (!path) return base::fail(path.error());
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(*path, ec))) {
    return base::fail(base::ErrorCode::kNotFound, "path does not exist: " + *path);
  }
  if (!fs::exists(fs::symlink_status(fs::path(*path) / "logseq", ec))) {
    return base::fail(base::ErrorCode::kNotFound, "not a Logseq graph (missing logseq/ directory)");
  }
  return "connected to graph at " + *path;
}

TestResult test_obsidian(const TestContext&, const Json& k) {
  auto path = require_field(k, "vault_path");
  if (!path) return base::fail(path.error());
  std::error_code ec;
  const fs::path vault(*path);
  const fs::file_status status = fs::status(vault, ec);
  if (!fs::exists(status)) return base::fail(base::ErrorCode::kNotFound, "vault path does not exist: " + *path);
  if (!fs::is_directory(status)) {
    return base::fail(base::ErrorCode::kInvalidInput, "vault path is not a directory: " + *path);
  }
  if (!fs::exists(fs::symlink_status(vault / ".obsidian", ec))) {
    return base::fail(base::ErrorCode::kNotFound,
                      "no .obsidian folder found \u2014 are you sure this is an Obsidian vault?");
  }
  if (auto written = write_probe_file(vault, ".glimmerbox-test"); !written) {
    return base::fail(written.error().code, "vault is not writable: " + written.error().message);
  }
  std::size_t notes = 0;
  for (fs::directory_iterator it(vault, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0 && name.substr(dot + 1) == "md") ++notes;
  }
  return "vault found (" + std::to_string(notes) + " top-level notes)";
}

TestResult run_connection_test(const Integration& integration, const TestContext& context, const Json& credentials) {
  TestResult result = integration.test(context, credentials);
  // Secrets the user typed never come back in what the test says.
  auto redact = [&](std::string text) {
    if (!credentials.is_object()) return text;
    for (const IntegrationField& field : integration.def.fields) {
      if (!field.secret) continue;
      const auto it = credentials.find(field.key);
      if (it == credentials.end() || !it->is_string()) continue;
      const std::string secret = it->get<std::string>();
      // A secret address also shows in the form the HTTP client writes it (no query string).
      for (const std::string& form : {secret, base::redact_url(secret)}) {
        if (form.size() < 4) continue;
        for (auto at = text.find(form); at != std::string::npos; at = text.find(form, at)) {
          text.replace(at, form.size(), "<" + field.key + ">");
        }
      }
    }
    return text;
  };
  if (!result) return base::fail(result.error().code, redact(result.error().message));
  return redact(std::move(*result));
}

}  // namespace glimmerbox::connect
