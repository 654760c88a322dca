// One remote sync run: resolve and create the remote root, list what it holds, walk the local
// folder and upload what is missing or different, write GLIMMERBOX.md, disconnect.

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "glimmerbox/base/database_files.h"
#include "glimmerbox/base/file_replace.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/text.h"
#include "glimmerbox/base/utf8.h"
#include "ssh_session.h"

namespace glimmerbox::connect {
namespace fs = std::filesystem;

namespace {

constexpr const char* kRemoteSyncLogTarget = "glimmerbox_connect::remote_sync";
constexpr std::size_t kUploadBuffer = 262'144;

auto sync_log() { return base::logger(kRemoteSyncLogTarget); }

// What the target holds at a relative path.
struct RemoteEntry {
  std::uint64_t size = 0;
  std::uint32_t mtime = 0;
  bool link = false;  // never overwritten: writing would go wherever the link points
};
using RemoteFiles = std::unordered_map<std::string, RemoteEntry>;

std::string join(const std::string& prefix, const std::string& name) { return prefix.empty() ? name : prefix + "/" + name; }

struct SftpDirCloser {
  void operator()(sftp_dir dir) const { sftp_closedir(dir); }
};
struct SftpAttrFree {
  void operator()(sftp_attributes attributes) const { sftp_attributes_free(attributes); }
};

// The remote root from remote_path: "~/x" under the remote home, anything else unchanged.
std::string remote_root(SshSftpSession& session, const SyncConfig& config) {
  const std::string& path = config.remote_path;
  if (path.size() < 2 || !path.starts_with("~/")) return path;
  std::string home;
  if (char* resolved = sftp_canonicalize_path(session.sftp(), "."); resolved != nullptr) {
    home = resolved;
    ssh_string_free_char(resolved);
  }
  if (home.empty()) home = "/home/" + config.user;
  while (home.ends_with('/')) home.pop_back();
  return home + "/" + path.substr(2);
}

// MKDIR for every folder along `path`; every outcome is ignored.
void ensure_remote_dir(SshSftpSession& session, const std::string& path) {
  std::string prefix = path.starts_with('/') ? "/" : "";
  std::string_view rest = path;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == "~") continue;
    if (!prefix.empty() && prefix != "/") prefix += '/';
    prefix += part;
    // Private, as the data folder is.
    (void)sftp_mkdir(session.sftp(), prefix.c_str(), 0700);
  }
}

// Files under `dir` by relative path. Links are listed as present but never entered, so a link
// back up the tree cannot make the listing go round; below `depth_left` folders are not entered.
void list_remote_files(SshSftpSession& session, const std::string& root, const std::string& prefix,
                       std::size_t depth_left, RemoteFiles& out) {
  const std::string dir_path = prefix.empty() ? root : root + "/" + prefix;
  std::unique_ptr<std::remove_pointer_t<sftp_dir>, SftpDirCloser> dir(
      sftp_opendir(session.sftp(), dir_path.empty() ? "/" : dir_path.c_str()));
  if (!dir) return;
  std::vector<std::string> folders;
  for (;;) {
    std::unique_ptr<std::remove_pointer_t<sftp_attributes>, SftpAttrFree> entry(sftp_readdir(session.sftp(), dir.get()));
    if (!entry) break;
    const std::string name = entry->name != nullptr ? entry->name : "";
    if (name.empty() || name == "." || name == "..") continue;
    const std::string relative = join(prefix, name);
    if (entry->type == SSH_FILEXFER_TYPE_DIRECTORY) {
      folders.push_back(relative);
    } else {
      out[relative] = RemoteEntry{entry->size, entry->mtime, entry->type == SSH_FILEXFER_TYPE_SYMLINK};
    }
  }
  dir.reset();
  if (depth_left == 0) {
    if (!folders.empty()) sync_log()->warn("remote folders below {} are deeper than the listing goes", dir_path);
    return;
  }
  for (const std::string& folder : folders) list_remote_files(session, root, folder, depth_left - 1, out);
}

