#include "glimmerbox/vault/migration.h"

#include <cerrno>
#include <exception>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include "glimmerbox/base/log.h"
#include "glimmerbox/base/panic.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/vault/file_format.h"
#include "posix_file.h"
#include "staged_conversion.h"

namespace glimmerbox::vault {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMigrationLogTarget = "glimmerbox_vault::migration";

// The words of each direction, in log lines and errors.
struct Words {
  std::string_view title;       // "vault lock: encrypting"
  std::string_view done;        // "encrypted: {}"
  std::string_view skipped;     // "skipped (already encrypted): {}"
  std::string_view failed;      // "failed to encrypt {}: {}"
  std::string_view complete;    // "vault lock: encryption complete"
  std::string_view task_failed; // "migration task failed: "
};

const Words& words(MigrationDirection direction) {
  static const Words kLock{"vault lock: encrypting",       "encrypted: {}",
                           "skipped (already encrypted): {}", "failed to encrypt {}: {}",
                           "vault lock: encryption complete", "migration task failed: "};
  static const Words kUnlock{"vault unlock: decrypting",       "decrypted: {}",
                             "skipped (not encrypted): {}",    "failed to decrypt {}: {}",
                             "vault unlock: decryption complete", "decrypt task failed: "};
  return direction == MigrationDirection::kLock ? kLock : kUnlock;
}

struct WalkedFiles {
  std::vector<fs::path> candidates;  // to convert, in walk order
  std::vector<fs::path> leftovers;   // "*.vault_tmp" of an interrupted or failed conversion
};

// Regular files below `root` in walk order; links are neither followed nor converted, and
// entries that cannot be read are skipped.
WalkedFiles walk(const fs::path& root) {
  WalkedFiles files;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code status_ec;
    const fs::file_status status = it->symlink_status(status_ec);
    if (status_ec || !fs::is_regular_file(status)) continue;
    const std::string name = it->path().filename().string();
    if (name.ends_with(kVaultTmpExtension)) {
      files.leftovers.push_back(it->path());
    } else if (name != kJournalFileName) {
      files.candidates.push_back(it->path());
    }
  }
  return files;
}

constexpr std::size_t kBatchFiles = 256;
constexpr std::uint64_t kBatchBytes = 256ULL << 20;

// Writes every dirty page of the file system holding `path` to disk.
VaultResult<void> sync_filesystem(const fs::path& path) {
  VaultResult<detail::UniqueFd> fd = detail::open_file(path, O_RDONLY | O_DIRECTORY);
  if (!fd) return vault_fail(std::move(fd.error()));
  if (::syncfs(fd->get()) != 0) return vault_fail(VaultError::from_errno(errno));
  return {};
}

std::uint64_t size_or_zero(const fs::path& path) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

}  // namespace

