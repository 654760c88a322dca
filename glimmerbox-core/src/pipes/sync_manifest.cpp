// The pipe sync manifest: its JSON form, the local build, the merge and the apply step.

#include "glimmerbox/core/pipes/sync_manifest.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "glimmerbox/base/file_replace.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/core/pipes/permissions.h"
#include "glimmerbox/core/pipes/pipe_config.h"
#include "pipes/text.h"

namespace glimmerbox::core::pipes {
namespace {

namespace fs = std::filesystem;
using base::ErrorCode;
using base::Result;
using base::Timestamp;
using nlohmann::json;

constexpr std::int64_t kTombstoneMaxAgeSeconds = 2591999;  // less than 30 days

std::shared_ptr<spdlog::logger> sync_manifest_log() { return base::logger("glimmerbox_core::pipes::sync"); }

// A manifest time; text that does not parse sorts before every real time.
Timestamp time_or_epoch(const std::string& text) { return base::parse_rfc3339(text).value_or(Timestamp{}); }

bool tombstone_is_fresh(const std::string& deleted_at, Timestamp now) {
  const Result<Timestamp> t = base::parse_rfc3339(deleted_at);
  if (!t) return false;
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *t);  // truncated toward zero
  return age.count() <= kTombstoneMaxAgeSeconds;
}

std::optional<Timestamp> modification_time(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return Timestamp(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

void set_modification_time(const fs::path& file, Timestamp t) {
  const auto since_epoch = t.time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since_epoch);
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;  // access time untouched
  times[1].tv_sec = static_cast<time_t>(secs.count());
  times[1].tv_nsec = static_cast<long>((since_epoch - secs).count());
  if (::utimensat(AT_FDCWD, file.c_str(), times, 0) != 0) {
    sync_manifest_log()->warn("pipe sync: cannot set the modification time of {}: {}", file.string(), std::strerror(errno));
  }
}

Result<std::string> read_text(const fs::path& file) {
  std::optional<std::string> text = read_whole_file(file);
  if (!text) return base::fail(ErrorCode::kIo, std::strerror(errno));
  if (!is_valid_utf8(*text)) return base::fail(ErrorCode::kInvalidInput, "stream did not contain valid UTF-8");
  return std::move(*text);
}

fs::path tombstone_file(const fs::path& pipes_dir) { return pipes_dir / std::string(kTombstoneFileName); }

// The tombstone file's entries; a missing or unreadable file has none.
std::map<std::string, std::string> read_local_tombstones(const fs::path& pipes_dir) {
  std::map<std::string, std::string> out;
  const fs::path file = tombstone_file(pipes_dir);
  std::error_code ec;
  if (!fs::exists(file, ec)) return out;
  Result<std::string> text = read_text(file);
  const json value = text ? json::parse(*text, nullptr, false) : json(json::value_t::discarded);
  if (!value.is_object()) {
    sync_manifest_log()->warn("pipe sync: ignoring unreadable {}", file.string());
    return out;
  }
  for (const auto& [name, deleted_at] : value.items()) {
    if (deleted_at.is_string()) out[name] = deleted_at.get<std::string>();
  }
  return out;
}

// A member given twice in the manifest object or in a pipe object is an error; nlohmann's
// parser would keep the later one silently, so the callback watches the keys. It also bounds
// the nesting of what a manifest may carry in members we skip, as the strict JSON reader does.
struct DuplicateMember {
  std::string name;
};
struct TooDeep {};
constexpr std::size_t kMaxDepth = 128;

json parse_manifest_json(std::string_view text) {
  struct Frame {
    bool checked;      // the manifest itself or one of its pipes
    bool holds_pipes;  // the "pipes" object
    std::set<std::string> keys;
  };
  std::vector<Frame> stack;
  std::string last_key;
  auto callback = [&](int /*depth*/, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: {
        if (stack.size() >= kMaxDepth) throw TooDeep{};
        Frame frame{stack.empty(), false, {}};
        if (stack.size() == 1) frame.holds_pipes = last_key == "pipes";
        if (stack.size() == 2 && stack.back().holds_pipes) frame.checked = true;
        stack.push_back(std::move(frame));
        break;
      }
      case json::parse_event_t::array_start:
        if (stack.size() >= kMaxDepth) throw TooDeep{};
        stack.push_back(Frame{false, false, {}});
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!stack.empty()) stack.pop_back();
        break;
      case json::parse_event_t::key: {
        last_key = parsed.get<std::string>();
        Frame& top = stack.back();
        if (top.checked && !top.keys.insert(last_key).second) throw DuplicateMember{last_key};
        break;
      }
      case json::parse_event_t::value:
        break;
    }
    return true;
  };
  return json::parse(text, callback);
}