// Copies `local` to `remote` through "<remote>.part" and a rename; the bytes written. A file of
// a database this process holds (a side file the walk does not skip by name) is refused rather
// than opened beside SQLite.
base::Result<std::uint64_t> upload_file(SshSftpSession& session, const RemoteSyncOptions& options,
                                        const fs::path& local, const std::string& remote) {
  base::Result<base::OwnedFd> file = base::open_outside_sqlite(local, O_RDONLY);
  if (!file) return base::fail(file.error().prefixed("open " + local.string() + ": "));
  struct stat info {};
  if (::fstat(file->get(), &info) != 0) return base::fail(base::ErrorCode::kIo, "open " + local.string());
  auto uploader = session.uploader(options);
  if (!uploader) return base::fail(uploader.error().prefixed("create remote " + remote + ": "));
  SftpUploader& up = **uploader;
  const std::string part = remote + ".part";
  auto handle = up.create(part);
  if (!handle) return base::fail(handle.error().prefixed("create remote " + part + ": "));
  std::vector<char> buffer(kUploadBuffer);
  std::uint64_t total = 0;
  base::Result<void> outcome;
  for (;;) {
    const ssize_t n = ::read(file->get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      outcome = base::fail(base::ErrorCode::kIo, base::errno_text(errno));
      break;
    }
    if (n == 0) break;
    if (auto written = up.write(*handle, total, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        !written) {
      outcome = base::fail(written.error().prefixed("write " + part + ": "));
      break;
    }
    total += static_cast<std::uint64_t>(n);
  }
  if (auto finished = up.finish_writes(); outcome && !finished) {
    outcome = base::fail(finished.error().prefixed("write " + part + ": "));
  }
  if (outcome) {
    const auto mtime = static_cast<std::uint32_t>(info.st_mtim.tv_sec);
    if (auto set = up.set_mtime(*handle, static_cast<std::uint32_t>(info.st_atim.tv_sec), mtime); !set) {
      outcome = base::fail(set.error().prefixed("set times " + part + ": "));
    }
  }
  if (auto closed = up.close(*handle); outcome && !closed) {
    outcome = base::fail(closed.error().prefixed("close " + part + ": "));
  }
  if (!outcome) return base::fail(outcome.error());
  // Only a complete copy takes the name: a failed or cut run leaves the last good one.
  if (auto renamed = up.rename(part, remote); !renamed) {
    return base::fail(renamed.error().prefixed("rename " + part + ": "));
  }
  return total;
}

// A consistent copy of the database at `source`, taken with SQLite's backup in one step (one
// read transaction, so the engine's writes during the copy are not in it), into a private file
// beside it whose name the walk excludes. Nothing when the file is no SQLite database (a locked
// vault's encrypted file, which nothing writes).
struct Snapshot {
  fs::path path;
  ~Snapshot() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};
base::Result<std::optional<fs::path>> snapshot_database(const fs::path& source, Snapshot& snapshot) {
  sqlite3* from = nullptr;
  const auto close_from = [&] { sqlite3_close_v2(from); };
  int rc = sqlite3_open_v2(source.c_str(), &from, SQLITE_OPEN_READONLY, nullptr);
  if (rc != SQLITE_OK) {
    const std::string cause = from != nullptr ? sqlite3_errmsg(from) : sqlite3_errstr(rc);
    close_from();
    return base::fail(base::ErrorCode::kIo, "snapshot of " + source.string() + ": " + cause);
  }
  sqlite3_busy_timeout(from, 10'000);
  // The header tells a database from anything else before a page is copied.
  rc = sqlite3_exec(from, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr);
  if (rc == SQLITE_NOTADB) {
    close_from();
    return std::optional<fs::path>();
  }
  snapshot.path = source.parent_path() / (".remote-sync-" + std::to_string(::getpid()) + "-" + source.filename().string() + ".tmp");
  ::unlink(snapshot.path.c_str());
  if (auto created = base::create_new_file(snapshot.path, {.mode = 0600}); !created) {
    close_from();
    snapshot.path.clear();
    return base::fail(base::ErrorCode::kIo, "snapshot of " + source.string() + ": " + created.error().message);
  }
  sqlite3* to = nullptr;
  rc = sqlite3_open_v2(snapshot.path.c_str(), &to, SQLITE_OPEN_READWRITE, nullptr);
  std::string cause;
  if (rc == SQLITE_OK) {
    // No journal beside the copy: it is thrown away if anything fails.
    sqlite3_exec(to, "PRAGMA journal_mode=OFF", nullptr, nullptr, nullptr);
    sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
    if (backup != nullptr) {
      rc = sqlite3_backup_step(backup, -1);
      sqlite3_backup_finish(backup);
      if (rc != SQLITE_DONE) cause = sqlite3_errstr(rc);
    } else {
      cause = sqlite3_errmsg(to);
    }
  } else {
    cause = to != nullptr ? sqlite3_errmsg(to) : sqlite3_errstr(rc);
  }
  sqlite3_close_v2(to);
  close_from();
  if (!cause.empty()) return base::fail(base::ErrorCode::kIo, "snapshot of " + source.string() + ": " + cause);
  return std::optional<fs::path>(snapshot.path);
}

struct Walk {
  SshSftpSession& session;
  const RemoteSyncOptions& options;
  std::string root;
  RemoteFiles remote;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;

  // Whether the target lacks `relative` or holds another version of it.
  bool needs(const std::string& relative, const struct stat& info) const {
    const auto it = remote.find(relative);
    if (it == remote.end()) return true;
    if (it->second.link) return false;
    return it->second.size != static_cast<std::uint64_t>(info.st_size) ||
           it->second.mtime != static_cast<std::uint32_t>(info.st_mtim.tv_sec);
  }

  void send(const std::string& relative, const fs::path& local, bool database) {
    const std::string remote_path = root + "/" + relative;
    Snapshot snapshot;
    fs::path source = local;
    if (database) {
      auto taken = snapshot_database(local, snapshot);
      if (!taken) {
        sync_log()->warn("sync {}: {}", relative, taken.error().message);
        return;
      }
      if (*taken) source = **taken;
    }
    auto sent = upload_file(session, options, source, remote_path);
    if (!sent) {
      sync_log()->warn("sync {}: {}", relative, sent.error().message);
      return;
    }
    ++files;
    bytes += *sent;
    sync_log()->debug("synced {} ({} bytes)", relative, *sent);
  }

  void local_dir(const fs::path& dir, const std::string& prefix) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      sync_log()->warn("read dir {}: {}", dir.string(), ec.message());
      return;
    }
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) return;
      const std::string name = base::utf8_lossy(it->path().filename().string());
      if (is_excluded_name(name)) continue;
      const std::string relative = join(prefix, name);
      struct stat info {};
      if (::lstat(it->path().c_str(), &info) != 0) continue;
      if (S_ISLNK(info.st_mode)) continue;  // links are never sent or followed
      if (S_ISDIR(info.st_mode)) {
        ensure_remote_dir(session, root + "/" + relative);
        local_dir(it->path(), relative);
        continue;
      }
      if (!S_ISREG(info.st_mode)) continue;
      const bool database = name == "db.sqlite";
      if (database || needs(relative, info)) send(relative, it->path(), database);
    }
  }
};

