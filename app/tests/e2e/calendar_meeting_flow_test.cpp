// The road of a subscribed appointment through the engine, in one process as the application
// hosts it: a loopback server serves an ICS subscription with a two-person appointment running
// now; one poll cycle publishes it, the engine's calendar bridge hands it to the meeting
// detector, and the persister's next pass opens a calendar meeting with its title and
// attendees. Once a client announces the meeting, the unnamed voices heard on the input and
// the output device are named after the user and the other attendee.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "glimmerbox/app/calendar_commands.h"
#include "glimmerbox/audio/meeting_detector.h"
#include "glimmerbox/base/http_client.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/engine/meetings/calendar_bridge.h"
#include "glimmerbox/engine/meetings/calendar_speaker_naming.h"
#include "glimmerbox/engine/meetings/meeting_persister.h"
#include "glimmerbox/engine/server/server_state.h"
#include "glimmerbox/events/event_bus.h"
#include "glimmerbox/test/loopback_http_server.h"
#include "glimmerbox/test/migrated_db.h"
#include "glimmerbox/test/wait_until.h"

namespace glimmerbox::app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

std::string ics_time(base::Timestamp at) {
  std::string text = base::format_rfc3339(std::chrono::floor<std::chrono::seconds>(at));
  std::erase(text, '-');
  std::erase(text, ':');
  return text.substr(0, 15) + "Z";
}

using test::wait_until;

class CalendarMeetingFlowTest : public test::MigratedDatabaseTest {
 protected:
  void heard(int speaker, int count, bool input) {
    const std::string when = base::format_rfc3339(base::now_utc());
    for (int i = 0; i < count; ++i) {
      const std::string chunk = std::to_string(next_chunk_++);
      exec("INSERT INTO audio_chunks (id, file_path, timestamp) VALUES (" + chunk + ", 'c" + chunk + ".mp4', '" +
           when + "')");
      exec("INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription, speaker_id, "
           "is_input_device) VALUES (" + chunk + ", 0, '" + when + "', 'words', " + std::to_string(speaker) + ", " +
           (input ? "1" : "0") + ")");
    }
  }
  int next_chunk_ = 1;
};

TEST_F(CalendarMeetingFlowTest, ASubscribedAppointmentOpensAMeetingWhoseVoicesGetNamed) {
  const base::Timestamp now = base::now_utc();
  const std::string calendar =
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:review-1\r\n"
      "SUMMARY:Design review\r\nDTSTART:" + ics_time(now - 10min) + "\r\nDTEND:" + ics_time(now + 50min) +
      "\r\nATTENDEE;CN=Ada Lovelace:mailto:ada.lovelace@example.com\r\n"
      "ATTENDEE;CN=Charles Babbage:mailto:charles@example.com\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  test::LoopbackHttpServer server([&](const test::ReceivedRequest&, test::LoopbackHttpServer::Connection& c) {
    c.respond(200, calendar, {{"Content-Type", "text/calendar"}});
  });

  // The engine's side: detector, bridge, persister and naming on one private bus.
  auto bus = events::EventBus::create();
  auto detector = std::make_shared<audio::MeetingDetector>();
  auto bridge = runtime_.spawn(engine::meetings::run_calendar_bridge(detector, bus), "bridge");
  auto naming = runtime_.spawn(
      engine::meetings::run_calendar_speaker_id(db_, "Ada Lovelace", bus, base::system_time_source(), 200ms), "naming");
  engine::meetings::MeetingPersister persister(db_, detector, std::make_shared<engine::server::ActiveMeetingCell>());
  ASSERT_TRUE(wait_until([&] { return bus->has_receivers(); }));
  std::this_thread::sleep_for(100ms);  // every subscription is made

  // The application's side: one poll cycle of the subscription.
  CalendarServices services;
  services.bus = bus;
  std::optional<IcsCalendarSettingsStore> stored{{{{"Work", server.url("/work.ics"), true}}}};
  services.read_entries = [&]() -> std::expected<std::optional<IcsCalendarSettingsStore>, std::string> {
    return stored;
  };
  base::HttpClient client;
  auto batch = runtime_.block_on(publish_ics_calendars_once(services, client));
  ASSERT_TRUE(batch);
  ASSERT_TRUE(wait_until([&] { return detector->current_calendar_meeting().has_value(); }));

  // The meeting's sound, then the persister's pass.
  detector->record_audio_activity(audio::DeviceType::kOutput);
  runtime_.block_on(persister.pass());
  EXPECT_EQ(scalar("SELECT detection_source || '|' || title || '|' || attendees || '|' || IFNULL(meeting_end, 'open') "
                   "FROM meetings"),
            "calendar|Design review|Ada Lovelace, Charles Babbage|open");

  // A client announces the meeting (as /ws/events publishes it), then the voices are heard. The
  // attendees are the calendar's names: the user's own matches the user's name, and the other
  // voice is named after the other attendee, not after an address.
  exec("INSERT INTO speakers (id, name) VALUES (1, NULL), (2, NULL)");
  ASSERT_TRUE(bus->send("meeting_started", Json{{"app", "calendar"},
                                                {"timestamp", base::format_rfc3339(now)},
                                                {"calendar_title", "Design review"},
                                                {"calendar_attendees", batch->front().attendees}}));
  std::this_thread::sleep_for(50ms);
  heard(1, 3, true);
  heard(2, 4, false);
  EXPECT_TRUE(wait_until([&] {
    return scalar("SELECT group_concat(id || '=' || IFNULL(name, ''), ',') FROM speakers") ==
           "1=Ada Lovelace,2=Charles Babbage";
  })) << scalar("SELECT group_concat(id || '=' || IFNULL(name, ''), ',') FROM speakers");

  bridge.cancel();
  naming.cancel();
  EXPECT_TRUE(bridge.join_blocking(base::deadline_after(5s)));
  EXPECT_TRUE(naming.join_blocking(base::deadline_after(5s)));
}

}  // namespace
}  // namespace glimmerbox::app