Result<std::string> string_member(const json& object, const char* name, bool required, std::string_view where) {
  const auto it = object.find(name);
  if (it == object.end()) {
    if (required) return base::fail(ErrorCode::kInvalidInput, std::string(where) + base::json_missing_field(name));
    return std::string();
  }
  if (!it->is_string()) {
    return base::fail(ErrorCode::kInvalidInput,
                      std::string(where) + name + ": " + base::json_invalid_type(nlohmann::ordered_json(*it), "a string"));
  }
  return it->get<std::string>();
}

// What this device decides for itself about a pipe, whatever another device wrote: whether it
// runs here, and what it may read here.
void keep_device_settings(PipeConfig& incoming, const PipeConfig& here) {
  incoming.enabled = here.enabled;
  incoming.allow_apps = here.allow_apps;
  incoming.deny_apps = here.deny_apps;
  incoming.allow_windows = here.allow_windows;
  incoming.deny_windows = here.deny_windows;
  incoming.allow_content_types = here.allow_content_types;
  incoming.deny_content_types = here.deny_content_types;
  incoming.time_range = here.time_range;
  incoming.days = here.days;
  incoming.allow_raw_sql = here.allow_raw_sql;
  incoming.allow_frames = here.allow_frames;
  incoming.connections = here.connections;
}

// The text to write for a pipe that comes from another device, in the form this program
// writes: a new one (`local` empty, or no readable pipe there) arrives switched off, as the
// user enables it here; one that replaces a local pipe keeps the local enabled state and
// limits. Refused (kInvalidInput) when the text is not a pipe whose limits read: written, it
// would be listed and never run.
Result<std::string> incoming_text(const std::string& remote, const fs::path& local) {
  Result<PipeDefinition> parsed = parse_frontmatter(remote);
  if (!parsed) return std::unexpected(parsed.error());
  std::optional<PipeDefinition> here;
  if (!local.empty()) {
    if (Result<std::string> text = read_text(local)) {
      if (Result<PipeDefinition> read = parse_frontmatter(*text)) here = std::move(*read);
    }
  }
  const PipeConfig as_sent = parsed->config;
  if (here) {
    keep_device_settings(parsed->config, here->config);
  } else {
    parsed->config.enabled = false;
  }
  if (Result<void> checked = PipePermissions::check_config(parsed->config); !checked) {
    return std::unexpected(checked.error());
  }
  // An update that changes nothing of this device's settings is written as it was sent.
  if (here && parsed->config == as_sent) return remote;
  return render_pipe_md(parsed->config, parsed->body);
}

const char* kind_word(PipeSyncAction::Kind kind) {
  switch (kind) {
    case PipeSyncAction::Kind::kImported: return "imported";
    case PipeSyncAction::Kind::kDeleted: return "deleted";
    case PipeSyncAction::Kind::kSkipped: return "skipped";
    case PipeSyncAction::Kind::kUpdated: return "updated";
  }
  return "skipped";
}

}  // namespace

PipeSyncManifest PipeSyncManifest::make(std::string machine_id, Timestamp now) {
  PipeSyncManifest m;
  m.last_updated_by = std::move(machine_id);
  m.last_updated_at = base::format_rfc3339(now);
  return m;
}

