// Local-time rendering: which strings are timestamps, the local text, the layer's switches.
// The process time zone is fixed to UTC+1 without daylight saving (POSIX "UTC-1").

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <cmath>
#include <limits>

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/engine/server/local_time.h"

namespace glimmerbox::engine::server {
namespace {

class LocalTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC-1", 1);
    ::tzset();
  }
  void TearDown() override {
    ::unsetenv("TZ");
    ::tzset();
  }
};

TEST_F(LocalTimeTest, RecognisesOnlyUtcForms) {
  struct Case {
    std::string input;
    std::optional<std::string> local;
  } cases[] = {
      {"2025-03-01T13:05:09.5Z", "2025-03-01T14:05:09.500+01:00"},
      {"2025-03-01T13:05:09Z", "2025-03-01T14:05:09+01:00"},
      {"2025-03-01T13:05:09+00:00", "2025-03-01T14:05:09+01:00"},
      {"2025-03-01T13:05:09.000001Z", "2025-03-01T14:05:09.000001+01:00"},
      {"2025-03-01T13:05:09.123456789Z", "2025-03-01T14:05:09.123456789+01:00"},
      {"2025-03-01 13:05:09", "2025-03-01T14:05:09+01:00"},
      {"2025-03-01 13:05:09.123456", "2025-03-01T14:05:09.123456+01:00"},
      {"2025-03-01T13:05:09+01:00", std::nullopt},
      {"2025-03-01T13:05:09-00:00", std::nullopt},
      {"2025-03-01T13:05:09", std::nullopt},
      {"GMT-Z", std::nullopt},
      {"2025-02-30 13:05:09", std::nullopt},
      {"hello", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(localize_timestamp(c.input), c.local) << c.input;
}

TEST_F(LocalTimeTest, ConvertsValuesNotNamesAndSortsMembers) {
  EXPECT_EQ(localize_json_text(R"({"name":"x","data":{"2025-03-01T13:05:09Z":"2025-03-01T13:05:09Z","n":1720000000}})"),
            R"({"data":{"2025-03-01T13:05:09Z":"2025-03-01T14:05:09+01:00","n":1720000000},"name":"x"})");
  EXPECT_EQ(localize_json_text("not json {"), "not json {");
  EXPECT_EQ(localize_json_text(R"(["2025-03-01 13:05:09", 1.50, true])"), R"(["2025-03-01T14:05:09+01:00",1.5,true])");
}

TEST_F(LocalTimeTest, UtcMachineWritesZeroOffsetNotZ) {
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  EXPECT_EQ(localize_timestamp("2025-03-01T13:05:09Z"), "2025-03-01T13:05:09+00:00");
}

TEST_F(LocalTimeTest, LayerHonoursTimezoneUtcAndContentType) {
  base::Runtime runtime(base::RuntimeOptions{.worker_threads = 1});
  const std::string body = R"({"name":"n","data":"2025-03-01T13:05:09Z"})";
  auto run = [&](const std::string& target, std::string content_type) {
    Handler handler = [&](HttpRequest&) {
      HttpResponse response = HttpResponse::empty(200);
      if (!content_type.empty()) response.headers.set("content-type", content_type);
      response.headers.set("content-length", std::to_string(body.size()));
      response.body = body;
      return ready(std::move(response));
    };
    HttpRequest request = HttpRequest::make("GET", target);
    return runtime.block_on(local_time_layer(request, handler));
  };
  const std::string converted = R"({"data":"2025-03-01T14:05:09+01:00","name":"n"})";
  struct Case {
    std::string target, content_type, body;
  } cases[] = {
      {"/x?timezone=utc", "application/json", body},
      {"/x?start=x&timezone=UTC", "application/json", body},
      {"/x?timezone=Utc", "application/json", converted},
      {"/x?timezone%3Dutc", "application/json", converted},
      {"/x", "application/json; charset=utf-8", converted},
      {"/x", "text/plain", body},
      {"/x", "application/ld+json", body},
      {"/x", "", body},
  };
  for (const auto& c : cases) {
    HttpResponse response = run(c.target, c.content_type);
    EXPECT_EQ(response.body, c.body) << c.target << " " << c.content_type;
    EXPECT_EQ(response.headers.contains("content-length"), response.body == body) << c.target;
  }
}

// Answers written from a document get their local form without a parse; it must be the bytes
// the parse gives, which is what every such answer looked like before.
TEST_F(LocalTimeTest, DocumentAnswersMatchTheParsedForm) {
  using OJson = nlohmann::ordered_json;
  const double inf = std::numeric_limits<double>::infinity();
  const OJson documents[] = {
      OJson::parse(R"({"z":"2025-03-01T13:05:09Z","a":{"y":["2025-03-01 13:05:09.25",1,-2,true,null],"b":{}},"m":[]})"),
      // Texts needing escapes, DEL and characters beyond ASCII, names in byte order ("B" < "a" < "é").
      OJson{{"\xC3\xA9", "caf\xC3\xA9 \xE4\xB8\xAD\xF0\x9F\x98\x80"},
            {"a", std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f\0end", 18)},
            {"B", "2025-03-01T13:05:09+00:00"}},
      // Numbers as the library writes them: whole doubles, exponents, the extreme integers.
      OJson{{"f", OJson::array({1000000.0, 0.1, 1e-7, -0.0, 3.0, 1e300, 123456789.125, inf, std::nan("")})},
            {"u", std::numeric_limits<std::uint64_t>::max()},
            {"i", std::numeric_limits<std::int64_t>::min()}},
      // Names are never converted; look-alikes that are not UTC stay.
      OJson{{"2025-03-01T13:05:09Z", "2025-03-01T13:05:09+01:00"}, {"t", "2025-03-01T13:05:09"}},
      OJson("2025-03-01T13:05:09.000001Z"),
      OJson::array(),
      // Long texts, written eight bytes at a time: escapes and non-ASCII bytes anywhere in them.
      OJson{{"out", std::string(1000, 'o') + "\n\"\x02" + std::string(77, 'p') + "\xE2\x82\xAC" + std::string(9, '\\')},
            {"logs", OJson::array({std::string(4096, 'l'), "\x7f" + std::string(15, '\t')})}},
  };
  for (const OJson& document : documents) {
    const std::string written = base::dump_json(document);
    const std::string parsed_form = localize_json_text(written);
    EXPECT_EQ(local_json_text(document), parsed_form) << written;
    EXPECT_EQ(local_json_text(nlohmann::json(document)), parsed_form) << written;

    HttpResponse answer = json_document_answer(200, document);
    EXPECT_EQ(answer.body, written);
    ASSERT_NE(answer.json_source, nullptr);
    EXPECT_EQ(answer.json_source->local_time_text(), parsed_form) << written;
  }
}

// The one-pass rewrite of a shaped text must find every string's true end (escaped marks,
// backslashes before a closing mark), leave names alone, and give the bytes of the parse.
TEST_F(LocalTimeTest, ShapedTextsAreRewrittenInOnePassAsTheParseWould) {
  base::Runtime runtime(base::RuntimeOptions{.worker_threads = 1});
  const nlohmann::json documents[] = {
      {{"a", "ends in a backslash \\"}, {"b", "2025-03-01T13:05:09Z"}},
      {{"a", "quoted \"2025-03-01T13:05:09Z\" inside"}, {"b", ":\"2025-03-01T13:05:09Z\":"}},
      {{"a", "\\\"2025-03-01T13:05:09Z"}, {"b", nlohmann::json::array({"2025-03-01T13:05:09Z"})}},
      {{"2025-03-01T13:05:09Z", "2025-03-01T13:05:09Z"}, {"t", {{"2025-03-01 13:05:09", 1.5}}}},
      nlohmann::json::array({"2025-03-01 13:05:09.25", "2025-03-01T13:05:09+00:00", "2025-13-01T13:05:09Z",
                             "2025-03-01T13:05:09.1234567891Z", "2025-03-01T13:05:09", "2025-", "", 7, nullptr}),
      nlohmann::json("2025-03-01T13:05:09Z"),
      {{"big", std::string(100000, 'o') + "\"\\"}, {"z", "2025-03-01T13:05:09.5Z"}},
  };
  for (const nlohmann::json& document : documents) {
    HttpResponse answer = json_document_answer(200, document);
    ASSERT_NE(answer.json_source, nullptr);
    EXPECT_TRUE(answer.json_source->text_in_local_shape()) << answer.body.substr(0, 200);
    const std::string parsed_form = localize_json_text(answer.body);
    EXPECT_EQ(localize_shaped_json_text(answer.body), parsed_form) << answer.body.substr(0, 200);
    Handler handler = [&](HttpRequest&) { return ready(answer); };
    HttpRequest request = HttpRequest::make("GET", "/x");
    EXPECT_EQ(runtime.block_on(local_time_layer(request, handler)).body, parsed_form);
  }
  // Only texts in that shape take the rewrite: members out of name order or bytes that are not
  // UTF-8 take the document's own writer or the parse, which the other tests check.
  EXPECT_TRUE(json_document_answer(200, nlohmann::ordered_json{{"a", 1}, {"b", {{"c", 2}, {"d", 3}}}})
                  .json_source->text_in_local_shape());
  EXPECT_FALSE(json_document_answer(200, nlohmann::ordered_json{{"a", 1}, {"b", {{"d", 3}, {"c", 2}}}})
                   .json_source->text_in_local_shape());
  EXPECT_FALSE(json_document_answer(200, nlohmann::json{{"a", "bad \xC3"}}).json_source->text_in_local_shape());
}

TEST_F(LocalTimeTest, TextThatIsNotUtf8LeavesTheAnswerToTheParse) {
  base::Runtime runtime(base::RuntimeOptions{.worker_threads = 1});
  const nlohmann::ordered_json in_value{{"t", "2025-03-01T13:05:09Z"}, {"v", "bad \xC3 byte \xED\xA0\x80"}};
  const nlohmann::ordered_json in_name{{"bad \xFF", "2025-03-01T13:05:09Z"}};
  for (const auto& document : {in_value, in_name}) {
    EXPECT_EQ(local_json_text(document), std::nullopt);
    HttpResponse answer = json_document_answer(200, document);
    EXPECT_EQ(answer.body, base::dump_json(document));
    // The written text replaced the bytes; the layer's parse of that text converts the rest.
    const std::string expected = localize_json_text(answer.body);
    EXPECT_NE(expected.find("+01:00"), std::string::npos) << expected;
    Handler handler = [&](HttpRequest&) { return ready(answer); };
    HttpRequest request = HttpRequest::make("GET", "/x");
    EXPECT_EQ(runtime.block_on(local_time_layer(request, handler)).body, expected);
  }
}

TEST_F(LocalTimeTest, LayerWritesFromTheDocumentOnlyForJsonAnswersInLocalTime) {
  base::Runtime runtime(base::RuntimeOptions{.worker_threads = 1});
  const nlohmann::ordered_json document{{"n", "x"}, {"at", "2025-03-01T13:05:09Z"}};
  auto run = [&](const std::string& target, const std::string& content_type) {
    Handler handler = [&](HttpRequest&) {
      HttpResponse answer = json_document_answer(200, document);
      answer.headers.set("content-type", content_type);
      return ready(std::move(answer));
    };
    HttpRequest request = HttpRequest::make("GET", target);
    return runtime.block_on(local_time_layer(request, handler));
  };
  const HttpResponse local = run("/x", "application/json");
  EXPECT_EQ(local.body, R"({"at":"2025-03-01T14:05:09+01:00","n":"x"})");
  EXPECT_EQ(local.json_source, nullptr);  // nothing outside the layer holds the document
  EXPECT_EQ(run("/x?timezone=utc", "application/json").body, R"({"n":"x","at":"2025-03-01T13:05:09Z"})");
  EXPECT_EQ(run("/x", "text/plain").body, R"({"n":"x","at":"2025-03-01T13:05:09Z"})");
}

}  // namespace
}  // namespace glimmerbox::engine::server
