// POST /add through the router: the body refusals, the content types, the transcription
// import with its duplicate window and personal-data switch, and the frame import's failures
// that need no encoder (the encoding itself is covered end to end).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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

TEST_F(AddContentTest, FrameImportFailuresBeforeEncodingLeaveNothing) {
  auto frames_body = [](const std::string& file) {
    return nlohmann::json{{"device_name", "cam"},
                          {"content", {{"content_type", "frames"}, {"data", {{{"file_path", file}}}}}}}
        .dump();
  };
  auto error_of = [](const server::HttpResponse& r) { return json_of(r)["error"].get<std::string>(); };
  // The "data" folder is not created by the import: the file cannot be made, nothing is stored.
  std::ofstream(dir_ / "f.png") << "x";
  auto no_folder = call("POST", "/add?timezone=utc", frames_body((dir_ / "f.png").string()));
  EXPECT_EQ(no_folder.status, 500u);
  EXPECT_TRUE(error_of(no_folder).starts_with("Failed to write frames to video: ")) << no_folder.body;

  // Files outside the data folder, or missing, are refused before anything is written.
  std::filesystem::create_directories(dir_ / "data");
  auto outside = call("POST", "/add?timezone=utc", frames_body("/etc/hostname"));
  EXPECT_EQ(outside.status, 403u);
  EXPECT_EQ(error_of(outside), "Failed to write frames to video: media path is outside the data folder: /etc/hostname");
  const std::string missing = (dir_ / "data" / "gone.png").string();
  auto absent = call("POST", "/add?timezone=utc", frames_body(missing));
  EXPECT_EQ(absent.status, 400u);
  EXPECT_EQ(error_of(absent), "Failed to write frames to video: frame file does not exist: " + missing);

  EXPECT_EQ(count("video_chunks"), "0");
  EXPECT_EQ(count("frames"), "0");
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "data"));
}

TEST(DeviceFileNameTest, CharactersWindowsRefusesBecomeUnderscores) {
  EXPECT_EQ(device_file_name("a/b\\c:d*e?f\"g<h>i|j\x01k"), "a_b_c_d_e_f_g_h_i_j_k");
  EXPECT_EQ(device_file_name("Built-in Display (2)"), "Built-in Display (2)");
  // Long names are cut to 128 bytes, never inside a character.
  EXPECT_EQ(device_file_name(std::string(5000, 'd')), std::string(128, 'd'));
  EXPECT_EQ(device_file_name(std::string(127, 'a') + "\u00e9"), std::string(127, 'a'));
}

TEST_F(AddContentTest, PersonalDataIsRemovedBeforeStoringWhenSwitchedOn) {
  state_->use_pii_removal = true;
  EXPECT_EQ(call("POST", "/add?timezone=utc", transcription_body("mic", "mail me at jane.doe@example.com today")).status, 200u);
  EXPECT_EQ(scalar("SELECT transcription FROM audio_transcriptions"), "mail me at [EMAIL] today");
}

}  // namespace
}  // namespace glimmerbox::engine::routes