std::string PipeSyncManifest::serialize() const {
  nlohmann::ordered_json j;
  j["schema_version"] = schema_version;
  j["last_updated_by"] = last_updated_by;
  j["last_updated_at"] = last_updated_at;
  j["pipes"] = nlohmann::ordered_json::object();
  for (const auto& [name, pipe] : pipes) {
    nlohmann::ordered_json p;
    p["raw_content"] = pipe.raw_content;
    p["last_modified"] = pipe.last_modified;
    p["last_modified_by"] = pipe.last_modified_by;
    j["pipes"][name] = std::move(p);
  }
  j["tombstones"] = nlohmann::ordered_json::object();
  for (const auto& [name, deleted_at] : tombstones) j["tombstones"][name] = deleted_at;
  return base::dump_json(j);
}

Result<PipeSyncManifest> PipeSyncManifest::deserialize(std::string_view text) {
  json value;
  try {
    value = parse_manifest_json(text);
  } catch (const DuplicateMember& d) {
    return base::fail(ErrorCode::kInvalidInput, base::json_duplicate_field(d.name));
  } catch (const TooDeep&) {
    return base::fail(ErrorCode::kInvalidInput, "recursion limit exceeded");
  } catch (const json::exception& e) {
    return base::fail(ErrorCode::kInvalidInput, e.what());
  }
  if (!value.is_object()) {
    return base::fail(ErrorCode::kInvalidInput,
                      base::json_invalid_type(nlohmann::ordered_json(value), "struct PipeSyncManifest"));
  }
  PipeSyncManifest m;
  const auto version = value.find("schema_version");
  if (version == value.end()) return base::fail(ErrorCode::kInvalidInput, base::json_missing_field("schema_version"));
  if (!version->is_number_integer() || (version->is_number_unsigned() ? version->get<std::uint64_t>() > UINT32_MAX
                                                                      : version->get<std::int64_t>() < 0)) {
    return base::fail(ErrorCode::kInvalidInput,
                      "schema_version: " + base::json_invalid_value(nlohmann::ordered_json(*version), "u32"));
  }
  m.schema_version = static_cast<std::uint32_t>(version->get<std::uint64_t>());
  Result<std::string> by = string_member(value, "last_updated_by", true, "");
  if (!by) return std::unexpected(by.error());
  Result<std::string> at = string_member(value, "last_updated_at", true, "");
  if (!at) return std::unexpected(at.error());
  m.last_updated_by = std::move(*by);
  m.last_updated_at = std::move(*at);

  const auto pipes = value.find("pipes");
  if (pipes == value.end()) return base::fail(ErrorCode::kInvalidInput, base::json_missing_field("pipes"));
  if (!pipes->is_object()) {
    return base::fail(ErrorCode::kInvalidInput, "pipes: " + base::json_invalid_type(nlohmann::ordered_json(*pipes), "a map"));
  }
  for (const auto& [name, pipe] : pipes->items()) {
    const std::string where = "pipes." + name + ": ";
    if (!pipe.is_object()) {
      return base::fail(ErrorCode::kInvalidInput,
                        where + base::json_invalid_type(nlohmann::ordered_json(pipe), "struct SyncedPipe"));
    }
    SyncedPipe synced;
    for (auto [member, target] : {std::pair{"raw_content", &synced.raw_content},
                                  std::pair{"last_modified", &synced.last_modified},
                                  std::pair{"last_modified_by", &synced.last_modified_by}}) {
      Result<std::string> s = string_member(pipe, member, true, where);
      if (!s) return std::unexpected(s.error());
      *target = std::move(*s);
    }
    m.pipes[name] = std::move(synced);
  }
  const auto tombstones = value.find("tombstones");
  if (tombstones != value.end()) {
    if (!tombstones->is_object()) {
      return base::fail(ErrorCode::kInvalidInput,
                        "tombstones: " + base::json_invalid_type(nlohmann::ordered_json(*tombstones), "a map"));
    }
    for (const auto& [name, deleted_at] : tombstones->items()) {
      if (!deleted_at.is_string()) {
        return base::fail(ErrorCode::kInvalidInput,
                          "tombstones." + name + ": " +
                              base::json_invalid_type(nlohmann::ordered_json(deleted_at), "a string"));
      }
      m.tombstones[name] = deleted_at.get<std::string>();
    }
  }
  return m;
}

