// The system calendar on Evolution Data Server. The source registry lists the enabled calendar
// sources; each is connected as a calendar client and asked for the occurrences of the window
// (recurrences expanded by the service). Every synchronous call takes a cancellable that a
// watchdog cancels when the wait runs out: the service is a D-Bus peer that may never answer.
//
// GLib objects are held by small owners so that every early return releases them.

#include <libecal/libecal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>

#include "glimmerbox/base/log.h"
#include "glimmerbox/connect/system_calendar.h"
#include "zones.h"

namespace glimmerbox::connect {
namespace {

using base::ErrorCode;
constexpr std::string_view kLogTarget = "glimmerbox_connect::system_calendar";
constexpr std::int64_t kRangeMargin = 86400;  // seconds asked for beyond each end of the window

template <class T>
struct GObjectOwner {
  T* ptr = nullptr;
  GObjectOwner() = default;
  explicit GObjectOwner(T* p) : ptr(p) {}
  GObjectOwner(const GObjectOwner&) = delete;
  GObjectOwner& operator=(const GObjectOwner&) = delete;
  GObjectOwner(GObjectOwner&& other) noexcept : ptr(std::exchange(other.ptr, nullptr)) {}
  ~GObjectOwner() {
    if (ptr != nullptr) g_object_unref(ptr);
  }
  T* get() const { return ptr; }
};

struct ErrorOwner {
  GError* error = nullptr;
  ~ErrorOwner() {
    if (error != nullptr) g_error_free(error);
  }
  std::string text() const { return error != nullptr ? error->message : "unknown error"; }
};

// Cancels `cancellable` unless disarmed within `limit`.
class Watchdog {
 public:
  Watchdog(GCancellable* cancellable, std::chrono::milliseconds limit)
      : thread_([this, cancellable, limit] {
          std::unique_lock lock(mutex_);
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) g_cancellable_cancel(cancellable);
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;  // last: started once the members it uses exist
};

// GLib would autolaunch a private bus (through X11) when none is configured; a reader must not
// start daemons, so without an address or the per-user bus socket there is no calendar.
bool session_bus_configured() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  return runtime != nullptr && *runtime != '\0' &&
         std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

const char* or_empty(const char* text) { return text != nullptr ? text : ""; }

constexpr const char* kSourcesService = "org.gnome.evolution.dataserver.Sources5";

// Whether the source registry runs or can be started on the bus. Asked first because a client
// that waits for a service the bus cannot start waits out its whole time limit.
base::Result<bool> registry_reachable(GCancellable* cancellable, std::chrono::milliseconds timeout) {
  ErrorOwner error;
  GObjectOwner<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, &error.error));
  if (bus.get() == nullptr) return base::fail(ErrorCode::kUnavailable, error.text());
  const auto ask = [&](const char* method, GVariant* args) -> GVariant* {
    return g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", method, args, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, static_cast<gint>(timeout.count()),
                                       cancellable, &error.error);
  };
  for (const char* method : {"ListNames", "ListActivatableNames"}) {
    GVariant* reply = ask(method, nullptr);
    if (reply == nullptr) return base::fail(ErrorCode::kUnavailable, error.text());
    GVariantIter* names = nullptr;
    g_variant_get(reply, "(as)", &names);
    bool found = false;
    const gchar* name = nullptr;
    while (!found && g_variant_iter_next(names, "&s", &name)) found = g_strcmp0(name, kSourcesService) == 0;
    g_variant_iter_free(names);
    g_variant_unref(reply);
    if (found) return true;
  }
  return false;
}

base::Timestamp from_seconds(std::int64_t s) {
  return base::Timestamp(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::seconds(s)));
}

