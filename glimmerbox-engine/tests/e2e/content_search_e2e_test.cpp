// Content in through POST /add and out through GET /search and GET /search/keyword on the
// real engine harness: three imported frames become one H.265 chunk (counted by ffprobe) whose
// frames, texts and tags the searches find; a transcription is found as audio; malformed
// requests get their exact refusals.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/temp_dir.h"
#include "../support/engine_db.h"
#include "../support/grey_jpeg.h"
#include "support/harness.h"

namespace glimmerbox::test {
namespace {

using namespace std::chrono_literals;

std::string words_json(const std::vector<std::string>& words) {
  nlohmann::json list = nlohmann::json::array();
  int left = 10;
  for (const std::string& w : words) {
    list.push_back({{"text", w}, {"left", std::to_string(left)}, {"top", "5"}, {"width", "30"}, {"height", "8"},
                    {"conf", "91.5"}});
    left += 40;
  }
  return list.dump();
}

class ContentSearchE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    GLIMMERBOX_REQUIRE_TOOL("ffmpeg", "ffprobe");
    std::filesystem::create_directories(dir_.path() / "data");
    std::filesystem::create_directories(dir_.path() / "import");
    harness_.emplace(dir_.path(), std::vector<std::string>{"--disable-vision"});
  }

  HttpReply post_json(const std::string& target, const std::string& body) {
    return http_request(harness_->port(), "POST", target + "?timezone=utc", body, {{"content-type", "application/json"}});
  }
  nlohmann::json get_json(const std::string& target, unsigned expected_status = 200) {
    // Answers as the handlers write them (UTC), not in the machine's local time.
    HttpReply reply = http_request(harness_->port(), "GET", target + (target.find('?') == std::string::npos ? "?" : "&") + "timezone=utc");
    EXPECT_EQ(reply.status, expected_status) << target << ": " << reply.body;
    EXPECT_EQ(reply.headers["content-type"], "application/json") << target;
    return nlohmann::json::parse(reply.body, nullptr, false);
  }

  TempDir dir_{"gb-content-e2e"};
  std::optional<EngineHarness> harness_;
};

