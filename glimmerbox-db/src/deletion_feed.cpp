#include "glimmerbox/db/deletion_feed.h"

#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "glimmerbox/base/log.h"
#include "glimmerbox/base/panic.h"

namespace glimmerbox::db {

struct DeletionFeed::Subscription::Entry {
  Listener listener;
  std::weak_ptr<DeletionFeed::State> feed;
};

struct DeletionFeed::State {
  std::mutex mutex;
  std::vector<std::shared_ptr<Subscription::Entry>> entries;

  void drop(const Subscription::Entry* entry) {
    std::lock_guard lock(mutex);
    std::erase_if(entries, [entry](const auto& e) { return e.get() == entry; });
  }
};

DeletionFeed::Subscription::Subscription(Subscription&& other) noexcept : entry_(std::move(other.entry_)) {}

DeletionFeed::Subscription& DeletionFeed::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    Subscription old(std::move(*this));
    entry_ = std::move(other.entry_);
  }
  return *this;
}

DeletionFeed::Subscription::~Subscription() {
  if (!entry_) return;
  if (auto feed = entry_->feed.lock()) feed->drop(entry_.get());
}

DeletionFeed::DeletionFeed() : state_(std::make_shared<State>()) {}
DeletionFeed::~DeletionFeed() = default;

DeletionFeed::Subscription DeletionFeed::listen(Listener listener) {
  auto entry = std::make_shared<Subscription::Entry>(Subscription::Entry{std::move(listener), state_});
  {
    std::lock_guard lock(state_->mutex);
    state_->entries.push_back(entry);
  }
  Subscription subscription;
  subscription.entry_ = std::move(entry);
  return subscription;
}

base::Task<void> DeletionFeed::publish(DeletedRecords records) const {
  std::vector<std::shared_ptr<Subscription::Entry>> entries;
  {
    std::lock_guard lock(state_->mutex);
    entries = state_->entries;
  }
  for (const auto& entry : entries) {
    std::exception_ptr error;
    try {
      auto taking = entry->listener(records);
      co_await std::move(taking);
    } catch (...) {
      error = std::current_exception();
    }
    if (error) base::report_panic("a listener of deleted records", error);
  }
}

}  // namespace glimmerbox::db