// An occurrence's time in UTC: dates and floating times are the machine's local time (an
// all-day appointment begins at local midnight), zoned times use the zone the service attached.
base::Timestamp instant_of(ICalTime* time, const date::time_zone* local) {
  ICalTimezone* zone = i_cal_time_get_timezone(time);
  if (!i_cal_time_is_date(time) && (zone != nullptr || i_cal_time_is_utc(time))) {
    return from_seconds(static_cast<std::int64_t>(i_cal_time_as_timet_with_zone(
        time, zone != nullptr ? zone : i_cal_timezone_get_utc_timezone())));
  }
  gint year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  i_cal_time_get_date(time, &year, &month, &day);
  if (!i_cal_time_is_date(time)) i_cal_time_get_time(time, &hour, &minute, &second);
  const date::local_seconds wall =
      date::local_days(date::year(year) / static_cast<unsigned>(month) / static_cast<unsigned>(day)) +
      std::chrono::hours(hour) + std::chrono::minutes(minute) + std::chrono::seconds(second);
  if (const auto utc = detail::local_to_utc(local, wall)) return base::Timestamp(*utc);
  // A local time skipped by a clock change: read with the offset in force just before it.
  const std::chrono::sys_seconds as_utc(wall.time_since_epoch());
  return base::Timestamp(as_utc - detail::utc_offset_at(local, as_utc - std::chrono::hours(24)));
}

struct CollectContext {
  std::vector<SystemCalendarEvent>* out;
  const std::string* calendar_name;
  const date::time_zone* local;
};

gboolean collect_instance(ICalComponent* component, ICalTime* start, ICalTime* end, gpointer data,
                          GCancellable*, GError**) {
  auto& context = *static_cast<CollectContext*>(data);
  SystemCalendarEvent event;
  event.id = or_empty(i_cal_component_get_uid(component));
  event.title = or_empty(i_cal_component_get_summary(component));
  const std::string location = or_empty(i_cal_component_get_location(component));
  if (!location.empty()) event.location = location;
  event.calendar_name = *context.calendar_name;
  event.all_day = i_cal_time_is_date(start);
  event.start = instant_of(start, context.local);
  event.end = end != nullptr ? instant_of(end, context.local) : event.start;
  for (ICalProperty* p = i_cal_component_get_first_property(component, I_CAL_ATTENDEE_PROPERTY); p != nullptr;
       p = i_cal_component_get_next_property(component, I_CAL_ATTENDEE_PROPERTY)) {
    GObjectOwner<ICalProperty> property(p);
    GObjectOwner<ICalParameter> cn(i_cal_property_get_first_parameter(p, I_CAL_CN_PARAMETER));
    const std::string name = cn.get() != nullptr ? or_empty(i_cal_parameter_get_cn(cn.get())) : "";
    if (!name.empty()) event.attendees.push_back(name);
  }
  context.out->push_back(std::move(event));
  return TRUE;  // go on with the next occurrence
}

class EdsStore final : public SystemCalendarStore {
 public:
  EdsStore(GObjectOwner<ESourceRegistry> registry, const EdsCalendarOptions& options)
      : registry_(std::move(registry)), options_(options) {}

  base::Result<std::vector<SystemCalendarInfo>> list_calendars() override {
    std::vector<SystemCalendarInfo> out;
    GList* sources = e_source_registry_list_enabled(registry_.get(), E_SOURCE_EXTENSION_CALENDAR);
    for (GList* s = sources; s != nullptr; s = s->next) {
      auto* source = static_cast<ESource*>(s->data);
      out.push_back({or_empty(e_source_get_uid(source)), or_empty(e_source_get_display_name(source))});
    }
    g_list_free_full(sources, g_object_unref);
    return out;
  }

