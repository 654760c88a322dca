// The machine data routes and the request checks of the range delete: per-machine counts,
// deleting one machine's rows (blank ids refused, spaced ids taken as given), and the
// refusals of /data/delete-range before any row is touched.

#include <gtest/gtest.h>

#include <string>

#include "glimmerbox/base/json.h"
#include "glimmerbox/engine/routes/data_routes.h"
#include "glimmerbox/test/route_fixture.h"

namespace glimmerbox::engine::routes {
namespace {

using server::HttpResponse;

constexpr const char* kZeroCounters =
    R"({"frames_deleted":0,"ocr_deleted":0,"audio_transcriptions_deleted":0,"audio_chunks_deleted":0,)"
    R"("video_chunks_deleted":0,"accessibility_deleted":0,"ui_events_deleted":0,"video_files_deleted":0,)"
    R"("audio_files_deleted":0})";

class DataRoutesTest : public test::RouteTest {
 protected:
  void SetUp() override {
    test::RouteTest::SetUp();
    serve(register_data_routes);
  }
  // Two machines: "laptop" with frames and audio, " spaced " with audio only, plus local rows.
  void seed() {
    exec("INSERT INTO video_chunks (id, file_path, machine_id) VALUES (1, '/v/laptop.mp4', 'laptop'), "
         "(2, '/v/local.mp4', NULL)");
    exec("INSERT INTO frames (id, video_chunk_id, timestamp, machine_id) VALUES "
         "(1, 1, '2025-01-01T10:00:00+00:00', 'laptop'), (2, 1, '2025-01-01T10:00:01+00:00', 'laptop'), "
         "(3, 2, '2025-01-01T10:00:02+00:00', NULL)");
    exec("INSERT INTO ocr_text (frame_id, text) VALUES (1, 'a'), (2, 'b'), (3, 'c')");
    exec("INSERT INTO audio_chunks (id, file_path, timestamp, machine_id) VALUES "
         "(1, '/a/laptop.mp4', '2025-01-01T10:00:00+00:00', 'laptop'), "
         "(2, '/a/spaced.mp4', '2025-01-01T10:00:00+00:00', ' spaced '), "
         "(3, '/a/local.mp4', '2025-01-01T10:00:00+00:00', NULL)");
    exec("INSERT INTO audio_transcriptions (audio_chunk_id, offset_index, timestamp, transcription) VALUES "
         "(1, 0, '2025-01-01T10:00:00+00:00', 'laptop words'), (3, 0, '2025-01-01T10:00:00+00:00', 'local words')");
  }
};

TEST_F(DataRoutesTest, DeviceStorageCountsEachMachineAndSkipsLocalRows) {
  EXPECT_EQ(call("GET", "/data/device-storage").body, "[]");
  seed();
  HttpResponse storage = call("GET", "/data/device-storage");
  ASSERT_EQ(storage.status, 200u) << storage.body;
  EXPECT_EQ(storage.headers.get("content-type"), "application/json");
  EXPECT_EQ(storage.body,
            R"([{"machine_id":" spaced ","frames":0,"audio_chunks":1},{"machine_id":"laptop","frames":2,"audio_chunks":1}])");
}

TEST_F(DataRoutesTest, DeleteDeviceRemovesExactlyThatMachinesRows) {
  seed();
  for (const char* blank : {R"({"machine_id":""})", R"({"machine_id":" \t\u3000"})"}) {
    HttpResponse refused = call("POST", "/data/delete-device", blank);
    EXPECT_EQ(refused.status, 400u) << blank;
    EXPECT_EQ(refused.body, R"({"error":"machine_id is required"})");
  }
  EXPECT_EQ(call("POST", "/data/delete-device", R"({"machine_id":"nobody"})").body, kZeroCounters);

  HttpResponse laptop = call("POST", "/data/delete-device", R"({"machine_id":"laptop"})");
  ASSERT_EQ(laptop.status, 200u) << laptop.body;
  EXPECT_EQ(laptop.body,
            R"({"frames_deleted":2,"ocr_deleted":2,"audio_transcriptions_deleted":1,"audio_chunks_deleted":1,)"
            R"("video_chunks_deleted":1,"accessibility_deleted":0,"ui_events_deleted":0,"video_files_deleted":0,)"
            R"("audio_files_deleted":0})");
  EXPECT_EQ(scalar("SELECT group_concat(id) FROM frames"), "3");
  EXPECT_EQ(scalar("SELECT group_concat(id) FROM (SELECT id FROM audio_chunks ORDER BY id)"), "2,3");

  // The id is taken as received: "spaced" alone matches nothing, " spaced " its chunk.
  EXPECT_EQ(call("POST", "/data/delete-device", R"({"machine_id":"spaced"})").body, kZeroCounters);
  HttpResponse spaced = call("POST", "/data/delete-device", R"({"machine_id":" spaced "})");
  EXPECT_EQ(nlohmann::json::parse(spaced.body)["audio_chunks_deleted"], 1);
  EXPECT_EQ(scalar("SELECT group_concat(id) FROM audio_chunks"), "3");

  EXPECT_EQ(call("POST", "/data/delete-device", R"({})").status, 422u);
}

TEST_F(DataRoutesTest, DeleteRangeRefusesEmptyOrReversedRangesAndUnreadableTimes) {
  seed();
  struct Case {
    const char* body;
    unsigned status;
  };
  const Case cases[] = {
      {R"({"start":"2025-01-01T10:00:00Z","end":"2025-01-01T10:00:00Z"})", 400},
      {R"({"start":"2025-01-01T11:00:00Z","end":"2025-01-01T10:00:00Z"})", 400},
      {R"({"start":"yesterday-ish","end":"now"})", 422},
      {R"({"start":"2025-01-01T10:00:00Z"})", 422},
  };
  for (const Case& c : cases) {
    HttpResponse response = call("POST", "/data/delete-range", c.body);
    EXPECT_EQ(response.status, c.status) << c.body;
    if (c.status == 400) {
      EXPECT_EQ(response.body, R"({"error":"start must be before end"})");
    }
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM frames"), "3");
  // A window without data answers zeros.
  EXPECT_EQ(call("POST", "/data/delete-range", R"({"start":"2020-01-01T00:00:00Z","end":"2020-01-02T00:00:00Z"})").body,
            kZeroCounters);
}

}  // namespace
}  // namespace glimmerbox::engine::routes
