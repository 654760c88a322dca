// POST /add through the router: the body refusals, the content types, the transcription
// import with its duplicate window and personal-data switch, and the frame import's failures
// that need no encoder (the encoding itself is covered end to end).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "glimmerbox/base/json.h"
#include "glimmerbox/engine/routes/add_content_routes.h"
#include "glimmerbox/engine/server/server_state.h"
#include "glimmerbox/test/route_fixture.h"

namespace glimmerbox::engine::routes {
namespace {

std::string transcription_body(std::string_view device, std::string_view text) {
  return nlohmann::json{{"device_name", device},
                        {"content",
                         {{"content_type", "transcription"},
                          {"data", {{"transcription", text}, {"transcription_engine", "whisper"}}}}}}
      .dump();
}

class AddContentTest : public test::RouteTest {
 protected:
  std::string count(std::string_view table) { return scalar("SELECT COUNT(*) FROM " + std::string(table)); }
  server::HttpResponse post(const std::string& body, const std::string& content_type) {
    server::HttpRequest request = server::HttpRequest::make("POST", "/add?timezone=utc");
    request.headers.set("host", "127.0.0.1:3030");
    request.headers.set("content-type", content_type);
    request.body = body;
    return runtime_.block_on(router_->handle(request));
  }
};

TEST_F(AddContentTest, BodiesTheReaderRefusesAddNothing) {
  struct Case {
    std::string body;
    std::string content_type;
    unsigned status;
    std::string text;
  };
  const Case cases[] = {
      {transcription_body("mic", "hello"), "text/plain", 415, "Expected request with `Content-Type: application/json`"},
      {"{\"device_name\": ", "application/json", 400,
       "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 16"},
      {R"({"device_name":"mic"})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: missing field `content` at line 1 column 21"},
      {R"({"device_name":"mic","content":{"content_type":"frames","data":7}})", "application/json", 422,
       "Failed to deserialize the JSON body into the target type: content.data: data did not match any variant of "
       "untagged enum ContentData at line 1 column 64"},
  };
  for (const Case& c : cases) {
    auto r = post(c.body, c.content_type);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.text);
    EXPECT_EQ(r.headers.get("content-type"), "text/plain; charset=utf-8");
  }
  EXPECT_EQ(count("audio_chunks"), "0");
}

TEST_F(AddContentTest, ContentTypesAreExactAndMismatchedDataWritesNothing) {
  auto frames_capital =
      call("POST", "/add?timezone=utc", R"({"device_name":"d","content":{"content_type":"Frames","data":[]}})");
  EXPECT_EQ(frames_capital.status, 400u);
  EXPECT_EQ(frames_capital.body, R"({"error":"Unsupported content type"})");

  const std::string quiet[] = {
      R"({"device_name":"d","content":{"content_type":"frames","data":[]}})",
      R"({"device_name":"d","content":{"content_type":"frames","data":{"transcription":"t","transcription_engine":"e"}}})",
      R"({"device_name":"d","content":{"content_type":"transcription","data":[{"file_path":"/x.png"}]}})",
  };
  for (const std::string& body : quiet) {
    auto r = call("POST", "/add?timezone=utc", body);
    EXPECT_EQ(r.status, 200u) << body;
    EXPECT_EQ(r.body, R"({"success":true,"message":""})");
  }
  EXPECT_EQ(count("audio_chunks"), "0");
  EXPECT_EQ(count("video_chunks"), "0");
}

TEST_F(AddContentTest, TranscriptionsAreTrimmedAndStoredOnceWithin45Seconds) {
  const std::string ok = R"({"success":true,"message":"Transcription added successfully"})";
  EXPECT_EQ(call("POST", "/add?timezone=utc", transcription_body("mic", "  we ship the release on friday  ")).body, ok);
  EXPECT_EQ(scalar("SELECT transcription || '|' || offset_index || '|' || device || '|' || is_input_device || '|' || "
                   "transcription_engine FROM audio_transcriptions"),
            "we ship the release on friday|-1|mic|1|whisper");
  // The same words from another device: a chunk row, no second transcript.
  EXPECT_EQ(call("POST", "/add?timezone=utc", transcription_body("phone", "We ship the release on Friday")).body, ok);
  // Only white space: a chunk row and nothing else.
  EXPECT_EQ(call("POST", "/add?timezone=utc", transcription_body("mic", " \n\t ")).body, ok);
  EXPECT_EQ(count("audio_transcriptions"), "1");
  EXPECT_EQ(count("audio_chunks"), "3");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audio_chunks WHERE file_path = ''"), "3");
}

TEST_F(AddContentTest, FrameImportFailuresBeforeEncodingAnswer500) {
  // The "data" folder is not created by the import: the file cannot be made, nothing is stored.
  const std::string body =
      nlohmann::json{{"device_name", "cam"},
                     {"content", {{"content_type", "frames"}, {"data", {{{"file_path", (dir_ / "f.png").string()}}}}}}}
          .dump();
  auto no_folder = call("POST", "/add?timezone=utc", body);
  EXPECT_EQ(no_folder.status, 500u);
  EXPECT_TRUE(json_of(no_folder)["error"].get<std::string>().starts_with("Failed to write frames to video: "))
      << no_folder.body;
  EXPECT_EQ(count("video_chunks"), "0");

  // An image outside the data folder is refused by the writer; the chunk row stays.
  std::filesystem::create_directories(dir_ / "data");
  const std::string outside =
      nlohmann::json{{"device_name", "cam"},
                     {"content", {{"content_type", "frames"}, {"data", {{{"file_path", "/etc/hostname"}}}}}}}
          .dump();
  auto refused = call("POST", "/add?timezone=utc", outside);
  EXPECT_EQ(refused.status, 500u);
  EXPECT_TRUE(json_of(refused)["error"].get<std::string>().starts_with("Failed to write frames to video: "))
      << refused.body;
  EXPECT_EQ(scalar("SELECT CAST(fps AS TEXT) FROM video_chunks"), "0.5");
  EXPECT_EQ(count("frames"), "0");
}

TEST(DeviceFileNameTest, CharactersWindowsRefusesBecomeUnderscores) {
  EXPECT_EQ(device_file_name("a/b\\c:d*e?f\"g<h>i|j\x01k"), "a_b_c_d_e_f_g_h_i_j_k");
  EXPECT_EQ(device_file_name("Built-in Display (2)"), "Built-in Display (2)");
}

TEST_F(AddContentTest, PersonalDataIsRemovedBeforeStoringWhenSwitchedOn) {
  state_->use_pii_removal = true;
  EXPECT_EQ(call("POST", "/add?timezone=utc", transcription_body("mic", "mail me at jane.doe@example.com today")).status, 200u);
  EXPECT_EQ(scalar("SELECT transcription FROM audio_transcriptions"), "mail me at [EMAIL] today");
}

}  // namespace
}  // namespace glimmerbox::engine::routes