VaultResult<MigrationReport> convert_data_dir(MigrationDirection direction, const fs::path& data_dir,
                                              const fs::path& media_dir, const SecretKey& master_key,
                                              const ProgressSender& progress, std::stop_token stop) {
  auto log = base::logger(kMigrationLogTarget);
  const Words& w = words(direction);
  MigrationReport report;
  std::error_code exists_ec;
  if (!fs::is_directory(media_dir, exists_ec)) return report;

  const fs::path journal = data_dir / kJournalFileName;
  WalkedFiles walked = walk(media_dir);
  std::vector<fs::path>& candidates = walked.candidates;
  // A temporary copy is never the only copy of anything: the rename that would have put it in
  // place either happened (and consumed it) or did not (and the source is whole). Left behind
  // by a crash, it is only garbage, and it would collide with the next copy of its name.
  for (const fs::path& leftover : walked.leftovers) {
    std::error_code ignored;
    fs::remove(leftover, ignored);
  }
  if (!walked.leftovers.empty()) {
    log->info("removed {} temporary files of an interrupted conversion", walked.leftovers.size());
  }

  JournalContents done = read_journal(journal, direction);
  if (done.foreign) {
    log->info("discarding the journal of an interrupted conversion in the other direction");
    done = JournalContents{};
  }
  if (done.lines == 0) {
    if (VaultResult<void> started = start_journal(journal, direction); !started) {
      log->warn("failed to write journal: {}", started.error().message());
    }
  }
  report.resumed = done.lines;
  std::erase_if(candidates, [&](const fs::path& p) { return done.done.contains(p.string()); });

  MigrationProgress counts;
  counts.total_files = candidates.size();
  for (const fs::path& p : candidates) counts.total_bytes += size_or_zero(p);
  progress.send(counts);
  log->info("{} {} files ({:.1f} GB), {} already done", w.title, counts.total_files,
            static_cast<double>(counts.total_bytes) / static_cast<double>(1ULL << 30), done.lines);

  // Converted copies are made durable in groups: one syncfs for up to kBatchFiles files or
  // kBatchBytes bytes instead of one fdatasync per file, which on most disks costs more than
  // the whole encryption. Only then are they renamed into place and journalled, so the rule
  // "data on disk before the rename" holds for every file.
  struct Pending {
    detail::StagedFile staged;
    std::uint64_t size = 0;
  };
  std::vector<Pending> batch;
  std::unordered_set<std::string> batch_tmps;  // a.jpg and a.mp4 share a.vault_tmp
  std::uint64_t batch_bytes = 0;

  auto finish_file = [&](std::uint64_t size) {
    counts.done_bytes += size;
    counts.done_files += 1;
    progress.send(counts);
  };
  auto journal_file = [&](const fs::path& path) {
    if (VaultResult<void> appended = append_journal(journal, path.string()); !appended) {
      log->warn("failed to write journal: {}", appended.error().message());
    }
  };
  auto fail_file = [&](const fs::path& path, const VaultError& error) {
    ++report.failed;
    const std::string message = error.message();
    log->warn(fmt::runtime(w.failed), path.string(), message);
    if (report.failures.size() < kReportedFailures) report.failures.push_back(path.string() + ": " + message);
  };
  auto flush = [&] {
    if (batch.empty()) return;
    const VaultResult<void> durable = sync_filesystem(media_dir);
    for (const Pending& p : batch) {
      VaultResult<void> committed = durable;
      if (committed) {
        committed = detail::commit_staged(p.staged);
      } else {
        detail::discard_staged(p.staged);
      }
      if (committed) {
        ++report.converted;
        log->debug(fmt::runtime(w.done), p.staged.source.string());
        journal_file(p.staged.source);
      } else {
        fail_file(p.staged.source, committed.error());
      }
      finish_file(p.size);
    }
    batch.clear();
    batch_tmps.clear();
    batch_bytes = 0;
  };

  for (const fs::path& path : candidates) {
    if (stop.stop_requested()) {
      flush();
      return vault_fail(VaultError::other(std::string(w.task_failed) + "cancelled"));
    }
    if (batch_tmps.contains(vault_tmp_path(path).string())) flush();
    const std::uint64_t size = size_or_zero(path);
    VaultResult<std::optional<detail::StagedFile>> staged = detail::stage_conversion(direction, path, master_key, false);
    if (!staged) {
      fail_file(path, staged.error());
      finish_file(size);
    } else if (!*staged) {
      ++report.skipped;
      log->debug(fmt::runtime(w.skipped), path.string());
      journal_file(path);
      finish_file(size);
    } else {
      batch_tmps.insert((*staged)->tmp.string());
      batch.push_back({std::move(**staged), size});
      batch_bytes += size;
      if (batch.size() >= kBatchFiles || batch_bytes >= kBatchBytes) flush();
    }
  }
  flush();

  std::error_code ignored;
  fs::remove(journal, ignored);
  log->info("{}", w.complete);
  return report;
}

namespace {

base::Task<VaultResult<MigrationReport>> convert_on_blocking_pool(MigrationDirection direction, fs::path data_dir,
                                                                  fs::path media_dir, const SecretKey& master_key,
                                                                  const ProgressSender& progress,
                                                                  std::stop_token stop) {
  std::optional<VaultResult<MigrationReport>> result;
  std::exception_ptr error;
  try {
    result = co_await base::spawn_blocking(
        [&] { return convert_data_dir(direction, data_dir, media_dir, master_key, progress, stop); });
  } catch (...) {
    error = std::current_exception();
  }
  if (!result) {
    co_return vault_fail(
        VaultError::other(std::string(words(direction).task_failed) + base::exception_text(error)));
  }
  co_return std::move(*result);
}

}  // namespace

base::Task<VaultResult<MigrationReport>> encrypt_data_dir(fs::path data_dir, fs::path media_dir,
                                                          const SecretKey& master_key, const ProgressSender& progress,
                                                          std::stop_token stop) {
  co_return co_await convert_on_blocking_pool(MigrationDirection::kLock, std::move(data_dir), std::move(media_dir),
                                              master_key, progress, std::move(stop));
}

base::Task<VaultResult<MigrationReport>> decrypt_data_dir(fs::path data_dir, fs::path media_dir,
                                                          const SecretKey& master_key, const ProgressSender& progress,
                                                          std::stop_token stop) {
  co_return co_await convert_on_blocking_pool(MigrationDirection::kUnlock, std::move(data_dir), std::move(media_dir),
                                              master_key, progress, std::move(stop));
}

}  // namespace glimmerbox::vault
