#pragma once
// The journal of a data-folder conversion, D/.vault_journal: one line per finished file, its
// full path followed by "\n", appended one line at a time, so a conversion that was interrupted
// (crash, kill, shutdown) resumes without redoing finished files.
//
// The first line names the direction ("# vault journal: lock" or "... unlock"). A journal left
// by a conversion of the other direction (an interrupted lock leaves the vault locked, so the
// next conversion is an unlock) must not be used: skipping its files would leave them encrypted
// after an unlock or plain after a lock. Such a journal, or one without that line, reads as
// foreign and is started afresh. Functions are synchronous; one conversion writes at a time.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>

#include "glimmerbox/vault/vault_error.h"

namespace glimmerbox::vault {

inline constexpr std::string_view kJournalFileName = ".vault_journal";

enum class MigrationDirection { kLock, kUnlock };

struct JournalContents {
  std::unordered_set<std::string> done;  // paths finished by an earlier run of this direction
  std::size_t lines = 0;                 // entries read (files that no longer exist included)
  bool foreign = false;                  // present but written for the other direction (or unmarked)
};

// A missing journal reads as empty. A read failure, or a line that is not valid UTF-8, ends the
// reading with the lines read so far. "\n" and "\r\n" endings are stripped.
[[nodiscard]] JournalContents read_journal(const std::filesystem::path& journal, MigrationDirection direction);

// Replaces the journal with one holding only the direction line (mode 0600).
[[nodiscard]] VaultResult<void> start_journal(const std::filesystem::path& journal, MigrationDirection direction);

// Appends one finished path (the file is opened for appending and created when missing).
[[nodiscard]] VaultResult<void> append_journal(const std::filesystem::path& journal, std::string_view path_text);

}  // namespace glimmerbox::vault
