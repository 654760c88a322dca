// connections.json and the secrets beside it in the credential store.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <utility>

#include "glimmerbox/base/file_replace.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/text.h"
#include "glimmerbox/base/utf8.h"
#include "glimmerbox/connect/connections.h"
#include "glimmerbox/connect/credential_store.h"

namespace glimmerbox::connect {
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr const char* kSavedLogTarget = "glimmerbox_connect::connections";

fs::path connections_file(const fs::path& data_dir) { return data_dir / "connections.json"; }

const IntegrationDef* catalogue_def(const IntegrationRegistry& registry, std::string_view id) {
  auto found = find_integration(registry, id);
  return found ? &(*found)->def : nullptr;
}

bool is_secret(const IntegrationDef& def, std::string_view key) {
  for (const IntegrationField& field : def.fields) {
    if (field.secret && field.key == key) return true;
  }
  return false;
}

// Kinds without a secret field (note folders, a topic name) have nothing in the credential
// store: saving, loading and deleting them never needs it, so they work without a Secret Service.
bool has_secret_fields(const IntegrationDef& def) {
  return std::any_of(def.fields.begin(), def.fields.end(), [](const IntegrationField& field) { return field.secret; });
}

// What the file holds: absent, readable saved connections, or a reason why it cannot be read.
struct FileContent {
  bool exists = false;
  std::optional<SavedConnections> connections;  // set when the file was read
  std::string problem;                          // set when it exists and cannot be read
};

// Malformed: not a JSON object; an entry that is not an object, lacks `enabled` or
// `credentials`, has them of the wrong type or twice. An id given twice keeps its later entry.
std::optional<SavedConnections> parse_connections(const std::string& text) {
  bool duplicate_member = false;
  std::vector<std::string> entry_keys;
  const Json::parser_callback_t watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start && depth == 1) entry_keys.clear();
    if (event == Json::parse_event_t::key && depth == 2) {
      const std::string key = parsed.get<std::string>();
      if (key == "enabled" || key == "credentials") {
        if (std::find(entry_keys.begin(), entry_keys.end(), key) != entry_keys.end()) duplicate_member = true;
        entry_keys.push_back(key);
      }
    }
    return true;
  };
  Json value = Json::parse(text, watch, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object() || duplicate_member) return std::nullopt;
  SavedConnections out;
  for (auto& [id, entry] : value.items()) {
    if (!entry.is_object()) return std::nullopt;
    const auto enabled = entry.find("enabled");
    const auto credentials = entry.find("credentials");
    if (enabled == entry.end() || !enabled->is_boolean()) return std::nullopt;
    if (credentials == entry.end() || !credentials->is_object()) return std::nullopt;
    out[id] = SavedConnection{enabled->get<bool>(), *credentials};
  }
  return out;
}

FileContent read_file(const fs::path& path) {
  FileContent content;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int err = errno;
    std::error_code ec;
    content.exists = fs::exists(fs::symlink_status(path, ec));
    if (content.exists) content.problem = "cannot be opened: " + base::errno_text(err);
    return content;
  }
  content.exists = true;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    content.problem = "cannot be read";
  } else if (!base::is_valid_utf8(text)) {
    content.problem = "is not UTF-8";
  } else if (auto parsed = parse_connections(text)) {
    content.connections = std::move(*parsed);
  } else {
    content.problem = "is not a valid connections file";
  }
  return content;
}

// Moves an unreadable file out of the way, so that saving never destroys what it held.
base::Result<void> set_aside(const fs::path& path, const std::string& problem) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  const fs::path aside = path.string() + ".unreadable-" + std::to_string(ms);
  const auto log = base::logger(kSavedLogTarget);
  if (std::rename(path.c_str(), aside.c_str()) == 0) {
    log->warn("{} {}; moved to {} and starting with no saved connections", path.string(), problem, aside.string());
    return {};
  }
  const std::string cause = base::errno_text(errno);
  log->error("{} {} and could not be moved aside ({}); it will not be saved over", path.string(), problem, cause);
  return base::fail(base::ErrorCode::kIo,
                    path.string() + " could not be read and could not be moved aside: " + cause);
}

