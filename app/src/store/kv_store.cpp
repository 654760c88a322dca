#include "glimmerbox/app/kv_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "glimmerbox/app/data_dir.h"
#include "glimmerbox/base/database_files.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/thread.h"
#include "glimmerbox/base/text.h"

namespace glimmerbox::app {
namespace {

constexpr std::string_view kKvStoreLogTarget = "brindlewood::store";

std::uint64_t unix_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// A crash at any moment leaves the old file or the new one, never a mix.
base::Result<void> write_file_atomically(const std::filesystem::path& path, const std::string& text) {
  if (auto folder = create_private_dirs(path.parent_path()); !folder) return folder;
  return base::replace_file(path, text, 0600);
}

struct Registry {
  std::mutex mutex;
  std::map<std::filesystem::path, std::shared_ptr<KvStore>> stores;
};

Registry& registry() {
  static Registry* instance = new Registry();  // never destroyed: stores outlive static teardown
  return *instance;
}

}  // namespace

struct KvStore::Impl {
  KvStoreOptions options;

  mutable std::mutex mutex;  // guards everything below but the save mutex
  Json map = Json::object();
  std::uint64_t generation = 0;        // bumped by every change
  std::uint64_t saved_generation = 0;  // the generation the file holds
  std::optional<std::chrono::steady_clock::time_point> autosave_at;
  bool stopping = false;
  // Set when an unreadable file could not be moved aside: saving would destroy it.
  std::optional<std::string> blocked;
  std::optional<std::filesystem::path> set_aside;
  std::vector<ChangeListener> listeners;
  std::condition_variable wake;

  std::mutex save_mutex;  // one file write at a time, in the order they were asked for
  std::thread saver;

  // Marks a change made under `mutex` and restarts the autosave delay.
  void changed_locked() {
    ++generation;
    autosave_at = std::chrono::steady_clock::now() + options.autosave_delay;
    wake.notify_all();
  }
};

std::shared_ptr<KvStore> KvStore::open(const std::filesystem::path& path, KvStoreOptions options) {
  std::error_code ec;
  std::filesystem::path key = std::filesystem::weakly_canonical(std::filesystem::absolute(path), ec);
  if (ec) key = std::filesystem::absolute(path).lexically_normal();
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto& slot = reg.stores[key];
  if (!slot) slot = std::shared_ptr<KvStore>(new KvStore(key, options));
  return slot;
}

KvStore::KvStore(std::filesystem::path path, KvStoreOptions options)
    : path_(std::move(path)), impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  const auto log = base::logger(kKvStoreLogTarget);

  std::optional<std::string> unreadable;
  // A file of the database this process holds is no store, and is neither opened nor moved.
  base::Result<base::OwnedFd> opened = base::open_outside_sqlite(path_, O_RDONLY);
  if (!opened && opened.error().code == base::ErrorCode::kBusy) {
    log->error("{} is not opened as a store: {}", path_.string(), opened.error().message);
    impl_->blocked = path_.string() + " is not opened as a store: " + opened.error().message;
  } else if (!opened) {
    if (opened.error().code != base::ErrorCode::kNotFound) unreadable = "cannot open: " + opened.error().message;
  } else {
    std::string text;
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(opened->get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        unreadable = "cannot read: " + base::errno_text(errno);
        break;
      }
      if (n == 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    opened->reset();
    if (!unreadable) {
      Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
      if (parsed.is_discarded()) {
        unreadable = "not valid JSON";
      } else if (!parsed.is_object()) {
        unreadable = "not a JSON object";
      } else {
        impl_->map = std::move(parsed);
      }
    }
  }
  if (unreadable) {
    const std::filesystem::path aside = path_.string() + ".unreadable-" + std::to_string(unix_ms());
    if (::rename(path_.c_str(), aside.c_str()) == 0) {
      log->warn("{} is unreadable ({}); moved to {} and starting empty", path_.string(), *unreadable, aside.string());
      impl_->set_aside = aside;
    } else {
      const std::string reason = base::errno_text(errno);
      log->error("{} is unreadable ({}) and could not be moved aside ({}); it will not be saved over",
                 path_.string(), *unreadable, reason);
      impl_->blocked = path_.string() + " could not be read and could not be moved aside: " + reason;
    }
  }

  impl_->saver = base::spawn_thread("store-autosave", [this] {
    Impl& s = *impl_;
    std::unique_lock lock(s.mutex);
    while (!s.stopping) {
      if (!s.autosave_at) {
        s.wake.wait(lock);
        continue;
      }
      const auto due = *s.autosave_at;
      if (std::chrono::steady_clock::now() < due) {
        s.wake.wait_until(lock, due);
        continue;  // a set() in the meantime moved the deadline on
      }
      s.autosave_at.reset();
      lock.unlock();
      if (auto saved = save(); !saved) base::logger(kKvStoreLogTarget)->error("autosave failed: {}", saved.error().message);
      lock.lock();
    }
  });
}

KvStore::~KvStore() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    impl_->wake.notify_all();
  }
  impl_->saver.join();
  if (auto saved = flush(); !saved) base::logger(kKvStoreLogTarget)->error("save at close failed: {}", saved.error().message);
}

