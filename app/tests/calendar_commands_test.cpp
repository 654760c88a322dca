// The calendar commands and publishers over the fake system calendar, a loopback server
// serving ICS files, and a private event bus.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "fake_shell.h"
#include "fake_system_calendar.h"
#include "glimmerbox/app/calendar_commands.h"
#include "glimmerbox/base/http_client.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/events/event_bus.h"
#include "glimmerbox/test/log_capture.h"
#include "glimmerbox/test/loopback_http_server.h"

namespace glimmerbox::app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

base::Timestamp t(const char* text) { return *base::parse_rfc3339(text); }

const base::Timestamp kNow = t("2026-03-04T12:00:00Z");

// "20260304T113000Z" for an instant.
std::string ics_time(base::Timestamp at) {
  std::string text = base::format_rfc3339(std::chrono::floor<std::chrono::seconds>(at));
  std::erase(text, '-');
  std::erase(text, ':');
  return text.substr(0, 15) + "Z";
}

struct IcsEvent {
  std::string uid;
  base::Timestamp start;
  base::Timestamp end;
};

std::string ics(const std::vector<IcsEvent>& events) {
  std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n";
  for (const auto& e : events) {
    text += "BEGIN:VEVENT\r\nUID:" + e.uid + "\r\nSUMMARY:Event " + e.uid + "\r\nDTSTART:" + ics_time(e.start) +
            "\r\nDTEND:" + ics_time(e.end) + "\r\nATTENDEE;CN=Ada:mailto:ada@example.com\r\nEND:VEVENT\r\n";
  }
  return text + "END:VCALENDAR\r\n";
}

std::vector<std::string> field(const Json& events, const char* key) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e[key].get<std::string>());
  return out;
}

class CalendarCommandsTest : public ::testing::Test {
 protected:
  CalendarCommandsTest() {
    calendar_->set_now(kNow);
    services_.system_calendar = calendar_;
    services_.now = [] { return kNow; };
    services_.parse_context.now = kNow;
    services_.parse_context.local_zone = "UTC";
    services_.read_entries = [this]() -> std::expected<std::optional<IcsCalendarSettingsStore>, std::string> {
      if (store_error_) return std::unexpected(*store_error_);
      return stored_;
    };
    services_.save_entries = [this](const IcsCalendarSettingsStore& record) -> std::expected<void, std::string> {
      if (store_error_) return std::unexpected(*store_error_);
      stored_ = record;
      return {};
    };
    services_.bus = bus_;
  }

  template <class T>
  T run(base::Task<T> task) {
    return runtime_.block_on(std::move(task));
  }

  // Serves `files` by path; anything else gets an HTML 404 page.
  std::unique_ptr<test::LoopbackHttpServer> serve(std::map<std::string, std::string> files) {
    return std::make_unique<test::LoopbackHttpServer>(
        [files = std::move(files)](const test::ReceivedRequest& request, test::LoopbackHttpServer::Connection& c) {
          const auto it = files.find(request.target);
          if (it == files.end()) {
            c.respond(404, "<html><body><h1>Not Found</h1></body></html>", {{"Content-Type", "text/html"}});
          } else {
            c.respond(200, it->second, {{"Content-Type", "text/calendar"}});
          }
        });
  }

  base::Runtime runtime_;
  std::shared_ptr<connect::FakeSystemCalendar> calendar_ = std::make_shared<connect::FakeSystemCalendar>();
  std::shared_ptr<events::EventBus> bus_ = events::EventBus::create();
  std::optional<IcsCalendarSettingsStore> stored_;
  std::optional<std::string> store_error_;
  CalendarServices services_;
};

connect::SystemCalendarEvent appointment(std::string id, base::Timestamp start, base::Timestamp end) {
  return {std::move(id), "Sync", {"Ada", "Charles"}, "Work", std::nullopt, start, end, false};
}

TEST_F(CalendarCommandsTest, StatusAndAuthorize) {
  calendar_->set_calendars({{"a", "Work"}, {"b", "Home"}});
  EXPECT_EQ(run(calendar_status(services_)).dump(),
            R"({"available":true,"authorized":true,"authorizationStatus":"granted","calendarCount":2})");
  calendar_->fail_list(base::Error{base::ErrorCode::kUnavailable, "list failed"});
  EXPECT_EQ(run(calendar_status(services_))["calendarCount"], 0);

  calendar_->fail_open(base::Error{base::ErrorCode::kUnavailable, "system calendar unavailable: no session bus"});
  test::LogCapture logs("glimmerbox::calendar");
  EXPECT_EQ(run(calendar_status(services_)).dump(),
            R"({"available":false,"authorized":false,"authorizationStatus":"unavailable","calendarCount":0})");
  EXPECT_TRUE(logs.contains(
      "warning: calendar_status: failed to open store: system calendar unavailable: no session bus"));
  EXPECT_EQ(calendar_authorize(), "granted");
  auto events = run(calendar_get_events(services_, std::nullopt, std::nullopt));
  ASSERT_FALSE(events);
  EXPECT_EQ(events.error(), "system calendar unavailable: no session bus");
}