// One run at a time in this process: two runs must never write the same remote file at once.
std::mutex& run_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

bool is_excluded_name(std::string_view name) {
  for (std::string_view suffix : {".sqlite-wal", ".sqlite-shm", ".lock", ".tmp", ".log"}) {
    if (name.ends_with(suffix)) return true;
  }
  for (std::string_view exact : {".git", ".svn", "dist", ".next", "build", "target", ".cache", ".turbo", ".DS_Store",
                                 "Thumbs.db", "__pycache__", "node_modules"}) {
    if (name == exact) return true;
  }
  return false;
}

base::Result<RemoteSyncResult> run_remote_sync(const SyncConfig& config, const fs::path& local_root,
                                               const RemoteSyncOptions& options) {
  std::lock_guard serial(run_mutex());
  sync_log()->info("sync starting \u2192 {}@{}:{}", config.user, config.host, config.port);
  auto connected = ssh_connect(config, options);
  if (!connected) return base::fail(connected.error());
  SshSftpSession& session = **connected;
  Walk walk{session, options, remote_root(session, config), {}, 0, 0};
  ensure_remote_dir(session, walk.root);
  list_remote_files(session, walk.root, "", options.max_listing_depth, walk.remote);
  sync_log()->debug("{} files already on remote", walk.remote.size());
  walk.local_dir(local_root, "");

  // The data reference document, rewritten on every run; failures are ignored.
  if (auto uploader = session.uploader(options)) {
    const std::string remote = walk.root + "/GLIMMERBOX.md";
    if (auto handle = (*uploader)->create(remote + ".part")) {
      const std::string_view text = data_reference_document();
      const bool written = (*uploader)->write(*handle, 0, text).has_value() && (*uploader)->finish_writes().has_value();
      const bool closed = (*uploader)->close(*handle).has_value();
      if (written && closed) (void)(*uploader)->rename(remote + ".part", remote);
    }
  }
  sync_log()->info("sync done: {} files, {} bytes", walk.files, walk.bytes);
  connected->reset();  // the disconnect
  RemoteSyncResult result;
  result.files_transferred = walk.files;
  result.bytes_transferred = walk.bytes;
  return result;
}

}  // namespace glimmerbox::connect
