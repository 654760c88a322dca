#pragma once
// Conversion of the media folder (D/data) between its plain and its encrypted form, file by
// file, with the journal of journal.h and running progress counts.
//
// Files are taken in the order of a recursive walk that does not follow links; only regular
// files are converted, never a "*.vault_tmp" left by an earlier failure nor the journal itself.
// A file that fails stays in its old form, is not journalled and does not stop the conversion;
// the report counts and names such files so the caller can tell the user. One file is converted
// at a time through a 64 KiB buffer, on one worker of the blocking pool. Converted copies are
// made durable in groups (one syncfs per group) before each is renamed over its source and
// journalled, so no file is replaced by data that has not reached the disk.

#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "glimmerbox/base/task.h"
#include "glimmerbox/base/watch.h"
#include "glimmerbox/vault/journal.h"
#include "glimmerbox/vault/secret_key.h"
#include "glimmerbox/vault/vault_error.h"

namespace glimmerbox::vault {

// Published while a conversion runs; receivers see the newest record.
struct MigrationProgress {
  std::uint64_t total_files = 0;
  std::uint64_t done_files = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t done_bytes = 0;
  friend bool operator==(const MigrationProgress&, const MigrationProgress&) = default;
};

using ProgressSender = base::WatchSender<MigrationProgress>;

struct MigrationReport {
  std::uint64_t converted = 0;         // encrypted (decrypted) now
  std::uint64_t skipped = 0;           // already in the target form
  std::uint64_t resumed = 0;           // journal entries of an earlier, interrupted run
  std::uint64_t failed = 0;            // left in their old form
  std::vector<std::string> failures;   // "<path>: <error>", the first few only
};

// How many failures a report names; the count covers all of them.
inline constexpr std::size_t kReportedFailures = 5;

// The conversion itself, synchronous. `data_dir` holds the journal, `media_dir` is converted.
// A media folder that does not exist is no error (nothing to do). When `stop` is requested the
// walk ends after the current file and the result is kOther "migration task failed: cancelled"
// ("decrypt task failed: cancelled"), the journal kept for the next run.
[[nodiscard]] VaultResult<MigrationReport> convert_data_dir(MigrationDirection direction,
                                                            const std::filesystem::path& data_dir,
                                                            const std::filesystem::path& media_dir,
                                                            const SecretKey& master_key,
                                                            const ProgressSender& progress,
                                                            std::stop_token stop = {});

// The same on the blocking pool, awaited; a worker that throws fails with kOther "migration
// task failed: {}" (encrypt) or "decrypt task failed: {}" (decrypt).
[[nodiscard]] base::Task<VaultResult<MigrationReport>> encrypt_data_dir(std::filesystem::path data_dir,
                                                                        std::filesystem::path media_dir,
                                                                        const SecretKey& master_key,
                                                                        const ProgressSender& progress,
                                                                        std::stop_token stop = {});
[[nodiscard]] base::Task<VaultResult<MigrationReport>> decrypt_data_dir(std::filesystem::path data_dir,
                                                                        std::filesystem::path media_dir,
                                                                        const SecretKey& master_key,
                                                                        const ProgressSender& progress,
                                                                        std::stop_token stop = {});

}  // namespace glimmerbox::vault