// The secrets item of `id`: a JSON object, or nothing when it is absent, unreadable or not an
// object. `readable` tells whether the store answered.
std::optional<Json> load_secrets(CredentialStore& secrets, const std::string& id, bool& readable) {
  auto item = secrets.load(kCredentialService, id);
  readable = item.has_value();
  if (!item) {
    base::logger(kSavedLogTarget)->warn("secrets of connection {} unavailable: {}", id, item.error().message);
    return std::nullopt;
  }
  if (!*item) return std::nullopt;
  Json value = Json::parse(**item, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

std::string serialise(const IntegrationRegistry& registry, const SavedConnections& connections) {
  nlohmann::ordered_json file = nlohmann::ordered_json::object();
  for (const auto& [id, saved] : connections) {
    Json credentials = saved.credentials.is_object() ? saved.credentials : Json::object();
    if (const IntegrationDef* def = catalogue_def(registry, id)) {
      for (auto it = credentials.begin(); it != credentials.end();) {
        it = is_secret(*def, it.key()) ? credentials.erase(it) : std::next(it);
      }
    }
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["enabled"] = saved.enabled;
    entry["credentials"] = nlohmann::ordered_json::parse(credentials.dump());
    file[id] = std::move(entry);
  }
  return file.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Writes (or removes) the store items of `changed`.
base::Result<void> save_secrets(const IntegrationRegistry& registry, CredentialStore& secrets,
                                const SavedConnections& connections, const std::set<std::string>& changed) {
  for (const std::string& id : changed) {
    const IntegrationDef* def = catalogue_def(registry, id);
    if (def == nullptr || !has_secret_fields(*def)) continue;
    Json secret_members = Json::object();
    if (const auto it = connections.find(id); it != connections.end() && it->second.credentials.is_object()) {
      for (const auto& [key, value] : it->second.credentials.items()) {
        if (is_secret(*def, key)) secret_members[key] = value;
      }
    }
    base::Result<void> r = secret_members.empty()
                               ? secrets.remove(kCredentialService, id)
                               : secrets.store(kCredentialService, id,
                                               secret_members.dump(-1, ' ', false, Json::error_handler_t::replace));
    if (!r) return r;
  }
  return {};
}

}  // namespace

SavedConnections load_connections(const IntegrationRegistry& registry, const fs::path& data_dir,
                                  CredentialStore& secrets) {
  const fs::path path = connections_file(data_dir);
  FileContent content = read_file(path);
  if (!content.connections) {
    if (content.exists) (void)set_aside(path, content.problem);
    return {};
  }
  SavedConnections connections = std::move(*content.connections);
  std::set<std::string> plain;  // ids whose file entry holds secrets in clear, to move
  for (auto& [id, saved] : connections) {
    const IntegrationDef* def = catalogue_def(registry, id);
    if (def == nullptr || !has_secret_fields(*def)) continue;
    bool has_plain = false;
    for (const auto& [key, value] : saved.credentials.items()) has_plain = has_plain || is_secret(*def, key);
    bool readable = false;
    if (auto stored = load_secrets(secrets, id, readable)) {
      for (auto& [key, value] : stored->items()) saved.credentials[key] = value;
    }
    if (has_plain && readable) plain.insert(id);
  }
  if (!plain.empty()) {
    // An earlier version kept secrets in the file: into the store with them, then out of the
    // file. When the store refuses, the file keeps them until a later load succeeds.
    auto moved = save_secrets(registry, secrets, connections, plain);
    if (moved) moved = base::replace_file(path, serialise(registry, connections), 0600);
    const auto log = base::logger(kSavedLogTarget);
    if (moved) {
      log->info("moved the secrets of {} saved connection(s) into the credential store", plain.size());
    } else {
      log->warn("secrets of saved connections stay in {}: {}", path.string(), moved.error().message);
    }
  }
  return connections;
}

base::Result<void> save_connections(const IntegrationRegistry& registry, const fs::path& data_dir,
                                    CredentialStore& secrets, const SavedConnections& connections,
                                    const std::set<std::string>& changed) {
  const fs::path path = connections_file(data_dir);
  if (FileContent existing = read_file(path); existing.exists && !existing.connections) {
    if (auto moved = set_aside(path, existing.problem); !moved) return moved;
  }
  if (auto stored = save_secrets(registry, secrets, connections, changed); !stored) return stored;
  return base::replace_file(path, serialise(registry, connections), 0600);
}

}  // namespace glimmerbox::connect
