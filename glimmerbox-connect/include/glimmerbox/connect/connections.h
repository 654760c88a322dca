#pragma once
// The integrations the system can be connected to: the fixed catalogue of 21 kinds with their
// credential fields, what the user saved for each (connections.json in the data folder, secret
// members in the credential store), and each kind's connection test.
//
// connections.json is one JSON object from integration id to {"enabled": bool, "credentials":
// {...}}, written pretty-printed with mode 0600; the members a kind marks secret never go into
// it: they live together as one compact JSON object in the credential store, one item per
// integration id (service "glimmerbox-connections", account the id). A file written by an
// earlier version with secrets in plain text is read with them, and the load moves them into
// the store and rewrites the file without them.
//
// A file that exists but cannot be read as saved connections is moved aside
// ("connections.json.unreadable-<ms>") before anything is saved, and when it cannot be moved
// nothing is saved over it. A save touches the store items of the ids it is told changed and no
// others, so an item whose load failed is never deleted by a save that did not see it.
//
// The catalogue is immutable once built and safe to read from any thread. Loads and saves hold
// no lock of their own: the connection endpoints serialise them. Load, save and the tests
// block (files, the credential store, the network): call them from the blocking pool.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "glimmerbox/base/error.h"

namespace glimmerbox::base {
class HttpClient;
}

namespace glimmerbox::connect {

class CredentialStore;

enum class IntegrationCategory { kNotification, kProductivity };
// "notification" or "productivity".
[[nodiscard]] std::string_view category_text(IntegrationCategory category);

struct IntegrationField {
  std::string key;    // member name in the saved credentials
  std::string label;  // shown beside the input
  bool secret = false;
  std::string placeholder;
  std::string help_url;  // empty when the field has none
};

struct IntegrationDef {
  std::string id;  // lower-case ASCII, unique
  std::string name;
  std::string icon;  // equal to id
  IntegrationCategory category = IntegrationCategory::kProductivity;
  std::vector<IntegrationField> fields;
  std::string description;  // for users and for the coding agent
};

// Addresses of the services the tests and descriptions name, and the limits of a test. Each is
// a setting so that tests reach loopback fakes: from_environment() reads
// GLIMMERBOX_<KIND>_API_URL (TELEGRAM, TOGGL, NOTION, LINEAR, GITHUB, HUBSPOT, TODOIST,
// AIRTABLE, PERPLEXITY, PUSHOVER), GLIMMERBOX_NTFY_URL, and GLIMMERBOX_CONNECTIONS_CA_FILE, a
// CA bundle that verifies the services' TLS certificates (mail servers included) instead of
// the system's. Base addresses carry no trailing '/'.
struct ConnectionEndpoints {
  std::string telegram = "https://api.telegram.org";
  std::string toggl = "https://api.track.toggl.com";
  std::string notion = "https://api.notion.com";
  std::string linear = "https://api.linear.app";
  std::string github = "https://api.github.com";
  std::string hubspot = "https://api.hubapi.com";
  std::string todoist = "https://api.todoist.com";
  std::string airtable = "https://api.airtable.com";
  std::string perplexity = "https://api.perplexity.ai";
  std::string pushover = "https://api.pushover.net";
  std::string ntfy = "https://ntfy.sh";
  std::optional<std::filesystem::path> ca_file;
  // Every test ends within this, whatever the service does (SMTP included).
  std::chrono::milliseconds test_timeout{30'000};
  std::chrono::milliseconds connect_timeout{10'000};

  static ConnectionEndpoints from_environment();
};

// What a connection test needs besides the credentials.
struct TestContext {
  base::HttpClient& http;
  const ConnectionEndpoints& endpoints;
};

// A kind's connection test: blocks, and yields the success message or the error text, both
// meant for the user.
using ConnectionTestFn = base::Result<std::string> (*)(const TestContext& context, const nlohmann::json& credentials);

// One kind: its definition and its connection test.
struct Integration {
  IntegrationDef def;
  ConnectionTestFn test = nullptr;
};

// The 21 kinds in catalogue order (telegram first, toggl last); the descriptions name the
// service addresses of `endpoints`.
class IntegrationRegistry {
 public:
  explicit IntegrationRegistry(const ConnectionEndpoints& endpoints);
  [[nodiscard]] const std::vector<Integration>& all() const { return integrations_; }

 private:
  std::vector<Integration> integrations_;
};

// The kind whose id equals `id` byte for byte; kNotFound "unknown integration: <id>".
[[nodiscard]] base::Result<const Integration*> find_integration(const IntegrationRegistry& registry,
                                                                std::string_view id);

// The text value of `key`; kInvalidInput "missing required field: <key>" when it is absent or
// not a JSON string. An empty string counts as present.
[[nodiscard]] base::Result<std::string> require_field(const nlohmann::json& credentials, std::string_view key);

// Runs `integration`'s test and redacts the secret values of `credentials` from what it says
// (a token inside a request path would otherwise show in a transport error).
[[nodiscard]] base::Result<std::string> run_connection_test(const Integration& integration,
                                                            const TestContext& context,
                                                            const nlohmann::json& credentials);

struct SavedConnection {
  bool enabled = false;
  nlohmann::json credentials = nlohmann::json::object();  // members in ascending order

  friend bool operator==(const SavedConnection&, const SavedConnection&) = default;
};

using SavedConnections = std::map<std::string, SavedConnection>;

// The item name of an integration's secrets in the credential store.
inline constexpr std::string_view kCredentialService = "glimmerbox-connections";

// The saved connections of `data_dir`, with the secrets of catalogue ids merged back from the
// store (an item that cannot be read counts as absent). A missing file gives none; an
// unreadable or malformed one is moved aside and gives none. Never fails.
[[nodiscard]] SavedConnections load_connections(const IntegrationRegistry& registry,
                                                const std::filesystem::path& data_dir, CredentialStore& secrets);

// Writes `connections` to connections.json; for each id of `changed` that is in the catalogue,
// first writes its secret members to its store item, or removes the item when the id has no
// entry or no secret members. Items of other ids are left alone. The first failure ends the
// save and is returned with its cause; a store failure leaves the file as it was. Fails
// without writing when an unreadable file is still in the way.
[[nodiscard]] base::Result<void> save_connections(const IntegrationRegistry& registry,
                                                  const std::filesystem::path& data_dir, CredentialStore& secrets,
                                                  const SavedConnections& connections,
                                                  const std::set<std::string>& changed);

}  // namespace glimmerbox::connect