TEST_F(CalendarCommandsTest, EventsCoverTheAskedWindowAndCurrentMeetingsIncludeBothEnds) {
  calendar_->set_events({
      appointment("ends-now", kNow - 30min, kNow),
      appointment("starts-now", kNow, kNow + 30min),
      appointment("overlap", kNow - 10min, kNow + 50min),
      appointment("later", kNow + 30min, kNow + 60min),
      appointment("yesterday", kNow - 26h, kNow - 25h),
  });
  auto window = run(calendar_get_events(services_, std::nullopt, std::nullopt));
  ASSERT_TRUE(window) << window.error();
  EXPECT_EQ(field(*window, "id"), (std::vector<std::string>{"ends-now", "overlap", "starts-now", "later"}));
  auto zero = run(calendar_get_events(services_, 0, 0));
  ASSERT_TRUE(zero);
  EXPECT_EQ(calendar_->fetches(), (std::vector<connect::FakeSystemCalendar::Fetch>{{1, 2}, {0, 0}}));

  auto current = run(calendar_get_current_meeting(services_));
  ASSERT_TRUE(current) << current.error();
  EXPECT_EQ(field(*current, "id"), (std::vector<std::string>{"ends-now", "overlap", "starts-now"}));
  EXPECT_EQ((*current)[0]["start"], "2026-03-04T11:30:00+00:00");
  EXPECT_EQ(calendar_->fetches().back(), (connect::FakeSystemCalendar::Fetch{0, 1}));

  calendar_->fail_fetch(base::Error{base::ErrorCode::kIo, "failed to read appointments: boom"});
  auto failed = run(calendar_get_current_meeting(services_));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "failed to read appointments: boom");
}

TEST_F(CalendarCommandsTest, SubscriptionsAreSavedAndReadBack) {
  EXPECT_EQ(ics_calendar_get_entries(services_)->dump(), "[]");
  ASSERT_TRUE(ics_calendar_save_entries(services_, {{"Work", "webcal://cal.example/w.ics", true}}));
  EXPECT_EQ(ics_calendar_get_entries(services_)->dump(),
            R"([{"name":"Work","url":"webcal://cal.example/w.ics","enabled":true}])");
  ASSERT_TRUE(ics_calendar_save_entries(services_, {}));
  EXPECT_EQ(ics_calendar_get_entries(services_)->dump(), "[]");
  store_error_ = "failed to save /x/store.bin: disk full";
  EXPECT_EQ(ics_calendar_save_entries(services_, {}).error(), "failed to save /x/store.bin: disk full");
  EXPECT_EQ(ics_calendar_get_entries(services_).error(), "failed to save /x/store.bin: disk full");
  EXPECT_EQ(run(ics_calendar_get_upcoming(services_)).error(), "failed to save /x/store.bin: disk full");
}

TEST_F(CalendarCommandsTest, TestUrlCountsTheWindowsEventsAndNamesTheFailedStep) {
  const std::string big = ics({{"big", kNow, kNow + 1h}}) + std::string(4096, ' ');
  auto server = serve({{"/now.ics", ics({{"a", kNow - 30min, kNow + 30min}, {"b", kNow + 2h, kNow + 3h}})},
                       {"/next-week.ics", ics({{"c", kNow + 7 * 24h, kNow + 7 * 24h + 1h}})},
                       {"/big.ics", big}});
  services_.fetch_limits.max_body_bytes = 1024;
  EXPECT_EQ(run(ics_calendar_test_url(services_, server->url("/now.ics"))), Json(2));
  EXPECT_EQ(run(ics_calendar_test_url(services_, server->url("/next-week.ics"))), Json(0));
  EXPECT_EQ(run(ics_calendar_test_url(services_, server->url("/missing"))), Json(0)) << "a 404 page is no error";

  auto oversized = run(ics_calendar_test_url(services_, server->url("/big.ics")));
  ASSERT_FALSE(oversized);
  EXPECT_TRUE(oversized.error().starts_with("failed to read body: ")) << oversized.error();

  // A server that accepts and never answers: the whole request is bounded.
  test::LoopbackHttpServer silent([](const test::ReceivedRequest&, test::LoopbackHttpServer::Connection& c) { c.hold(); });
  services_.fetch_limits.timeout = 500ms;
  auto timed_out = run(ics_calendar_test_url(services_, silent.url("/cal.ics")));
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().starts_with("failed to fetch: ")) << timed_out.error();
}

