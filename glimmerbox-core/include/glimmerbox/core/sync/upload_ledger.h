#pragma once
// Uploads whose outcome this device may not have heard. An upload is three calls to the sync
// service; when the service recorded a blob's confirmation (/upload/complete) and its answer
// never came, the device cannot tell that blob from one never stored, and sending the same data
// again as a new blob would leave the service holding it twice (and the other devices
// importing it twice). So from the moment the service names the blob's id until the caller has
// recorded the outcome, the ledger holds {key, blob id, note}. A later attempt at the same key,
// or a pass over every key of a prefix, first asks the service to confirm that blob again by its
// id: a blob it holds is confirmed once more (the same blob, no copy), one it never received is
// refused, and only then is the data sent anew.
//
// The key names the caller's data ("archive:video:12"); the note is what the caller needs to
// finish the job without the data (the rows a chunk held). Neither may hold a tab or a line
// break; an entry that does is kept in memory only.
//
// Kept in a file of whole lines, each appended with one write ("+<TAB>key<TAB>blob id<TAB>note"
// and "-<TAB>key"), so that a process killed at any moment leaves a file that reads back to the
// entries it had written; it is rewritten whole (through a temporary file and a rename) when
// opened and when most of its lines are settled ones. Appends are not flushed to the disk: a
// power loss may forget the latest entries, and those uploads are then repeated as they would
// be without a ledger. A file that cannot be written is logged once and the ledger goes on in
// memory.
//
// open() gives one object per file in the process. Every member is thread-safe; the file
// operations are single short appends on the caller's thread.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace glimmerbox::core::sync {

class UploadLedger {
 public:
  struct Entry {
    std::string key;
    std::string blob_id;
    std::string note;
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  // The ledger of `path` (the folder must exist), read back now; the same object while one is
  // alive. A missing or unreadable file reads as an empty ledger.
  [[nodiscard]] static std::shared_ptr<UploadLedger> open(const std::filesystem::path& path);
  // A ledger kept in memory only (it forgets everything with the process).
  [[nodiscard]] static std::shared_ptr<UploadLedger> in_memory();

  ~UploadLedger();
  UploadLedger(const UploadLedger&) = delete;
  UploadLedger& operator=(const UploadLedger&) = delete;

  [[nodiscard]] std::optional<Entry> find(std::string_view key) const;
  // Every entry whose key begins with `prefix`, oldest first.
  [[nodiscard]] std::vector<Entry> with_prefix(std::string_view prefix) const;
  // Records (or replaces) the entry of its key.
  void put(Entry entry);
  // Forgets the entry of `key` (nothing when there is none).
  void erase(std::string_view key);

 private:
  struct Impl;  // entries, file and lock, in upload_ledger.cpp
  explicit UploadLedger(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace glimmerbox::core::sync
