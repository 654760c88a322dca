#include "glimmerbox/core/recording_writes.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>

#include "glimmerbox/base/file_replace.h"
#include "glimmerbox/base/log.h"

namespace glimmerbox::core {
namespace fs = std::filesystem;

namespace {

const auto& writes_log() {
  static const auto logger = base::logger("glimmerbox_core::recording_writes");
  return logger;
}

std::string_view kind_name(RecordingWriteWatch::Kind kind) {
  return kind == RecordingWriteWatch::Kind::kScreen ? "snapshots" : "audio chunks";
}

constexpr std::string_view kPrefix = "Recordings cannot be saved: ";
constexpr std::string_view kChooseAnother = "choose another \"Data directory\" in Settings \u2192 Recording";

// "the recordings folder <p>" for the data folder's own "data", where every recording goes;
// "the folder <p>" below it.
std::string folder_name(const fs::path& folder, const fs::path& root) {
  return (folder == root / "data" ? "the recordings folder " : "the folder ") + folder.string();
}

std::string link_sentence(const fs::path& link, const fs::path& root) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(link, ec);
  const std::string where = ec ? std::string() : " to " + target.string();
  return std::string(kPrefix) + folder_name(link, root) + " is a link" + where +
         ", and recordings are refused in a folder that is a link; make it a real folder again, or to keep the "
         "recordings on another disk, move the whole data folder " +
         root.string() + " there and start with GLIMMERBOX_DATA_DIR set to its new place (or choose \"Data "
         "directory\" in Settings \u2192 Recording).";
}

// The last part of a message built as "<what> <path>: <cause>".
std::string cause_of(const std::string& message) {
  const std::size_t colon = message.rfind(": ");
  return colon == std::string::npos ? message : message.substr(colon + 2);
}

}  // namespace

std::optional<std::string> recording_folder_problem(const fs::path& folder, const fs::path& data_dir) {
  std::error_code ec;
  const fs::path root = fs::absolute(data_dir, ec).lexically_normal();
  const fs::path target = fs::absolute(folder, ec).lexically_normal();
  fs::path inside = target.lexically_relative(root);
  if (inside.empty() || *inside.begin() == "..") inside = ".";

  // 1. A link or a file where a folder should be, on the way down from the data folder (which
  // may itself be a link: a data folder moved to another disk). The writers refuse both.
  fs::path deepest = root;
  fs::path reached = root;
  for (const fs::path& part : inside) {
    if (part == "." || part.empty()) continue;
    reached /= part;
    struct stat st {};
    if (::lstat(reached.c_str(), &st) != 0) break;  // missing: the writer makes it
    if (S_ISLNK(st.st_mode)) return link_sentence(reached, root);
    if (!S_ISDIR(st.st_mode)) {
      return std::string(kPrefix) + folder_name(reached, root) + " is not a folder; move it away so that a folder " +
             "can be made there, or " + std::string(kChooseAnother) + ".";
    }
    deepest = reached;
  }

  // 2. A disk mounted read-only, a folder this user may not write in.
  if (::access(deepest.c_str(), W_OK | X_OK) != 0) {
    if (errno == EROFS) {
      return std::string(kPrefix) + folder_name(deepest, root) + " is on a disk that is mounted read-only; " +
             "make that disk writable again, or " + std::string(kChooseAnother) + ".";
    }
    if (errno == EACCES || errno == EPERM) {
      return std::string(kPrefix) + "this user may not write in " + folder_name(deepest, root) +
             " (permission denied); give it write permission again (chmod u+rwx " + deepest.string() + "), or " +
             std::string(kChooseAnother) + ".";
    }
  }

  // 3. Whatever else the folder answers a new file with (an I/O error of a failing disk, say).
  auto probe = base::create_unique_file(deepest, ".write-probe-", "", base::FileWrite{.mode = 0600, .within = root});
  if (probe) {
    probe->fd.reset();
    fs::remove(probe->path, ec);
    return std::nullopt;
  }
  return std::string(kPrefix) + "writing in " + folder_name(deepest, root) + " fails (" +
         cause_of(probe.error().message) + "); check the disk that holds it, or " + std::string(kChooseAnother) + ".";
}

void RecordingWriteWatch::failed(Kind kind, std::string_view writer, const fs::path& folder, const fs::path& data_dir) {
  std::string cause = recording_folder_problem(folder, data_dir).value_or(std::string());
  std::lock_guard lock(mutex_);
  Streak& streak = streaks_[{kind, std::string(writer)}];
  if (streak.cause != cause) streak = Streak{std::move(cause), 0};
  if (++streak.count == kFailuresInARow && !streak.cause.empty()) {
    writes_log()->warn("{} of {} keep failing: {}", kind_name(kind), writer, streak.cause);
  }
}

void RecordingWriteWatch::succeeded(Kind kind, std::string_view) {
  // The writers of a kind write into one folder: one success shows it takes files again, also
  // for a writer that is gone since (a monitor unplugged while its writes failed).
  std::lock_guard lock(mutex_);
  const std::size_t reported = std::erase_if(streaks_, [kind](const auto& entry) {
    return entry.first.first == kind && !entry.second.cause.empty() && entry.second.count >= kFailuresInARow;
  });
  std::erase_if(streaks_, [kind](const auto& entry) { return entry.first.first == kind; });
  if (reported != 0) writes_log()->info("{} are saved again", kind_name(kind));
}

std::vector<std::string> RecordingWriteWatch::problems(Kind kind) const {
  std::vector<std::string> out;
  std::set<std::string> seen;
  std::lock_guard lock(mutex_);
  for (const auto& [key, streak] : streaks_) {
    if (key.first != kind || streak.cause.empty() || streak.count < kFailuresInARow) continue;
    if (seen.insert(streak.cause).second) out.push_back(streak.cause);
  }
  return out;
}

}  // namespace glimmerbox::core
