// The meetings and memories routes over a migrated database, called without a socket and
// without the request layers (whose local-time rendering would rewrite the stored times).

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "glimmerbox/engine/routes/meeting_routes.h"
#include "glimmerbox/engine/routes/memory_routes.h"
#include "glimmerbox/engine/server/pipe_permissions.h"
#include "glimmerbox/test/route_fixture.h"

namespace glimmerbox::engine::routes {
namespace {

constexpr const char* kMissingRow = "no rows returned by a query that expected to return at least one row";

class MeetingRoutesTest : public test::RouteTest {
 protected:
  void SetUp() override {
    RouteTest::SetUp();
    if (HasFatalFailure()) return;
    serve(register_meeting_routes);
    serve(register_memory_routes);
  }
  void add_meeting(int id, const std::string& start, const std::string& end, const std::string& app = "zoom") {
    exec("INSERT INTO meetings (id, meeting_start, meeting_end, meeting_app) VALUES (" + std::to_string(id) + ", '" +
         start + "', " + (end.empty() ? std::string("NULL") : "'" + end + "'") + ", '" + app + "')");
  }
  std::optional<std::int64_t> slot() {
    std::lock_guard lock(state_->active_meeting_id->mutex);
    return state_->active_meeting_id->id;
  }
  std::string error_of(const server::HttpResponse& response) { return json_of(response)["error"]; }
};

TEST_F(MeetingRoutesTest, ManualStartAndStopKeepTheSlot) {
  auto first = call("POST", "/meetings/start", R"({"app":"Notes"})");
  ASSERT_EQ(first.status, 200u) << first.body;
  const auto one = json_of(first);
  EXPECT_EQ(one["detection_source"], "manual");
  EXPECT_TRUE(one["meeting_end"].is_null());
  EXPECT_TRUE(one["title"].is_null());
  EXPECT_TRUE(is_stored_meeting_time(one["meeting_start"].get<std::string>())) << one["meeting_start"];
  EXPECT_EQ(slot(), one["id"].get<std::int64_t>());

  const auto two = json_of(call("POST", "/meetings/start", R"({"app":"Notes","title":"Retro","attendees":"Ann"})"));
  auto stopped = call("POST", "/meetings/stop");
  ASSERT_EQ(stopped.status, 200u) << stopped.body;
  EXPECT_EQ(json_of(stopped)["id"], two["id"]);
  EXPECT_FALSE(json_of(stopped)["meeting_end"].is_null());
  EXPECT_EQ(slot(), std::nullopt);
  EXPECT_EQ(scalar("SELECT IFNULL(meeting_end, 'open') FROM meetings WHERE id = " + one["id"].dump()), "open");

  auto again = call("POST", "/meetings/stop");
  EXPECT_EQ(again.status, 400u);
  EXPECT_EQ(error_of(again), "no active manual meeting");

  auto no_app = call("POST", "/meetings/start", R"({"title":"x"})");
  EXPECT_EQ(no_app.status, 422u) << no_app.body;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM meetings"), "2");
}

TEST_F(MeetingRoutesTest, StopAfterTheManualMeetingWasDeletedEmptiesTheSlot) {
  const auto started = json_of(call("POST", "/meetings/start", R"({"app":"Notes"})"));
  ASSERT_EQ(call("DELETE", "/meetings/" + started["id"].dump()).body, R"({"deleted":1})");
  auto stopped = call("POST", "/meetings/stop");
  EXPECT_EQ(stopped.status, 404u);
  EXPECT_EQ(error_of(stopped), std::string("meeting not found: ") + kMissingRow);
  EXPECT_EQ(slot(), std::nullopt);
}

TEST_F(MeetingRoutesTest, MergeKeepsTheSmallestIdWithTheWholeSpan) {
  add_meeting(3, "2025-01-01T10:00:00.000Z", "2025-01-01T10:30:00.000Z");
  add_meeting(5, "2025-01-01T09:00:00.000Z", "2025-01-01T09:20:00.000Z");
  add_meeting(7, "2025-01-01T11:00:00.000Z", "");  // running: counts with its start
  auto merged = call("POST", "/meetings/merge", R"({"ids":[7,3,5]})");
  ASSERT_EQ(merged.status, 200u) << merged.body;
  EXPECT_EQ(json_of(merged)["id"], 3);
  EXPECT_EQ(json_of(merged)["meeting_start"], "2025-01-01T09:00:00.000Z");
  EXPECT_EQ(json_of(merged)["meeting_end"], "2025-01-01T11:00:00.000Z");
  EXPECT_EQ(scalar("SELECT group_concat(id) FROM meetings"), "3");

  struct Case {
    const char* body;
    unsigned status;
    std::string error;
  };
  const Case refused[] = {
      {R"({"ids":[3]})", 400, "at least 2 meeting ids are required to merge"},
      {R"({"ids":[1,3]})", 404, "meeting not found: 1"},  // the kept one must exist; nothing deleted
      {R"({"ids":[40,41]})", 404, "meeting not found: 40"},
  };
  for (const Case& c : refused) {
    auto answer = call("POST", "/meetings/merge", c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(error_of(answer), c.error) << c.body;
  }
  EXPECT_EQ(scalar("SELECT group_concat(id) FROM meetings"), "3");
}

TEST_F(MeetingRoutesTest, UpdateTakesOnlyStoredTimeForms) {
  add_meeting(4, "2025-01-01T10:00:00.000Z", "2025-01-01T10:30:00.000Z");
  struct Case {
    const char* field;
    const char* value;
    bool accepted;
  };
  const Case cases[] = {
      {"meeting_start", "2025-01-01T09:59:00.250Z", true},
      {"meeting_end", "2025-01-01T11:00:00.000Z", true},
      {"meeting_start", "2025-01-01", false},
      {"meeting_start", "2025-01-01T10:00:00Z", false},
      {"meeting_end", "2025-01-01T10:00:00.000+00:00", false},
      {"meeting_end", "2025-02-30T10:00:00.000Z", false},
      {"meeting_start", "2025-01-01 10:00:00.000Z", false},
  };
  for (const Case& c : cases) {
    const nlohmann::json body = {{c.field, c.value}};
    auto answer = call("PUT", "/meetings/4", body.dump());
    EXPECT_EQ(answer.status, c.accepted ? 200u : 400u) << c.value << " " << answer.body;
    if (c.accepted) {
      EXPECT_EQ(json_of(answer)[c.field], c.value);
    }
  }
  EXPECT_EQ(scalar("SELECT meeting_start || ' ' || meeting_end FROM meetings WHERE id = 4"),
            "2025-01-01T09:59:00.250Z 2025-01-01T11:00:00.000Z");

  auto titled = call("PUT", "/meetings/4", R"({"title":"Sync","meeting_end":null})");
  EXPECT_EQ(json_of(titled)["title"], "Sync");
  EXPECT_EQ(json_of(titled)["meeting_end"], "2025-01-01T11:00:00.000Z");
  auto missing = call("PUT", "/meetings/99", R"({})");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(error_of(missing), std::string("meeting not found: ") + kMissingRow);
}

TEST_F(MeetingRoutesTest, ListFiltersOnStartAndCapsThePage) {
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1005) "
       "INSERT INTO meetings (meeting_start, meeting_app) "
       "SELECT strftime('%Y-%m-%dT%H:%M:%fZ', '2024-04-01', '+' || i || ' hours'), 'zoom' FROM n");
  EXPECT_EQ(json_of(call("GET", "/meetings")).size(), 20u);
  const auto capped = json_of(call("GET", "/meetings?limit=4000000000"));
  EXPECT_EQ(capped.size(), kMaxMeetingPage);
  EXPECT_EQ(capped[0]["id"], 1005) << "latest start first";
  EXPECT_TRUE(json_of(call("GET", "/meetings?limit=0")).empty());
  EXPECT_TRUE(json_of(call("GET", "/meetings?offset=5000")).empty());
  // A bare date bounds by text: from the 1st of May on, but not up to it.
  const auto may = json_of(call("GET", "/meetings?start_time=2024-05-01&limit=1000"));
  EXPECT_EQ(may.back()["meeting_start"], "2024-05-01T00:00:00.000Z");
  const auto april = json_of(call("GET", "/meetings?end_time=2024-05-01&limit=1000"));
  EXPECT_EQ(april.front()["meeting_start"], "2024-04-30T23:00:00.000Z");
  EXPECT_EQ(call("GET", "/meetings?limit=-1").status, 400u);
}

TEST_F(MeetingRoutesTest, DeleteAndBulkDelete) {
  add_meeting(5, "2025-01-01T10:00:00.000Z", "");
  add_meeting(6, "2025-01-01T11:00:00.000Z", "");
  EXPECT_EQ(call("DELETE", "/meetings/99").body, R"({"deleted":0})");
  EXPECT_EQ(call("POST", "/meetings/bulk-delete", R"({"ids":[5,5,999]})").body, R"({"deleted":1})");
  auto empty = call("POST", "/meetings/bulk-delete", R"({"ids":[]})");
  EXPECT_EQ(empty.status, 400u);
  EXPECT_EQ(error_of(empty), "at least 1 meeting id is required");
  EXPECT_EQ(scalar("SELECT group_concat(id) FROM meetings"), "6");
  EXPECT_EQ(call("GET", "/meetings/abc").status, 400u);
}

// ---- Memories

using MemoryRoutesTest = MeetingRoutesTest;

TEST_F(MemoryRoutesTest, CreateReadUpdateDelete) {
  auto created = call("POST", "/memories", R"({"content":"likes green tea"})");
  ASSERT_EQ(created.status, 200u) << created.body;
  const auto memory = json_of(created);
  EXPECT_EQ(memory["source"], "user");
  EXPECT_EQ(memory["importance"], 0.5);
  EXPECT_EQ(memory["tags"], nlohmann::json::array());
  EXPECT_TRUE(memory["source_context"].is_null());
  EXPECT_TRUE(memory["frame_id"].is_null());
  const std::string path = "/memories/" + memory["id"].dump();

  auto with_context = json_of(call("POST", "/memories", R"({"content":"x","source_context":"quoted","tags":["a"]})"));
  EXPECT_EQ(with_context["source_context"], "quoted");
  EXPECT_EQ(scalar("SELECT source_context || tags FROM memories WHERE id = " + with_context["id"].dump()),
            R"("quoted"["a"])");

  auto updated = json_of(call("PUT", path, R"({"tags":["drinks"],"importance":0.9,"content":null})"));
  EXPECT_EQ(updated["content"], "likes green tea");
  EXPECT_EQ(updated["tags"], nlohmann::json::array({"drinks"}));
  EXPECT_EQ(updated["importance"], 0.9);

  // Text another writer left that is not JSON reads as empty, not as a failure.
  exec("UPDATE memories SET tags = 'not json', source_context = '{' WHERE id = " + memory["id"].dump());
  const auto lenient = json_of(call("GET", path));
  EXPECT_EQ(lenient["tags"], nlohmann::json::array());
  EXPECT_TRUE(lenient["source_context"].is_null());

  EXPECT_EQ(call("DELETE", path).body, R"({"ok":true})");
  EXPECT_EQ(call("DELETE", path).body, R"({"ok":true})");
  for (const char* method : {"GET", "PUT"}) {
    auto gone = call(method, path, std::string(method) == "PUT" ? "{}" : "");
    EXPECT_EQ(gone.status, 404u) << method;
    EXPECT_EQ(error_of(gone), std::string("memory not found: ") + kMissingRow) << method;
  }
  EXPECT_EQ(call("POST", "/memories", R"({"source":"user"})").status, 422u);
}

TEST_F(MemoryRoutesTest, ListSearchesFiltersAndCapsThePage) {
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1010) "
       "INSERT INTO memories (content, tags, importance) "
       "SELECT 'note ' || i || CASE WHEN i % 100 = 0 THEN ' about kayaks' ELSE '' END, "
       "CASE WHEN i % 2 = 0 THEN '[\"homework\"]' ELSE '[]' END, (i % 10) / 10.0 FROM n");
  exec("INSERT INTO memories (content, importance) VALUES ('', 1.0)");

  const auto first = json_of(call("GET", "/memories"));
  EXPECT_EQ(first["data"].size(), 20u);
  EXPECT_EQ(first["pagination"], nlohmann::json({{"limit", 20}, {"offset", 0}, {"total", 1011}}));
  EXPECT_EQ(first["data"][0]["importance"], 1.0);

  // The answer's own bytes (no local-time rewrite): the page, then its paging.
  const std::string page = call("GET", "/memories?timezone=utc&limit=1").body;
  EXPECT_TRUE(page.starts_with(R"({"data":[{")")) << page;
  EXPECT_TRUE(page.ends_with(R"(}],"pagination":{"limit":1,"offset":0,"total":1011}})")) << page;

  const auto capped = json_of(call("GET", "/memories?limit=5000"));
  EXPECT_EQ(capped["data"].size(), 1000u);
  EXPECT_EQ(capped["pagination"]["limit"], 1000);

  const auto kayaks = json_of(call("GET", "/memories?q=kayaks"));
  EXPECT_EQ(kayaks["pagination"]["total"], 10);
  EXPECT_EQ(json_of(call("GET", "/memories?q="))["pagination"]["total"], 1011);
  EXPECT_EQ(json_of(call("GET", "/memories?tags=work&limit=0"))["pagination"]["total"], 505);
  EXPECT_TRUE(json_of(call("GET", "/memories?tags=work&limit=0"))["data"].empty());
  EXPECT_EQ(json_of(call("GET", "/memories?min_importance=0.85"))["pagination"]["total"], 102);
  EXPECT_EQ(call("GET", "/memories?min_importance=lots").status, 400u);
}