  base::Result<std::vector<SystemCalendarEvent>> fetch_events(std::int64_t hours_back,
                                                              std::int64_t hours_ahead) override {
    const base::Timestamp now = options_.now ? options_.now() : base::now_utc();
    const std::int64_t now_s = base::to_unix_seconds(now);
    // time_t seconds; refuse windows whose ends cannot be represented.
    constexpr std::int64_t kMaxHours = std::numeric_limits<std::int64_t>::max() / 3600 / 4;
    if (hours_back > kMaxHours || hours_back < -kMaxHours || hours_ahead > kMaxHours ||
        hours_ahead < -kMaxHours) {
      return base::fail(ErrorCode::kInvalidInput, "calendar window out of range");
    }
    const std::int64_t start = now_s - hours_back * 3600;
    const std::int64_t end = now_s + hours_ahead * 3600;

    const date::time_zone* local = detail::local_zone(std::nullopt);
    std::vector<SystemCalendarEvent> events;
    GList* sources = e_source_registry_list_enabled(registry_.get(), E_SOURCE_EXTENSION_CALENDAR);
    for (GList* s = sources; s != nullptr; s = s->next) {
      auto* source = static_cast<ESource*>(s->data);
      const std::string name = or_empty(e_source_get_display_name(source));
      GObjectOwner<GCancellable> cancellable(g_cancellable_new());
      Watchdog watchdog(cancellable.get(), options_.timeout);
      ErrorOwner error;
      // Not waiting for the backend to report itself connected (the -1): a local calendar may
      // never do so without a network, and an online one answers from its offline copy, which
      // the service keeps current in the background for the next poll.
      GObjectOwner<EClient> client(e_cal_client_connect_sync(
          source, E_CAL_CLIENT_SOURCE_TYPE_EVENTS, static_cast<guint32>(-1), cancellable.get(),
          &error.error));
      if (client.get() == nullptr) {
        // One calendar that cannot be opened (an account offline) costs its own appointments only.
        base::logger(kLogTarget)->warn("calendar: cannot open calendar '{}': {}", name, error.text());
        continue;
      }
      // The service's own range test can misplace zoned appointments by their offset (seen with
      // the local-file backend), so it is asked for a day more on each side and the window is
      // applied here to the UTC instants.
      std::vector<SystemCalendarEvent> found;
      CollectContext context{&found, &name, local};
      e_cal_client_generate_instances_sync(E_CAL_CLIENT(client.get()),
                                           static_cast<time_t>(start - kRangeMargin),
                                           static_cast<time_t>(end + kRangeMargin),
                                           cancellable.get(), collect_instance, &context);
      const base::Timestamp from = from_seconds(start);
      const base::Timestamp to = from_seconds(end);
      for (auto& e : found) {
        if (e.end >= from && e.start <= to) events.push_back(std::move(e));
      }
      if (g_cancellable_is_cancelled(cancellable.get())) {
        // Its occurrences may be incomplete; keep what came, as for a calendar that cannot be
        // opened, rather than losing every other calendar's appointments.
        base::logger(kLogTarget)->warn("calendar: calendar '{}' did not answer within {} ms", name,
                                       options_.timeout.count());
      }
    }
    g_list_free_full(sources, g_object_unref);
    std::stable_sort(events.begin(), events.end(),
                     [](const auto& a, const auto& b) { return a.start < b.start; });
    base::logger(kLogTarget)->debug("calendar: fetched {} events (system)", events.size());
    return events;
  }

 private:
  GObjectOwner<ESourceRegistry> registry_;
  EdsCalendarOptions options_;
};

class EdsCalendar final : public SystemCalendar {
 public:
  explicit EdsCalendar(EdsCalendarOptions options) : options_(std::move(options)) {}

  base::Result<std::unique_ptr<SystemCalendarStore>> open_store() override {
    if (!session_bus_configured()) return unavailable("no session bus");
    GObjectOwner<GCancellable> cancellable(g_cancellable_new());
    Watchdog watchdog(cancellable.get(), options_.timeout);
    const auto reachable = registry_reachable(cancellable.get(), options_.timeout);
    if (!reachable) return unavailable(reachable.error().message);
    if (!*reachable) return unavailable("no calendar service on the session bus");
    ErrorOwner error;
    GObjectOwner<ESourceRegistry> registry(e_source_registry_new_sync(cancellable.get(), &error.error));
    if (registry.get() == nullptr) return unavailable(error.text());
    return std::make_unique<EdsStore>(std::move(registry), options_);
  }

 private:
  std::unexpected<base::Error> unavailable(const std::string& cause) {
    const std::string message = "system calendar unavailable: " + cause;
    if (!warned_.exchange(true)) {
      base::logger(kLogTarget)->warn("{}", message);
    } else {
      base::logger(kLogTarget)->debug("{}", message);
    }
    return base::fail(ErrorCode::kUnavailable, message);
  }

  EdsCalendarOptions options_;
  std::atomic<bool> warned_{false};
};

}  // namespace

std::shared_ptr<SystemCalendar> make_eds_system_calendar(EdsCalendarOptions options) {
  return std::make_shared<EdsCalendar>(std::move(options));
}

}  // namespace glimmerbox::connect