TEST_F(ContentSearchE2e, ImportedFramesAndTranscriptsAreFoundByBothSearches) {
  nlohmann::json frames = nlohmann::json::array();
  const std::vector<std::string> texts = {"ledger reconciliation march", "ledger summary", "reconciliation notes"};
  for (int i = 0; i < 3; ++i) {
    const auto image = dir_.path() / "import" / ("shot" + std::to_string(i) + ".jpg");
    write_grey_jpeg(image, static_cast<std::uint8_t>(40 + 80 * i));
    nlohmann::json frame = {{"file_path", image.string()},
                            {"app_name", "Spreadsheet"},
                            {"window_name", "Q1 books"},
                            {"ocr_results", {{{"text", texts[i]}, {"text_json", words_json({"ledger", "reconciliation"})}}}},
                            {"tags", {"finance"}}};
    if (i == 2) frame["ocr_results"][0].erase("text_json");
    frames.push_back(frame);
  }
  const nlohmann::json add_frames = {{"device_name", "cam/1"}, {"content", {{"content_type", "frames"}, {"data", frames}}}};
  HttpReply added = post_json("/add", add_frames.dump());
  ASSERT_EQ(added.status, 200u) << added.body;
  EXPECT_EQ(added.body, R"({"success":true,"message":"Frames added successfully"})");

  const nlohmann::json add_audio = {
      {"device_name", "headset"},
      {"content",
       {{"content_type", "transcription"},
        {"data", {{"transcription", " the reconciliation call starts at noon "}, {"transcription_engine", "whisper"}}}}}};
  EXPECT_EQ(post_json("/add", add_audio.dump()).body,
            R"({"success":true,"message":"Transcription added successfully"})");

  // Frames: one video in data/ named after the device (slash replaced), offsets in list order.
  nlohmann::json ocr = get_json("/search?q=ledger&content_type=ocr");
  ASSERT_EQ(ocr["data"].size(), 2u) << ocr;
  EXPECT_EQ(ocr["pagination"], (nlohmann::json{{"limit", 20}, {"offset", 0}, {"total", 2}}));
  EXPECT_FALSE(ocr.contains("cloud"));
  std::vector<std::int64_t> offsets;
  std::string video;
  for (const auto& item : ocr["data"]) {
    EXPECT_EQ(item["type"], "OCR");
    const auto& c = item["content"];
    offsets.push_back(c["offset_index"].get<std::int64_t>());
    video = c["file_path"].get<std::string>();
    EXPECT_EQ(c["app_name"], "Spreadsheet");
    EXPECT_EQ(c["window_name"], "Q1 books");
    EXPECT_EQ(c["device_name"], "cam/1");
    EXPECT_EQ(c["tags"], (nlohmann::json{"finance"}));
    EXPECT_EQ(c["frame_name"], video);
    EXPECT_TRUE(c["frame"].is_null());
    EXPECT_TRUE(c["timestamp"].get<std::string>().ends_with("Z"));
  }
  std::sort(offsets.begin(), offsets.end());
  EXPECT_EQ(offsets, (std::vector<std::int64_t>{0, 1}));
  const std::filesystem::path video_path(video);
  EXPECT_EQ(video_path.parent_path(), std::filesystem::canonical(dir_.path()) / "data");
  EXPECT_TRUE(video_path.filename().string().starts_with("cam_1_")) << video;

  base::ProcessOptions probe;
  probe.program = "ffprobe";
  probe.args = {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                "stream=codec_name,nb_read_frames", "-of", "csv=p=0", video};
  auto probed = base::run_process(probe, 60s);
  ASSERT_TRUE(probed && probed->status.success()) << (probed ? probed->err : probed.error().message);
  EXPECT_EQ(probed->out, "hevc,3\n");

  // With frames: every OCR item carries its own image, cut from the video.
  nlohmann::json with_frames = get_json("/search?q=ledger&content_type=ocr&include_frames=true");
  for (const auto& item : with_frames["data"]) {
    EXPECT_TRUE(item["content"]["frame"].is_string()) << item;
    EXPECT_TRUE(item["content"]["frame"].get<std::string>().starts_with("/9j/"));  // base64 of a JPEG
  }

  // Audio: trimmed, device and type as given.
  nlohmann::json audio = get_json("/search?q=reconciliation&content_type=audio");
  ASSERT_EQ(audio["data"].size(), 1u) << audio;
  EXPECT_EQ(audio["data"][0]["type"], "Audio");
  EXPECT_EQ(audio["data"][0]["content"]["transcription"], "the reconciliation call starts at noon");
  EXPECT_EQ(audio["data"][0]["content"]["device_name"], "headset");
  EXPECT_EQ(audio["data"][0]["content"]["device_type"], "Input");

  // Truncation in the middle.
  nlohmann::json cut = get_json("/search?q=march&content_type=ocr&max_content_length=10");
  ASSERT_EQ(cut["data"].size(), 1u);
  EXPECT_EQ(cut["data"][0]["content"]["text"], "ledge...(truncated 17 chars)...march");

  // Keyword search: word boxes of the first two frames; the third has no words, so a Latin
  // query drops it.
  nlohmann::json hits = get_json("/search/keyword?query=Reconciliation&order=ascending");
  ASSERT_EQ(hits.size(), 1u) << hits;
  EXPECT_EQ(hits[0]["app_name"], "Spreadsheet");
  ASSERT_EQ(hits[0]["text_positions"].size(), 1u);
  EXPECT_EQ(hits[0]["text_positions"][0],
            (nlohmann::json{{"bounds", {{"height", 8.0}, {"left", 50.0}, {"top", 5.0}, {"width", 30.0}}},
                            {"confidence", 91.5},
                            {"text", "reconciliation"}}));
  nlohmann::json groups = get_json("/search/keyword?query=ledger&group=true");
  ASSERT_EQ(groups.size(), 1u) << groups;
  EXPECT_EQ(groups[0]["group_size"], 2);
  EXPECT_TRUE(groups[0]["start_time"].get<std::string>().ends_with("+00:00"));

  // A frame whose media is on another device (as a synced one is) is never read and has no
  // image; the frames of this device keep theirs.
  {
    db::Connection c = open_engine_db(dir_.path());
    auto seeded = c.execute(
        "INSERT INTO video_chunks (id, file_path, device_name) VALUES (900, 'cloud://remote-frame', 'monitor_9');"
        "INSERT INTO frames (video_chunk_id, offset_index, timestamp, app_name, window_name, device_name, full_text) "
        "VALUES (900, 0, '" + base::format_rfc3339(base::now_utc()) +
        "', 'Spreadsheet', 'Remote books', 'monitor_9', 'ledger kept on another device');");
    ASSERT_TRUE(seeded) << seeded.error().message;
  }
  nlohmann::json mixed = get_json("/search?q=ledger&content_type=ocr&include_frames=true");
  ASSERT_EQ(mixed["data"].size(), 3u) << mixed;
  EXPECT_EQ(mixed["pagination"]["total"], 3);
  for (const auto& item : mixed["data"]) {
    const bool remote = item["content"]["file_path"].get<std::string>().starts_with("cloud://");
    EXPECT_EQ(item["content"]["frame"].is_string(), !remote) << item;
  }

  // A page with a snapshot frame (a JPEG not yet compacted, as every recent frame is) beside
  // the video frames: each has its picture. A frame whose snapshot is gone goes without one,
  // and costs the others nothing.
  write_grey_jpeg(dir_.path() / "data" / "snapshot.jpg", 200);
  {
    db::Connection c = open_engine_db(dir_.path());
    const std::string now = base::format_rfc3339(base::now_utc());
    auto seeded = c.execute(
        "INSERT INTO frames (snapshot_path, offset_index, timestamp, app_name, window_name, device_name, full_text) "
        "VALUES ('" + (dir_.path() / "data" / "snapshot.jpg").string() + "', 0, '" + now +
        "', 'Spreadsheet', 'Fresh books', 'monitor_1', 'ledger captured just now'), ('" +
        (dir_.path() / "data" / "gone.jpg").string() + "', 0, '" + now +
        "', 'Spreadsheet', 'Lost books', 'monitor_1', 'ledger whose snapshot is gone');");
    ASSERT_TRUE(seeded) << seeded.error().message;
  }
  nlohmann::json recent = get_json("/search?q=ledger&content_type=ocr&include_frames=true");
  ASSERT_EQ(recent["data"].size(), 5u) << recent;
  for (const auto& item : recent["data"]) {
    const std::string file = item["content"]["file_path"].get<std::string>();
    const bool has_picture = !file.starts_with("cloud://") && !file.ends_with("gone.jpg");
    ASSERT_EQ(item["content"]["frame"].is_string(), has_picture) << file;
    if (has_picture) {
      EXPECT_TRUE(item["content"]["frame"].get<std::string>().starts_with("/9j/")) << file;
    }
  }
}

