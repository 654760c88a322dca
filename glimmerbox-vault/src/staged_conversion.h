#pragma once
// The two halves of converting one file in place, for callers that make many conversions
// durable at once: stage_conversion writes the converted copy to the file's ".vault_tmp"
// sibling, commit_staged renames it over the source. Between the two the caller must make the
// copy durable (stage with sync, or one syncfs for a whole batch): a rename that reaches the
// disk before the data would leave an empty or partial file in place of the original after a
// power loss. Staged copies must have distinct temporary names (a.jpg and a.mp4 share one).

#include <cstdint>
#include <filesystem>
#include <optional>

#include "glimmerbox/vault/journal.h"
#include "glimmerbox/vault/secret_key.h"
#include "glimmerbox/vault/vault_error.h"

namespace glimmerbox::vault::detail {

// What identifies one state of a file's content: a write changes its size or its times.
struct FileStamp {
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

struct StagedFile {
  std::filesystem::path source;
  std::filesystem::path tmp;
  FileStamp stamp;  // the source as it was read
};

// Writes the converted copy, with the source's mode, fdatasync'ed when `sync`. nullopt when the
// file is already in the target form (nothing written). A source that something wrote to while
// it was read fails with kIo "changed while it was converted": its copy would be torn (a
// database checkpointed meanwhile, a recording still being written). On failure nothing is
// left behind.
[[nodiscard]] VaultResult<std::optional<StagedFile>> stage_conversion(MigrationDirection direction,
                                                                      const std::filesystem::path& path,
                                                                      const SecretKey& master_key, bool sync);

// Renames the copy over the source, unless the source changed since it was read (kIo "changed
// while it was converted"; the copy is removed then); a failure leaves the source as it is.
[[nodiscard]] VaultResult<void> commit_staged(const StagedFile& staged);

// Removes a staged copy that will not be committed.
void discard_staged(const StagedFile& staged);

}  // namespace glimmerbox::vault::detail