std::string PipeSyncAction::describe() const { return std::string(kind_word(kind)) + ": " + name; }

PipeSyncManifest build_local_pipe_manifest(const fs::path& pipes_dir, std::string_view machine_id, Timestamp now) {
  PipeSyncManifest manifest = PipeSyncManifest::make(std::string(machine_id), now);
  std::error_code ec;
  fs::directory_iterator it(pipes_dir, ec);
  if (ec) {
    sync_manifest_log()->warn("pipe sync: cannot read pipes dir {}: {}", pipes_dir.string(), ec.message());
    return manifest;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    if (!it->is_directory(entry_ec)) continue;
    const fs::path file = it->path() / "pipe.md";
    if (!fs::is_regular_file(file, entry_ec)) continue;
    const std::string name = it->path().filename().string();
    Result<std::string> text = read_text(file);
    if (!text) {
      sync_manifest_log()->warn("pipe sync: cannot read {}: {}", file.string(), text.error().message);
      continue;
    }
    if (!parse_frontmatter(*text).has_value()) {
      sync_manifest_log()->warn("pipe sync: skipping {} — invalid frontmatter", file.string());
      continue;
    }
    const Timestamp modified = modification_time(file).value_or(now);
    manifest.pipes[name] = SyncedPipe{std::move(*text), base::format_rfc3339(modified), std::string(machine_id)};
  }
  for (auto& [name, deleted_at] : read_local_tombstones(pipes_dir)) {
    // A pipe created again under a deleted name outranks its old tombstone.
    std::error_code exists_ec;
    if (!is_valid_pipe_name(name) || fs::exists(pipes_dir / name / "pipe.md", exists_ec)) continue;
    if (manifest.pipes.contains(name) || !tombstone_is_fresh(deleted_at, now)) continue;
    manifest.tombstones[name] = std::move(deleted_at);
  }
  return manifest;
}

PipeSyncMerge merge_pipe_manifests(const PipeSyncManifest& local, const PipeSyncManifest& remote,
                                   std::string_view machine_id, Timestamp now) {
  PipeSyncMerge merge{PipeSyncManifest::make(std::string(machine_id), now), {}};
  PipeSyncManifest& out = merge.manifest;
  std::set<std::string> names;
  for (const auto& [name, pipe] : local.pipes) names.insert(name);
  for (const auto& [name, pipe] : remote.pipes) names.insert(name);
  using Kind = PipeSyncAction::Kind;
  for (const std::string& name : names) {
    const auto mine = local.pipes.find(name);
    const auto theirs = remote.pipes.find(name);
    const auto remote_tomb = remote.tombstones.find(name);
    Kind kind = Kind::kSkipped;
    if (remote_tomb != remote.tombstones.end() && mine != local.pipes.end()) {
      if (time_or_epoch(remote_tomb->second) > time_or_epoch(mine->second.last_modified)) {
        out.tombstones[name] = remote_tomb->second;
        kind = Kind::kDeleted;
      } else {
        out.pipes[name] = mine->second;
      }
    } else if (mine != local.pipes.end() && theirs != remote.pipes.end()) {
      if (time_or_epoch(theirs->second.last_modified) > time_or_epoch(mine->second.last_modified)) {
        out.pipes[name] = theirs->second;
        kind = Kind::kUpdated;
      } else {
        out.pipes[name] = mine->second;
      }
    } else if (mine != local.pipes.end()) {
      out.pipes[name] = mine->second;
    } else {
      const auto local_tomb = local.tombstones.find(name);
      if (local_tomb != local.tombstones.end() &&
          time_or_epoch(local_tomb->second) > time_or_epoch(theirs->second.last_modified)) {
        out.tombstones[name] = local_tomb->second;
      } else {
        out.pipes[name] = theirs->second;
        kind = Kind::kImported;
      }
    }
    merge.actions.push_back(PipeSyncAction{kind, name});
  }
  for (const auto* side : {&local.tombstones, &remote.tombstones}) {
    for (const auto& [name, deleted_at] : *side) {
      if (out.pipes.contains(name) || out.tombstones.contains(name)) continue;
      if (!tombstone_is_fresh(deleted_at, now)) continue;
      out.tombstones[name] = deleted_at;
    }
  }
  return merge;
}

