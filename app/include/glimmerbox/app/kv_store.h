#pragma once
// The key-value store behind `store.bin`: a JSON object held in memory, one instance per file
// path for the life of the process, written back whole.
//
// Saving. A set() marks the store changed and (re)starts the autosave delay, 100 ms by
// default; when it runs out without a further set(), the whole map is written. save() writes
// at once; so does the destructor and save_all_stores() (at exit). A write goes to
// "<file>.tmp" (mode 0600), is flushed to disk, renamed over the file and the folder flushed,
// so a crash leaves either the old or the new file, never a torn one. The folder is made 0700.
//
// Loading. A missing file is an empty store. A file that cannot be read or is not a JSON
// object also gives an empty store, but is first renamed aside ("<file>.unreadable-<ms>"), so
// that the next save cannot destroy what the user may still want back; if it cannot be moved,
// every save fails rather than write over it. A file of a database this process holds open
// (base/database_files.h) is neither read nor moved: the store is empty and every save fails.
//
// Thread-safety: every member may be called from any thread. get, set and is_empty hold the
// lock only for their own duration; update() holds it across its read-modify-write, so
// concurrent updates of one key never lose each other's changes.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/json.h"

namespace glimmerbox::app {

struct KvStoreOptions {
  std::chrono::milliseconds autosave_delay{100};
};

class KvStore {
 public:
  using Json = nlohmann::ordered_json;

  // The process's one store of `path` (made absolute), loaded on first use. Options count only
  // on the first call for a path.
  [[nodiscard]] static std::shared_ptr<KvStore> open(const std::filesystem::path& path, KvStoreOptions options = {});

  KvStore(const KvStore&) = delete;
  KvStore& operator=(const KvStore&) = delete;
  ~KvStore();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] bool is_empty() const;
  // A copy of the value of `key`, or nothing.
  [[nodiscard]] std::optional<Json> get(std::string_view key) const;
  [[nodiscard]] std::vector<std::string> keys() const;
  // Replaces the value in memory and schedules the autosave.
  void set(std::string key, Json value);
  // Removes a key (no-op when absent) and schedules the autosave.
  void remove(std::string_view key);
  // Reads `key` (nothing when absent), lets `change` build the new value, stores it and saves;
  // the read, change and store happen under the store's lock, so no other set or update comes
  // between. An error from `change` stores and saves nothing and is returned as it is.
  [[nodiscard]] base::Result<void> update(std::string key,
                                          const std::function<base::Result<Json>(std::optional<Json>)>& change);
  // Writes the whole map now. Errors carry the cause: "failed to save <path>: <reason>".
  [[nodiscard]] base::Result<void> save();
  // save() when there are changes the file does not hold yet; otherwise nothing.
  [[nodiscard]] base::Result<void> flush();

  // Called after each set, remove or update with the key and its new value (null when removed);
  // on the caller's thread, outside the store's lock.
  using ChangeListener = std::function<void(const std::string& key, const Json& value)>;
  void on_change(ChangeListener listener);

  // Where the unreadable file found at load was moved; nothing when the load was clean.
  [[nodiscard]] std::optional<std::filesystem::path> set_aside_path() const;

 private:
  struct Impl;
  explicit KvStore(std::filesystem::path path, KvStoreOptions options);
  void notify(const std::string& key, const Json& value);

  std::filesystem::path path_;
  std::unique_ptr<Impl> impl_;
};

// Saves every store with unsaved changes; for the application's exit.
void save_all_stores();

}  // namespace glimmerbox::app