// A run whose data is limited sees the meetings and memories inside its limits only, in lists
// (a full page, a total of what it may see) and by id (as if the row were not there).
TEST_F(MemoryRoutesTest, ARunWithLimitsSeesOnlyTheMeetingsAndMemoriesInsideThem) {
  add_meeting(1, "2025-01-01T09:00:00.000Z", "2025-01-01T09:30:00.000Z", "zoom");
  add_meeting(2, "2025-01-01T10:00:00.000Z", "2025-01-01T10:30:00.000Z", "teams");
  add_meeting(3, "2025-01-01T11:00:00.000Z", "", "zoom");
  exec("INSERT INTO memories (id, content) VALUES (1, 'one'), (2, 'two')");
  const auto run = [&](auto handler, const std::string& target, std::shared_ptr<server::PipePermissions> limits,
                       std::optional<std::string> id = std::nullopt) {
    server::HttpRequest request = server::HttpRequest::make("GET", target);
    if (id) request.params.emplace("id", *id);
    request.pipe_permissions = std::move(limits);
    return runtime_.block_on(handler(state_, request));
  };
  auto zoom_only = std::make_shared<server::PipePermissions>();
  zoom_only->allow_apps = {"zoom"};
  auto no_memories = std::make_shared<server::PipePermissions>();
  no_memories->deny_content_types = {"memory"};
  auto no_frames = std::make_shared<server::PipePermissions>();  // restricted, but its data is not limited
  no_frames->allow_frames = false;

  std::string ids;
  for (const auto& m : json_of(run(list_meetings_handler, "/meetings?limit=2", zoom_only))) ids += m["id"].dump() + " ";
  EXPECT_EQ(ids, "3 1 ");  // a full page of what the run may see
  EXPECT_EQ(json_of(run(list_meetings_handler, "/meetings?limit=1&offset=1", zoom_only)).front()["id"], 1);
  EXPECT_EQ(json_of(run(list_meetings_handler, "/meetings", no_frames)).size(), 3u);
  EXPECT_EQ(run(get_meeting_handler, "/meetings/2", zoom_only, "2").status, 404u);
  EXPECT_EQ(run(get_meeting_handler, "/meetings/1", zoom_only, "1").status, 200u);

  struct Case {
    std::shared_ptr<server::PipePermissions> limits;
    std::size_t seen;
  } cases[] = {{no_memories, 0}, {zoom_only, 0}, {no_frames, 2}, {nullptr, 2}};
  for (const Case& c : cases) {
    const auto listed = json_of(run(list_memories_handler, "/memories", c.limits));
    EXPECT_EQ(listed["data"].size(), c.seen);
    EXPECT_EQ(listed["pagination"]["total"], c.seen) << "the total counts only what the run may see";
    EXPECT_EQ(run(get_memory_handler, "/memories/1", c.limits, "1").status, c.seen ? 200u : 404u);
  }
}

}  // namespace
}  // namespace glimmerbox::engine::routes