// Every page of a search, one item per page, as a client pages through it: the items, and the
// total each answer gave.
struct Paged {
  std::vector<std::string> items;  // "<type>:<frame id or text>"
  std::vector<std::int64_t> totals;
};

// In "all" a frame with text of its own is one item, not a frame and its text beside it; the
// recorder's own windows are left out before counting, so the total is what the pages list.
TEST_F(ContentSearchE2e, EachFrameIsListedOnceAndTheTotalCountsOnlyWhatIsListed) {
  // Times one second apart, so that the pages' order is fixed.
  const base::Timestamp start = base::now_utc() - std::chrono::hours(1);
  auto at = [&](int second) { return "'" + base::format_rfc3339(start + std::chrono::seconds(second)) + "'"; };
  exec_on_engine_db(dir_.path(),
                    "INSERT INTO frames (id, offset_index, timestamp, app_name, window_name, full_text) VALUES "
                    "(1, 0, " + at(1) + ", 'Editor', 'notes', 'walrus notes'), "
                    "(2, 0, " + at(2) + ", 'Browser', 'zoo', 'walrus pictures'), "
                    "(3, 0, " + at(3) + ", 'GlimmerBox', 'Search', 'walrus typed into search'), "
                    "(4, 0, " + at(4) + ", 'glimmerbox-app', 'Timeline', 'walrus on the timeline');"
                    "INSERT INTO ocr_text (frame_id, text) VALUES (1, 'walrus notes'), (3, 'walrus typed');"
                    "INSERT INTO ui_events (timestamp, event_type, text_content, app_name) VALUES "
                    "(" + at(5) + ", 'text', 'walrus', 'Editor'), (" + at(6) + ", 'text', 'walrus', 'GLIMMERBOX');");
  auto page_through = [&](const std::string& query) {
    Paged paged;
    for (int offset = 0; offset < 10; ++offset) {
      nlohmann::json answer = get_json("/search?" + query + "&limit=1&offset=" + std::to_string(offset));
      paged.totals.push_back(answer["pagination"]["total"].get<std::int64_t>());
      if (answer["data"].empty()) break;
      const nlohmann::json& item = answer["data"][0];
      const nlohmann::json& content = item["content"];
      const std::string type = item["type"];
      const std::string id = content.contains("frame_id") ? std::to_string(content["frame_id"].get<std::int64_t>())
                             : content.contains("id")     ? std::to_string(content["id"].get<std::int64_t>())
                                                          : std::string();
      paged.items.push_back(type + ":" + id);
    }
    return paged;
  };
  struct Case {
    std::string query;
    std::vector<std::string> items;  // in any order
  };
  const std::vector<Case> cases = {
      {"q=walrus&content_type=all", {"OCR:1", "OCR:2"}},
      {"content_type=all", {"OCR:1", "OCR:2"}},
      {"q=walrus&content_type=ocr", {"OCR:1", "OCR:2"}},
      {"q=walrus&content_type=accessibility", {"UI:1", "UI:2"}},
      {"q=walrus&content_type=input", {"Input:1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Paged paged = page_through(c.query);
    std::sort(paged.items.begin(), paged.items.end());
    EXPECT_EQ(paged.items, c.items);
    for (std::int64_t total : paged.totals) EXPECT_EQ(total, static_cast<std::int64_t>(c.items.size()));
  }
}

// A word that hundreds of transcriptions hold, some stored out of their time order (a chunk
// transcribed late) and some of a speaker marked as hallucinated: each page the engine serves is
// the next of the newest-first order, and its total counts exactly what the pages list.
TEST_F(ContentSearchE2e, ACommonSpokenWordIsPagedNewestFirstWithItsExactTotal) {
  const base::Timestamp start = base::now_utc() - std::chrono::hours(2);
  constexpr int kRows = 300;
  std::string sql = "INSERT INTO speakers (id, name, hallucination) VALUES (1, 'noise', 1);";
  std::vector<std::pair<base::Timestamp, int>> listed;  // (time, id) of each row the search lists
  for (int id = 1; id <= kRows; ++id) {
    // Every ninth row is stored late: its time is that of a row far later in the list.
    const int second = id % 9 == 0 ? 3 * (kRows + 1 - id) + 1 : 3 * id;
    const base::Timestamp at = start + std::chrono::seconds(second);
    const bool noise = id % 25 == 0;
    sql += "INSERT INTO audio_chunks (id, file_path, timestamp) VALUES (" + std::to_string(id) + ", '/a/" +
           std::to_string(id) + ".mp4', '" + base::format_rfc3339(at) + "');";
    sql += "INSERT INTO audio_transcriptions (id, audio_chunk_id, offset_index, timestamp, transcription, device, "
           "is_input_device, speaker_id) VALUES (" + std::to_string(id) + ", " + std::to_string(id) + ", 0, '" +
           base::format_rfc3339(at) + "', 'the otter report number " + std::to_string(id) + "', 'mic', 1, " +
           (noise ? "1" : "NULL") + ");";
    if (!noise) listed.emplace_back(at, id);
  }
  exec_on_engine_db(dir_.path(), sql);
  std::sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const int offset : {0, 20, 140, 260}) {
    SCOPED_TRACE(offset);
    nlohmann::json answer = get_json("/search?q=otter&content_type=audio&limit=20&offset=" + std::to_string(offset));
    EXPECT_EQ(answer["pagination"]["total"], listed.size());
    std::vector<std::string> got, expected;
    for (const auto& item : answer["data"]) got.push_back(item["content"]["transcription"].get<std::string>());
    for (std::size_t i = offset; i < std::min<std::size_t>(offset + 20, listed.size()); ++i) {
      expected.push_back("the otter report number " + std::to_string(listed[i].second));
    }
    EXPECT_EQ(got, expected);
  }
}

TEST_F(ContentSearchE2e, MalformedRequestsGetTheirExactRefusals) {
  struct Case {
    std::string method;
    std::string target;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"POST", "/add", R"({"device_name":"d"})", {}, 415, "Expected request with `Content-Type: application/json`"},
      {"POST", "/add", "[\"d\"]", {{"content-type", "application/json"}}, 422,
       "Failed to deserialize the JSON body into the target type: invalid length 1, expected struct "
       "AddContentRequest with 2 elements at line 1 column 5"},
      {"POST", "/add", "{\"device_name\": \"d\",", {{"content-type", "application/json"}}, 400,
       "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 20"},
      {"GET", "/search?content_type=Ocr", "", {}, 400,
       "Failed to deserialize query string: unknown variant `Ocr`, expected one of `All`, `all`, `ocr`, `audio`, "
       "`input`, `accessibility`, `memory`"},
      {"GET", "/search?start_time=yesterday", "", {}, 400, ""},
      {"GET", "/search/keyword?query=x&order=asc", "", {}, 400,
       "Failed to deserialize query string: unknown variant `asc`, expected `ascending` or `descending`"},
      {"GET", "/search/keyword?limit=5", "", {}, 400, "Failed to deserialize query string: missing field `query`"},
  };
  for (const Case& c : cases) {
    HttpReply reply = http_request(harness_->port(), c.method, c.target, c.body, c.headers);
    EXPECT_EQ(reply.status, c.status) << c.target << " " << c.body << ": " << reply.body;
    EXPECT_EQ(reply.headers["content-type"], "text/plain; charset=utf-8") << c.target;
    if (!c.text.empty()) {
      EXPECT_EQ(reply.body, c.text);
    } else {
      EXPECT_TRUE(reply.body.starts_with("Failed to deserialize query string: ")) << reply.body;
    }
  }
  HttpReply unsupported = post_json("/add", R"({"device_name":"d","content":{"content_type":"video","data":[]}})");
  EXPECT_EQ(unsupported.status, 400u);
  EXPECT_EQ(unsupported.body, R"({"error":"Unsupported content type"})");
  // Nothing was added by any of them.
  EXPECT_EQ(get_json("/search?q=")["pagination"]["total"], 0);
}