std::vector<std::string> apply_pipe_manifest(const PipeSyncManifest& merged, const std::vector<PipeSyncAction>& actions,
                                             const fs::path& pipes_dir) {
  std::vector<std::string> errors;
  using Kind = PipeSyncAction::Kind;
  for (const PipeSyncAction& action : actions) {
    if (action.kind == Kind::kSkipped) continue;
    if (!is_valid_pipe_name(action.name)) {
      errors.push_back("refused pipe name '" + action.name + "': not a single folder name");
      continue;
    }
    const fs::path folder = pipes_dir / action.name;
    std::error_code ec;
    if (action.kind == Kind::kDeleted) {
      if (!fs::exists(fs::symlink_status(folder, ec))) continue;
      fs::remove_all(folder, ec);
      if (ec) {
        errors.push_back("failed to delete pipe dir " + action.name + ": " + ec.message());
      } else {
        sync_manifest_log()->info("pipe sync: deleted pipe '{}'", action.name);
      }
      continue;
    }
    const auto pipe = merged.pipes.find(action.name);
    if (pipe == merged.pipes.end()) continue;
    const fs::path file = folder / "pipe.md";
    Result<std::string> text = incoming_text(pipe->second.raw_content, action.kind == Kind::kUpdated ? file : fs::path());
    if (!text) {
      errors.push_back("pipe '" + action.name + "' not taken from sync: " + text.error().message);
      continue;
    }
    if (Result<void> made = base::create_folders(folder, pipes_dir.parent_path()); !made) {
      errors.push_back("failed to create dir for " + action.name + ": " + made.error().message);
      continue;
    }
    if (Result<void> written = write_file_atomically(file, *text, pipes_dir.parent_path()); !written) {
      errors.push_back("failed to write " + action.name + ": " + written.error().message);
      continue;
    }
    if (const Result<Timestamp> modified = base::parse_rfc3339(pipe->second.last_modified)) {
      set_modification_time(file, *modified);
    }
    sync_manifest_log()->info("pipe sync: {} pipe '{}'", action.kind == Kind::kImported ? "imported" : "updated", action.name);
  }
  return errors;
}

Result<void> record_pipe_tombstone(const fs::path& pipes_dir, std::string_view name, Timestamp deleted_at) {
  if (!is_valid_pipe_name(name)) {
    return base::fail(ErrorCode::kInvalidInput, "refused pipe name '" + std::string(name) + "': not a single folder name");
  }
  std::map<std::string, std::string> tombstones = read_local_tombstones(pipes_dir);
  std::erase_if(tombstones, [&](const auto& entry) { return !tombstone_is_fresh(entry.second, deleted_at); });
  tombstones[std::string(name)] = base::format_rfc3339(deleted_at);
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [n, t] : tombstones) j[n] = t;
  if (Result<void> made = base::create_folders(pipes_dir, pipes_dir.parent_path()); !made) return made;
  return write_file_atomically(tombstone_file(pipes_dir), base::dump_json(j, 2) + "\n", pipes_dir.parent_path());
}

}  // namespace glimmerbox::core::pipes
