#include "glimmerbox/core/sync/upload_ledger.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>

#include "glimmerbox/base/file_replace.h"
#include "glimmerbox/base/log.h"

namespace glimmerbox::core::sync {

namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> ledger_log() { return base::logger("glimmerbox_core::sync::ledger"); }

// Settled lines the file may carry beside its live entries before it is rewritten.
constexpr std::size_t kSettledLinesBeforeRewrite = 64;

bool storable(std::string_view text) { return text.find_first_of("\t\n\r") == std::string_view::npos; }

bool storable(const UploadLedger::Entry& entry) {
  return !entry.key.empty() && storable(entry.key) && storable(entry.blob_id) && storable(entry.note);
}

std::string put_line(const UploadLedger::Entry& entry) {
  return "+\t" + entry.key + "\t" + entry.blob_id + "\t" + entry.note + "\n";
}

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    const auto tab = line.find('\t');
    fields.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) return fields;
    line.remove_prefix(tab + 1);
  }
}

}  // namespace

struct UploadLedger::Impl {
  mutable std::mutex mutex;
  fs::path path;                // empty: in memory only
  std::vector<Entry> entries;   // oldest first
  int fd = -1;                  // the file, opened for appending
  std::size_t settled_lines = 0;
  bool failed = false;          // the file could not be written: logged once, memory only since

  ~Impl() {
    if (fd >= 0) ::close(fd);
  }

  void fail(const std::string& what) {
    if (!failed) ledger_log()->warn("upload ledger {}: {}; keeping it in memory", path.string(), what);
    failed = true;
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  void read_back() {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      // A line cut short by a kill has no line break and is dropped, as is anything unknown.
      if (in.eof()) break;
      const std::vector<std::string_view> fields = fields_of(line);
      if (fields.size() == 4 && fields[0] == "+" && !fields[1].empty()) {
        std::erase_if(entries, [&](const Entry& e) { return e.key == fields[1]; });
        entries.push_back(Entry{std::string(fields[1]), std::string(fields[2]), std::string(fields[3])});
      } else if (fields.size() == 2 && fields[0] == "-") {
        std::erase_if(entries, [&](const Entry& e) { return e.key == fields[1]; });
      }
    }
  }

  // The file written anew with the live entries only, then opened for appending.
  void rewrite() {
    if (failed) return;
    std::string text;
    for (const Entry& entry : entries) {
      if (storable(entry)) text += put_line(entry);
    }
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (auto written = base::replace_file(path, text, 0600); !written) return fail(written.error().message);
    auto opened = base::open_for_append(path, {.mode = 0600});
    if (!opened) return fail(opened.error().message);
    fd = opened->release();
    settled_lines = 0;
  }

  void append(const std::string& line) {
    if (fd < 0) return;
    const ssize_t written = ::write(fd, line.data(), line.size());
    if (written != static_cast<ssize_t>(line.size())) {
      fail(written < 0 ? std::string("cannot write it: ") + std::strerror(errno) : "a line was cut short");
    }
  }
};

UploadLedger::UploadLedger(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
UploadLedger::~UploadLedger() = default;

std::shared_ptr<UploadLedger> UploadLedger::in_memory() {
  return std::shared_ptr<UploadLedger>(new UploadLedger(std::make_unique<Impl>()));
}

std::shared_ptr<UploadLedger> UploadLedger::open(const fs::path& path) {
  static std::mutex registry_mutex;
  static std::map<fs::path, std::weak_ptr<UploadLedger>> registry;
  const fs::path key = fs::absolute(path).lexically_normal();
  std::lock_guard lock(registry_mutex);
  if (auto found = registry.find(key); found != registry.end()) {
    if (std::shared_ptr<UploadLedger> alive = found->second.lock()) return alive;
  }
  auto impl = std::make_unique<Impl>();
  impl->path = key;
  impl->read_back();
  impl->rewrite();
  std::shared_ptr<UploadLedger> ledger(new UploadLedger(std::move(impl)));
  registry[key] = ledger;
  return ledger;
}

std::optional<UploadLedger::Entry> UploadLedger::find(std::string_view key) const {
  std::lock_guard lock(impl_->mutex);
  for (const Entry& entry : impl_->entries) {
    if (entry.key == key) return entry;
  }
  return std::nullopt;
}

std::vector<UploadLedger::Entry> UploadLedger::with_prefix(std::string_view prefix) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<Entry> out;
  for (const Entry& entry : impl_->entries) {
    if (entry.key.starts_with(prefix)) out.push_back(entry);
  }
  return out;
}

void UploadLedger::put(Entry entry) {
  std::lock_guard lock(impl_->mutex);
  std::erase_if(impl_->entries, [&](const Entry& e) { return e.key == entry.key; });
  if (storable(entry)) impl_->append(put_line(entry));
  impl_->entries.push_back(std::move(entry));
}

void UploadLedger::erase(std::string_view key) {
  std::lock_guard lock(impl_->mutex);
  const auto removed = std::erase_if(impl_->entries, [&](const Entry& e) { return e.key == key; });
  if (removed == 0 || !storable(key)) return;
  impl_->append("-\t" + std::string(key) + "\n");
  impl_->settled_lines += 2;  // the entry's line and this one
  if (!impl_->path.empty() && impl_->settled_lines > kSettledLinesBeforeRewrite &&
      impl_->settled_lines > 2 * impl_->entries.size()) {
    impl_->rewrite();
  }
}

}  // namespace glimmerbox::core::sync
