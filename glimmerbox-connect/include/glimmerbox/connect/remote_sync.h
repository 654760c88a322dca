#pragma once
// Remote sync: a one-way, additive copy of the data folder to another machine of the user's over
// SSH and SFTP (libssh), with the data reference file GLIMMERBOX.md at the target's root, and
// the discovery of candidate targets.
//
// The connection is authenticated with exactly the configured OpenSSH private key (no
// passphrase, no agent, no password), and the server's host key must be listed in the user's
// ~/.ssh/known_hosts before anything of the user is sent. Every stage of the connection and
// every remote request is bounded in time.
//
// A run lists what the target holds (depth-limited; links are never followed), then sends each
// local file the target lacks or holds with another size or modification time, and db.sqlite
// on every run, as a consistent snapshot (SQLite's backup) rather than the live file. Each file
// goes to "<name>.part" first and is renamed over the target once complete, its modification
// time set to the local one. The writes of one file are pipelined (several requests in
// flight). The target is never deleted from; the local folder is never changed.
//
// Everything here blocks (files, the network, child processes): call it from the blocking pool.
// Runs in one process go one at a time. Log target "glimmerbox_connect::remote_sync".

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/json_fields.h"

namespace glimmerbox::connect {

// The remote-sync target, sent whole by the user interface with every command.
struct SyncConfig {
  std::string host;
  std::uint16_t port = 22;
  std::string user;
  std::string key_path;     // a leading "~/" stands for the home folder
  std::string remote_path;  // a leading "~/" stands for the remote home folder
  std::uint32_t interval_minutes = 0;  // carried for the user interface; nothing acts on it
  bool enabled = false;                // likewise

  static constexpr auto json_fields = std::make_tuple(
      base::json_field("host", &SyncConfig::host), base::json_field("port", &SyncConfig::port),
      base::json_field("user", &SyncConfig::user), base::json_field("key_path", &SyncConfig::key_path),
      base::json_field("remote_path", &SyncConfig::remote_path),
      base::json_field("interval_minutes", &SyncConfig::interval_minutes),
      base::json_field("enabled", &SyncConfig::enabled));
};

// Decodes an object with all seven members (others ignored), or an array of exactly the seven
// values in field order; the error is the JSON reader's message ("missing field `enabled`",
// "invalid value: integer `65536`, expected u16", "invalid length 6, expected ...").
// `config_text` must have been read by the strict reader (duplicate keys already refused).
[[nodiscard]] base::Result<SyncConfig> decode_sync_config(const nlohmann::ordered_json& value);

struct RemoteSyncOptions {
  // The user's home folder (for "~/" and ~/.ssh/known_hosts); empty means the process's.
  std::optional<std::filesystem::path> home;
  // Each connection stage and each remote request.
  std::chrono::milliseconds request_timeout{30'000};
  // Folders below the remote root that the listing enters at most.
  std::size_t max_listing_depth = 64;
  // Write requests of one upload in flight at once, and their size.
  std::size_t writes_in_flight = 32;
  std::size_t write_size = 64 * 1024;
};

// An authenticated SSH connection with an SFTP session on it. Closing it (the destructor)
// sends the disconnect.
class SshSftpSession;
struct SshSftpSessionDeleter {
  void operator()(SshSftpSession* session) const;
};
using SshSftpSessionPtr = std::unique_ptr<SshSftpSession, SshSftpSessionDeleter>;

// The connection of a test or a run. Errors, by stage: "failed to read SSH key: <path>",
// "failed to parse SSH key: <path>", "SSH connection to <host>:<port> failed", the two host-key
// refusals ("host key of <host>:<port> is not in known_hosts ...", "host key of <host>:<port>
// has changed ..."), "SSH authentication failed", "SSH auth rejected for <user>@<host>:<port>",
// "failed to open SSH channel", "SFTP subsystem request failed", "SFTP init failed: <cause>".
[[nodiscard]] base::Result<SshSftpSessionPtr> ssh_connect(const SyncConfig& config,
                                                          const RemoteSyncOptions& options = {});

struct RemoteSyncResult {
  bool ok = true;
  std::uint64_t files_transferred = 0;
  std::uint64_t bytes_transferred = 0;
  std::optional<std::string> error;

  static constexpr auto json_fields = std::make_tuple(
      base::json_field("ok", &RemoteSyncResult::ok),
      base::json_field("files_transferred", &RemoteSyncResult::files_transferred),
      base::json_field("bytes_transferred", &RemoteSyncResult::bytes_transferred),
      base::json_field("error", &RemoteSyncResult::error));
};

// One run: connects (its error is the run's only error), copies, writes GLIMMERBOX.md and
// disconnects. Per-file failures are logged and leave the file out of the counts.
[[nodiscard]] base::Result<RemoteSyncResult> run_remote_sync(const SyncConfig& config,
                                                             const std::filesystem::path& local_root,
                                                             const RemoteSyncOptions& options = {});

// Names the walk leaves out at every depth: "*.sqlite-wal", "*.sqlite-shm", "*.lock", "*.tmp",
// "*.log", ".git", ".svn", "dist", ".next", "build", "target", ".cache", ".turbo", ".DS_Store",
// "Thumbs.db", "__pycache__", "node_modules" (exact, case-sensitive).
[[nodiscard]] bool is_excluded_name(std::string_view name);

// The Markdown text of GLIMMERBOX.md.
[[nodiscard]] std::string_view data_reference_document();

// A candidate target.
struct DiscoveredHost {
  std::string host;
  std::uint16_t port = 22;
  std::optional<std::string> user;
  std::optional<std::string> key_path;
  std::string source;  // "ssh_config", "known_hosts" or "tailscale (<name>)"
  std::optional<std::string> alias;

  friend bool operator==(const DiscoveredHost&, const DiscoveredHost&) = default;
};

struct DiscoveryOptions {
  std::optional<std::filesystem::path> home;  // empty means the process's
  std::string tailscale = "tailscale";        // looked up on the search path
  std::chrono::milliseconds tailscale_timeout{5'000};
};

// Candidates from ~/.ssh/config, ~/.ssh/known_hosts and `tailscale status --json`, without
// duplicates and public code-hosting services, with the default user ($USER, else $USERNAME)
// and key (~/.ssh/id_ed25519, id_ecdsa, id_rsa or another id_* file) filled in. Never fails: a
// source that cannot be read is passed over.
[[nodiscard]] std::vector<DiscoveredHost> discover_hosts(const DiscoveryOptions& options = {});
// The answer's JSON form: keys in field order, `alias` left out when absent.
[[nodiscard]] nlohmann::ordered_json discovered_hosts_json(const std::vector<DiscoveredHost>& hosts);

}  // namespace glimmerbox::connect
