#pragma once
// A system calendar driven by the test: the calendars and appointments it holds, the failure
// each operation should give, and the clock its fetch window is measured from. Fetches keep the
// appointments overlapping the window (both ends inclusive), sorted by start like the real
// store, and are recorded for the test to inspect. Thread-safe.

#include <algorithm>
#include <mutex>
#include <optional>
#include <vector>

#include "glimmerbox/connect/system_calendar.h"

namespace glimmerbox::connect {

class FakeSystemCalendar final : public SystemCalendar,
                                 public std::enable_shared_from_this<FakeSystemCalendar> {
 public:
  struct Fetch {
    std::int64_t hours_back = 0;
    std::int64_t hours_ahead = 0;
    friend bool operator==(const Fetch&, const Fetch&) = default;
  };

  void set_calendars(std::vector<SystemCalendarInfo> calendars) {
    std::lock_guard lock(mutex_);
    calendars_ = std::move(calendars);
  }
  void set_events(std::vector<SystemCalendarEvent> events) {
    std::lock_guard lock(mutex_);
    events_ = std::move(events);
  }
  void set_now(base::Timestamp now) {
    std::lock_guard lock(mutex_);
    now_ = now;
  }
  // Failures of the next calls; nullopt makes the operation succeed again.
  void fail_open(std::optional<base::Error> error) { set(open_error_, std::move(error)); }
  void fail_list(std::optional<base::Error> error) { set(list_error_, std::move(error)); }
  void fail_fetch(std::optional<base::Error> error) { set(fetch_error_, std::move(error)); }

  [[nodiscard]] std::vector<Fetch> fetches() const {
    std::lock_guard lock(mutex_);
    return fetches_;
  }

  base::Result<std::unique_ptr<SystemCalendarStore>> open_store() override {
    std::lock_guard lock(mutex_);
    if (open_error_) return std::unexpected(*open_error_);
    return std::make_unique<Store>(shared_from_this());
  }

 private:
  class Store final : public SystemCalendarStore {
   public:
    explicit Store(std::shared_ptr<FakeSystemCalendar> owner) : owner_(std::move(owner)) {}

    base::Result<std::vector<SystemCalendarInfo>> list_calendars() override {
      std::lock_guard lock(owner_->mutex_);
      if (owner_->list_error_) return std::unexpected(*owner_->list_error_);
      return owner_->calendars_;
    }

    base::Result<std::vector<SystemCalendarEvent>> fetch_events(std::int64_t hours_back,
                                                                std::int64_t hours_ahead) override {
      std::lock_guard lock(owner_->mutex_);
      owner_->fetches_.push_back({hours_back, hours_ahead});
      if (owner_->fetch_error_) return std::unexpected(*owner_->fetch_error_);
      const base::Timestamp now = owner_->now_.value_or(base::now_utc());
      const base::Timestamp from = now - std::chrono::hours(hours_back);
      const base::Timestamp to = now + std::chrono::hours(hours_ahead);
      std::vector<SystemCalendarEvent> out;
      for (const auto& e : owner_->events_) {
        if (e.end >= from && e.start <= to) out.push_back(e);
      }
      std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
      return out;
    }

   private:
    std::shared_ptr<FakeSystemCalendar> owner_;
  };

  void set(std::optional<base::Error>& slot, std::optional<base::Error> error) {
    std::lock_guard lock(mutex_);
    slot = std::move(error);
  }

  mutable std::mutex mutex_;
  std::vector<SystemCalendarInfo> calendars_;
  std::vector<SystemCalendarEvent> events_;
  std::optional<base::Timestamp> now_;
  std::optional<base::Error> open_error_, list_error_, fetch_error_;
  std::vector<Fetch> fetches_;
};

}  // namespace glimmerbox::connect
