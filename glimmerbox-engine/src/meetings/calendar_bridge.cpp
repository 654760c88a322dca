#include "glimmerbox/engine/meetings/calendar_bridge.h"

#include <algorithm>
#include <utility>

#include "glimmerbox/base/log.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/connect/calendar_event_item.h"
#include "glimmerbox/events/event_bus.h"

namespace glimmerbox::engine::meetings {

namespace {

const auto& calendar_bridge_log() {
  static const auto l = base::logger("glimmerbox_engine::calendar_bridge");
  return l;
}

}  // namespace

CalendarBridge::CalendarBridge(std::shared_ptr<audio::MeetingDetector> detector) : detector_(std::move(detector)) {}

std::optional<std::size_t> CalendarBridge::apply(const events::Event& event) {
  if (event.name != connect::kCalendarEventsEvent) return std::nullopt;
  auto items = connect::read_calendar_event_items(event.data);
  if (!items) return std::nullopt;

  std::vector<audio::CalendarSignal> batch;
  for (connect::CalendarEventItem& item : *items) {
    if (item.is_all_day) continue;
    const auto start = base::parse_rfc3339(item.start);
    if (!start) {
      calendar_bridge_log()->warn("calendar bridge: failed to parse start '{}': {}", item.start, start.error().message);
      continue;
    }
    const auto end = base::parse_rfc3339(item.end);
    if (!end) {
      calendar_bridge_log()->warn("calendar bridge: failed to parse end '{}': {}", item.end, end.error().message);
      continue;
    }
    batch.push_back(audio::CalendarSignal{std::move(item.id), std::move(item.title), std::move(item.attendees),
                                          std::move(item.source), base::to_unix_millis(*start),
                                          base::to_unix_millis(*end)});
  }
  calendar_bridge_log()->debug("calendar bridge: received {} events, {} signals after filtering", items->size(), batch.size());

  const std::size_t built = batch.size();
  if (!batch.empty()) {
    // A batch holds one source's appointments: they replace that source's earlier ones.
    const std::string key = batch.front().source;
    std::erase_if(signals_, [&](const audio::CalendarSignal& s) { return s.source == key; });
    std::move(batch.begin(), batch.end(), std::back_inserter(signals_));
  }
  // Also after an empty batch: the flag follows the clock and the audio, not only the list.
  detector_->set_calendar_signals(signals_);
  return built;
}

base::Task<void> CalendarBridge::run(events::EventSubscription subscription) {
  for (;;) {
    auto next = subscription.next();
    std::optional<events::Event> event = co_await std::move(next);
    if (!event) {
      calendar_bridge_log()->warn("calendar bridge: event stream ended");
      co_return;
    }
    (void)apply(*event);
  }
}

base::Task<void> run_calendar_bridge(std::shared_ptr<audio::MeetingDetector> detector,
                                     std::shared_ptr<events::EventBus> bus) {
  calendar_bridge_log()->debug("calendar bridge: started");
  if (!bus) bus = events::init_event_bus();
  events::EventSubscription subscription = bus->subscribe(std::string(connect::kCalendarEventsEvent));
  bus.reset();  // the subscription ends with the bus; holding it here would keep it alive
  CalendarBridge bridge(std::move(detector));
  auto running = bridge.run(std::move(subscription));
  co_await std::move(running);
}

}  // namespace glimmerbox::engine::meetings