TEST_F(CalendarCommandsTest, UpcomingMergesSubscriptionsAndKeepsTheNextEightHours) {
  auto server = serve({{"/a.ics", ics({{"running", kNow - 30min, kNow + 30min},
                                       {"ended-now", kNow - 1h, kNow},
                                       {"at-eight-hours", kNow + 8h, kNow + 9h},
                                       {"soon", kNow + 1h, kNow + 2h}})},
                       {"/off.ics", ics({{"hidden", kNow, kNow + 1h}})}});
  stored_ = IcsCalendarSettingsStore{{{"A", server->url("/a.ics"), true},
                                      {"A again", server->url("/a.ics"), true},
                                      {"Off", server->url("/off.ics"), false},
                                      {"Gone", server->url("/missing.ics"), true}}};
  auto upcoming = run(ics_calendar_get_upcoming(services_));
  ASSERT_TRUE(upcoming) << upcoming.error();
  EXPECT_EQ(field(*upcoming, "id"), (std::vector<std::string>{"ics-running", "ics-soon"}));
  for (const auto& r : server->requests()) EXPECT_NE(r.target, "/off.ics") << "a disabled subscription is not fetched";
}

TEST_F(CalendarCommandsTest, PublishersSendTheirBatchesOnTheBus) {
  auto received = bus_->new_subscription("calendar_events");
  auto server = serve({{"/a.ics", ics({{"m1", kNow - 5min, kNow + 25min}})},
                       {"/b.ics", ics({{"m1", kNow - 5min, kNow + 25min}, {"m2", kNow + 1h, kNow + 2h}})}});
  base::HttpClient client;

  // No subscriptions, or only failing ones: nothing is sent.
  EXPECT_FALSE(run(publish_ics_calendars_once(services_, client)));
  stored_ = IcsCalendarSettingsStore{{{"Gone", server->url("/gone.ics"), true}}};
  EXPECT_FALSE(run(publish_ics_calendars_once(services_, client)));
  EXPECT_FALSE(received.try_next());

  stored_ = IcsCalendarSettingsStore{{{"A", server->url("/a.ics"), true}, {"B", server->url("/b.ics"), true}}};
  auto batch = run(publish_ics_calendars_once(services_, client));
  ASSERT_TRUE(batch);
  auto event = received.try_next();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->data.size(), 2u) << "one record per id";
  EXPECT_EQ(event->data[0]["source"], "ics");

  // The system calendar sends its batch even when empty.
  ASSERT_TRUE(run(publish_system_calendar_once(services_)));
  event = received.try_next();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->data, Json::array());

  test::LogCapture logs("glimmerbox::calendar");
  calendar_->fail_open(base::Error{base::ErrorCode::kUnavailable, "system calendar unavailable: no bus"});
  EXPECT_FALSE(run(publish_system_calendar_once(services_)));
  EXPECT_TRUE(logs.contains("warning: calendar publisher: fetch failed: system calendar unavailable: no bus"));
  EXPECT_FALSE(received.try_next());
}

TEST_F(CalendarCommandsTest, TheCommandsReadTheirArgumentsBeforeRunning) {
  fakes::FakeShell shell;
  CommandDispatcher dispatcher(shell, runtime_);
  add_calendar_commands(dispatcher, std::make_shared<const CalendarServices>(services_));
  dispatcher.install();
  ASSERT_TRUE(shell.create_window({.label = "home", .url = "app://localhost/home"}));

  const CommandAnswer fraction = shell.invoke("home", "calendar_get_events", R"({"hoursBack":1.5})");
  ASSERT_FALSE(fraction);
  EXPECT_TRUE(fraction.error().starts_with("invalid args `hoursBack` for command `calendar_get_events`: "))
      << fraction.error();
  EXPECT_TRUE(calendar_->fetches().empty()) << "the calendar is not read after a bad argument";
  ASSERT_TRUE(shell.invoke("home", "calendar_get_events", R"({"hoursBack":null,"hoursAhead":0})"));
  EXPECT_EQ(calendar_->fetches(), (std::vector<connect::FakeSystemCalendar::Fetch>{{1, 0}}));

  EXPECT_EQ(shell.invoke("home", "calendar_authorize"), CommandAnswer(R"("granted")"));
  const CommandAnswer no_enabled =
      shell.invoke("home", "ics_calendar_save_entries", R"({"entries":[{"name":"W","url":"https://w"}]})");
  ASSERT_FALSE(no_enabled);
  EXPECT_TRUE(no_enabled.error().starts_with("invalid args `entries` for command `ics_calendar_save_entries`: "));
  EXPECT_FALSE(stored_) << "nothing saved";
  EXPECT_EQ(shell.invoke("home", "ics_calendar_save_entries", R"({"entries":[{"name":"W","url":"https://w","enabled":false}]})"),
            CommandAnswer("null"));
  EXPECT_EQ(shell.invoke("home", "ics_calendar_get_entries"),
            CommandAnswer(R"([{"name":"W","url":"https://w","enabled":false}])"));
}

}  // namespace
}  // namespace glimmerbox::app
