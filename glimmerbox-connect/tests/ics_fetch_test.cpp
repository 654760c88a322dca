#include <gtest/gtest.h>

#include "glimmerbox/base/http_client.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/connect/ics_calendar.h"
#include "glimmerbox/test/log_capture.h"
#include "glimmerbox/test/loopback_http_server.h"

namespace glimmerbox::connect {
namespace {

using Stage = IcsDownloadFailure::Stage;
constexpr std::string_view kIcsFetchTarget = "glimmerbox_connect::ics_calendar";

const std::string kCalendar =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:sync\r\nSUMMARY:Sync\r\n"
    "DTSTART:20250304T120000Z\r\nDTEND:20250304T130000Z\r\n"
    "ATTENDEE:mailto:ann@example.com\r\nATTENDEE:mailto:bob@example.com\r\n"
    "END:VEVENT\r\nEND:VCALENDAR\r\n";
const std::string kNotFoundPage =
    "<!DOCTYPE html>\n<html><head><title>Not Found</title></head><body>gone</body></html>\n";

IcsParseContext fetch_context_at_noon() { return {base::parse_rfc3339("2025-03-04T12:30:00Z").value(), "Etc/UTC"}; }

// One server for the whole suite's paths: a calendar, an HTML 404 page, a body over the cap
// and a socket that never answers.
class IcsFetch : public ::testing::Test {
 protected:
  test::LoopbackHttpServer server_{[](const test::ReceivedRequest& request,
                                      test::LoopbackHttpServer::Connection& connection) {
    if (request.target == "/work.ics") {
      connection.respond(200, kCalendar, {{"Content-Type", "text/calendar"}});
    } else if (request.target == "/huge.ics") {
      connection.respond(200, std::string((std::size_t{10} << 20) + 1, 'x'));
    } else if (request.target == "/silent.ics") {
      connection.hold();
    } else {
      connection.respond(404, kNotFoundPage, {{"Content-Type", "text/html"}});
    }
  }};
  base::HttpClient client_;
  IcsFetchLimits quick_ = [] {
    IcsFetchLimits limits;
    limits.timeout = std::chrono::milliseconds(700);
    return limits;
  }();
};

TEST_F(IcsFetch, ReadsTheSubscriptionsEvents) {
  const auto events = fetch_ics_calendar(client_, {"Work", server_.url("/work.ics"), true}, {}, fetch_context_at_noon());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].id, "ics-sync");
  EXPECT_EQ(events[0].calendar_name, "Work");
  EXPECT_EQ(events[0].attendees, (std::vector<std::string>{"ann@example.com", "bob@example.com"}));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/work.ics");
  EXPECT_TRUE(requests[0].body.empty());
}

TEST_F(IcsFetch, AWebcalUrlIsRequestedOverHttps) {
  test::LogCapture log(kIcsFetchTarget);
  const std::string url = "webcal://127.0.0.1:" + std::to_string(server_.port()) + "/work.ics";
  // The loopback server speaks plain HTTP, so the TLS handshake the rewritten URL asks for fails.
  EXPECT_TRUE(fetch_ics_calendar(client_, {"Cal", url, true}, quick_, fetch_context_at_noon()).empty());
  ASSERT_EQ(log.texts("warning").size(), 1u);
  EXPECT_TRUE(log.texts("warning")[0].starts_with(
      "ics_calendar: failed to fetch 'Cal': request to https://127.0.0.1:" + std::to_string(server_.port()) +
      "/work.ics failed: "))
      << log.texts("warning")[0];
}

TEST_F(IcsFetch, AnHtmlErrorPageFailsTheParseNotTheFetch) {
  test::LogCapture log(kIcsFetchTarget);
  EXPECT_TRUE(fetch_ics_calendar(client_, {"Work", server_.url("/moved.ics"), true}, {}, fetch_context_at_noon()).empty());
  EXPECT_EQ(log.texts("warning"),
            std::vector<std::string>{"ics_calendar: failed to parse ICS: error: line 1, column 1: "
                                     "expected a property name, found '<'"});
}

TEST_F(IcsFetch, ABodyOverTenMegabytesCannotBeRead) {
  const auto text = download_ics_text(client_, server_.url("/huge.ics"));
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().stage, Stage::kReadBody);
  EXPECT_NE(text.error().message.find("response larger than 10485760 bytes"), std::string::npos)
      << text.error().message;

  test::LogCapture log(kIcsFetchTarget);
  EXPECT_TRUE(fetch_ics_calendar(client_, {"Big", server_.url("/huge.ics"), true}).empty());
  ASSERT_EQ(log.texts("warning").size(), 1u);
  EXPECT_TRUE(log.texts("warning")[0].starts_with("ics_calendar: failed to read body from 'Big': "))
      << log.texts("warning")[0];
}

TEST_F(IcsFetch, ASilentServerTimesOutAndAnUnreachableOneFailsTheFetch) {
  const auto started = std::chrono::steady_clock::now();
  const auto silent = download_ics_text(client_, server_.url("/silent.ics"), quick_);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  ASSERT_FALSE(silent.has_value());
  EXPECT_EQ(silent.error().stage, Stage::kFetch);
  EXPECT_NE(silent.error().message.find("timed out"), std::string::npos) << silent.error().message;

  test::LogCapture log(kIcsFetchTarget);
  // Port 1 on loopback: nothing listens there.
  EXPECT_TRUE(fetch_ics_calendar(client_, {"Gone", "http://127.0.0.1:1/x.ics", true}, quick_).empty());
  ASSERT_EQ(log.texts("warning").size(), 1u);
  EXPECT_TRUE(log.texts("warning")[0].starts_with("ics_calendar: failed to fetch 'Gone': "))
      << log.texts("warning")[0];
}

}  // namespace
}  // namespace glimmerbox::connect