// A frame imported with text but without word boxes, recognised on demand three times: the
// first request runs OCR (tesseract on the frame cut from its chunk) and stores one row, every
// later one answers the stored boxes, GET /frames/:id/text has them, and keyword search lists
// the frame once.
TEST_F(ContentSearchE2e, OnDemandOcrIsStoredOnceAndAnsweredFromWhatIsStored) {
  GLIMMERBOX_REQUIRE_TOOL("convert");
  const auto image = dir_.path() / "import" / "invoice.png";
  base::ProcessOptions draw;
  draw.program = "convert";
  draw.args = {"-size", "900x160", "xc:white", "-fill", "black", "-pointsize", "64", "-annotate", "+20+100",
               "Invoice total ledger", image.string()};
  auto drawn = base::run_process(draw, 30s);
  ASSERT_TRUE(drawn && drawn->status.success()) << (drawn ? drawn->err : drawn.error().message);
  const nlohmann::json add = {
      {"device_name", "cam"},
      {"content",
       {{"content_type", "frames"},
        {"data", {{{"file_path", image.string()}, {"app_name", "Books"}, {"ocr_results", {{{"text", "Invoice total"}}}}}}}}}};
  ASSERT_EQ(post_json("/add", add.dump()).status, 200u);
  const std::string id = test::text_on_engine_db(dir_.path(), "SELECT MAX(id) FROM frames");
  const auto rows = [&] { return test::text_on_engine_db(dir_.path(), "SELECT COUNT(*) FROM ocr_text WHERE frame_id = " + id); };
  ASSERT_EQ(rows(), "1");

  std::vector<nlohmann::json> answers;
  for (int round = 0; round < 3; ++round) {
    HttpReply reply = post_json("/frames/" + id + "/ocr", "");
    ASSERT_EQ(reply.status, 200u) << reply.body;
    answers.push_back(nlohmann::json::parse(reply.body)["text_positions"]);
    EXPECT_EQ(rows(), "2") << "round " << round;
  }
  ASSERT_FALSE(answers[0].empty());
  EXPECT_EQ(answers[1], answers[0]);
  EXPECT_EQ(answers[2], answers[0]);
  bool invoice = false;
  for (const auto& position : answers[0]) invoice = invoice || position["text"] == "Invoice";
  EXPECT_TRUE(invoice) << answers[0];
  EXPECT_EQ(get_json("/frames/" + id + "/text")["text_positions"], answers[0]);

  nlohmann::json hits = get_json("/search/keyword?query=invoice");
  ASSERT_EQ(hits.size(), 1u) << hits;
  EXPECT_EQ(std::to_string(hits[0]["frame_id"].get<std::int64_t>()), id);
  EXPECT_EQ(get_json("/search?q=invoice&content_type=ocr")["data"].size(), 1u);
}

}  // namespace
}  // namespace glimmerbox::test
