// Answers in local time are written from the handlers' documents rather than parsed back from
// their text. On a small recording, every route that writes from a document must answer in
// local time exactly what parsing its UTC answer and converting it gives (the form clients have
// always had), and must really take the document path.
// The process time zone is fixed to UTC+1 without daylight saving (POSIX "UTC-1").

#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "glimmerbox/core/pipes/execution_store.h"
#include "glimmerbox/core/pipes/pipe_manager.h"
#include "glimmerbox/engine/routes/activity_summary_routes.h"
#include "glimmerbox/engine/routes/frame_routes.h"
#include "glimmerbox/engine/routes/meeting_routes.h"
#include "glimmerbox/engine/routes/memory_routes.h"
#include "glimmerbox/engine/routes/pipe_routes.h"
#include "glimmerbox/engine/routes/raw_sql_routes.h"
#include "glimmerbox/engine/routes/search_routes.h"
#include "glimmerbox/engine/routes/tag_routes.h"
#include "glimmerbox/engine/server/health.h"
#include "glimmerbox/engine/server/local_time.h"
#include "glimmerbox/engine/server/status_routes.h"
#include "glimmerbox/test/route_fixture.h"

namespace glimmerbox::engine::routes {
namespace {

base::Result<void> register_health_and_status(server::RouteRegistrar& routes) {
  if (auto r = routes.add("GET", "/health", server::health_handler); !r) return r;
  return routes.add("GET", "/vision/status", server::vision_status_handler);
}

class LocalTimeAnswersTest : public test::RouteTest {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC-1", 1);
    ::tzset();
    RouteTest::SetUp();
  }
  void TearDown() override {
    RouteTest::TearDown();
    ::unsetenv("TZ");
    ::tzset();
  }
  void configure(server::EngineServer& server) override {
    const auto folder = dir_ / "pipes" / "digest";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "pipe.md") << "---\nschedule: every 2h\nenabled: true\n---\n\nSummarise.\n";
    core::pipes::PipeManagerOptions options;
    options.pipes_dir = dir_ / "pipes";
    options.store = core::pipes::make_database_execution_store(db_);
    auto manager = core::pipes::PipeManager::create(std::move(options));
    runtime_.block_on(manager->load_pipes());
    server.pipe_manager = manager;
  }
};

TEST_F(LocalTimeAnswersTest, DocumentAnswersKeepTheirLocalTimeBytes) {
  const std::int64_t first = add_frame("2025-03-01 13:05:09.250");
  const std::int64_t second = add_frame("2025-03-01T13:06:00+00:00", "Browser");
  exec("INSERT INTO ocr_text (frame_id, text, text_json) VALUES (" + std::to_string(second) +
       ", 'ledger review', '[]')");
  exec("INSERT INTO pipe_executions (pipe_name, status, trigger_type, started_at, finished_at, stdout) VALUES "
       "('digest', 'completed', 'scheduled', '2025-03-01T13:00:00+00:00', '2025-03-01T13:01:00+00:00', 'ok \"quoted\"')");
  ASSERT_EQ(call("POST", "/memories", R"({"content":"standup notes","tags":["work"]})").status, 200u);
  ASSERT_EQ(call("POST", "/meetings/start", R"({"app":"Notes","title":"Retro"})").status, 200u);
  const std::string ids = std::to_string(first) + "," + std::to_string(second);

  struct Case {
    std::string method, target, body;
  } cases[] = {
      {"GET", "/health", ""},
      {"GET", "/pipes?include_executions=true", ""},
      {"GET", "/pipes/digest/executions", ""},
      {"POST", "/raw_sql", R"({"query":"SELECT id, timestamp, app_name FROM frames ORDER BY id LIMIT 10"})"},
      {"GET", "/memories", ""},
      {"GET", "/memories/999999", ""},  // an error answer
      {"GET", "/meetings", ""},
      {"GET", "/frames/" + std::to_string(first) + "/metadata", ""},
      {"GET", "/frames/next-valid?frame_id=" + std::to_string(first), ""},
      {"GET", "/activity-summary?start_time=2025-03-01T12:00:00Z&end_time=2025-03-01T14:00:00Z", ""},
      {"POST", "/tags/vision/batch", R"({"frame_ids":[)" + ids + "]}"},
      {"GET", "/vision/status", ""},
      {"GET", "/search?limit=5", ""},
      {"GET", "/search/keyword?query=ledger", ""},
  };
  for (const Case& c : cases) {
    const std::string separator = c.target.find('?') == std::string::npos ? "?" : "&";
    const auto utc = call(c.method, c.target + separator + "timezone=utc", c.body);
    const auto local = call(c.method, c.target, c.body);
    EXPECT_EQ(local.status, utc.status) << c.target;
    EXPECT_EQ(local.body, server::localize_json_text(utc.body)) << c.target << "\nUTC answer: " << utc.body;
  }
  // The fixture really has times to convert, so the comparison above is not of unchanged text.
  const std::string pipes = call("GET", "/pipes?include_executions=true").body;
  EXPECT_NE(pipes.find("\"started_at\":\"2025-03-01T14:00:00+01:00\""), std::string::npos) << pipes;
  const std::string rows = call("POST", "/raw_sql", R"({"query":"SELECT timestamp FROM frames LIMIT 10"})").body;
  EXPECT_NE(rows.find("2025-03-01T14:05:09.250+01:00"), std::string::npos) << rows;

  // Without the request layers the handlers' answers carry their documents: the layer above
  // wrote every answer of the table from them.
  serve(register_health_and_status);
  serve(register_pipe_routes);
  serve(register_raw_sql_routes);
  serve(register_memory_routes);
  serve(register_meeting_routes);
  serve(register_frame_routes);
  serve(register_activity_summary_routes);
  serve(register_tag_routes);
  serve(register_search_routes);
  for (const Case& c : cases) {
    EXPECT_NE(call(c.method, c.target, c.body).json_source, nullptr) << c.target;
  }
}

}  // namespace
}  // namespace glimmerbox::engine::routes