base::Result<void> KvStore::flush() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->generation == impl_->saved_generation) return {};
  }
  return save();
}

bool KvStore::is_empty() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->map.empty();
}

std::optional<KvStore::Json> KvStore::get(std::string_view key) const {
  std::lock_guard lock(impl_->mutex);
  const auto it = impl_->map.find(std::string(key));
  if (it == impl_->map.end()) return std::nullopt;
  return *it;
}

std::vector<std::string> KvStore::keys() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> out;
  for (const auto& [key, value] : impl_->map.items()) out.push_back(key);
  return out;
}

void KvStore::set(std::string key, Json value) {
  Json copy = value;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->map[key] = std::move(value);
    impl_->changed_locked();
  }
  notify(key, copy);
}

void KvStore::remove(std::string_view key) {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->map.erase(std::string(key)) == 0) return;
    impl_->changed_locked();
  }
  notify(std::string(key), Json());
}

base::Result<void> KvStore::update(std::string key,
                                  const std::function<base::Result<Json>(std::optional<Json>)>& change) {
  Json next;
  {
    std::lock_guard lock(impl_->mutex);
    const auto it = impl_->map.find(key);
    std::optional<Json> current;
    if (it != impl_->map.end()) current = *it;
    base::Result<Json> changed = change(std::move(current));
    if (!changed) return std::unexpected(changed.error());
    next = std::move(*changed);
    impl_->map[key] = next;
    impl_->changed_locked();
  }
  notify(key, next);
  return save();
}

base::Result<void> KvStore::save() {
  std::lock_guard writing(impl_->save_mutex);
  std::string text;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->blocked) return base::fail(base::ErrorCode::kIo, "failed to save " + path_.string() + ": " + *impl_->blocked);
    text = base::dump_json(impl_->map, 2);
    generation = impl_->generation;
  }
  auto written = write_file_atomically(path_, text);
  if (!written) return std::unexpected(written.error().prefixed("failed to save " + path_.string() + ": "));
  std::lock_guard lock(impl_->mutex);
  if (generation > impl_->saved_generation) impl_->saved_generation = generation;
  // Everything up to now is on disk: the pending autosave has nothing left to do.
  if (impl_->saved_generation == impl_->generation) impl_->autosave_at.reset();
  return {};
}

void KvStore::on_change(ChangeListener listener) {
  std::lock_guard lock(impl_->mutex);
  impl_->listeners.push_back(std::move(listener));
}

void KvStore::notify(const std::string& key, const Json& value) {
  std::vector<ChangeListener> listeners;
  {
    std::lock_guard lock(impl_->mutex);
    listeners = impl_->listeners;
  }
  for (const auto& listener : listeners) listener(key, value);
}

std::optional<std::filesystem::path> KvStore::set_aside_path() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->set_aside;
}

void save_all_stores() {
  std::vector<std::shared_ptr<KvStore>> stores;
  {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    for (const auto& [path, store] : reg.stores) stores.push_back(store);
  }
  for (const auto& store : stores) {
    if (auto saved = store->flush(); !saved) base::logger(kKvStoreLogTarget)->error("save at exit failed: {}", saved.error().message);
  }
}

}  // namespace glimmerbox::app
