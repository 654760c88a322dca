// Parse and write rates of the API records, against plain nlohmann::json on the same text:
//   - the GET /search query string decoded into SearchQuery, against nlohmann parsing the same
//     parameters given as a JSON object (the cheapest generic reader of the same content);
//   - a search answer of 20 items written by the one-pass writer, against nlohmann dumping an
//     equal document built beforehand (dump only), and building plus dumping it;
//   - a JSON request body (a retranscription request) decoded with positions and exact errors,
//     against nlohmann::json::parse of the same text.
// Items per second are reported; read the ratios of each pair.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "glimmerbox/base/json.h"
#include "glimmerbox/engine/api/data_types.h"
#include "glimmerbox/engine/api/json_body.h"
#include "glimmerbox/engine/api/search_types.h"

namespace {

using namespace glimmerbox;
using namespace glimmerbox::engine::api;

constexpr std::string_view kQuery =
    "q=meeting+notes&limit=20&offset=40&content_type=ocr&start_time=2024-01-15T10%3A00%3A00Z&end_time=16h+ago"
    "&app_name=Firefox&include_frames=false&min_length=5&speaker_ids=1,2,3&focused=true&max_content_length=500";

constexpr std::string_view kQueryAsJson =
    R"({"q":"meeting notes","limit":"20","offset":"40","content_type":"ocr","start_time":"2024-01-15T10:00:00Z",)"
    R"("end_time":"16h ago","app_name":"Firefox","include_frames":"false","min_length":"5","speaker_ids":"1,2,3",)"
    R"("focused":"true","max_content_length":"500"})";

constexpr std::string_view kBody =
    R"({"audio_chunk_ids":[1,2,3,4,5,6,7,8],"start":"2024-01-15T10:00:00Z","end":"now","engine":"whisper",)"
    R"("vocabulary":[{"word":"glimmer","replacement":"Glimmer"},{"word":"box","replacement":null}],"prompt":"hi"})";

SearchResponse make_response() {
  SearchResponse r;
  for (int i = 0; i < 20; ++i) {
    OCRContent c;
    c.frame_id = 1000 + i;
    c.text = std::string(400, 'x') + " \"quoted\" text with a line\nbreak and ünïcode";
    c.timestamp = *base::parse_rfc3339("2024-05-01T10:00:00.123Z");
    c.file_path = "/home/user/.glimmerbox/data/monitor_1_2024-05-01_10-00-00.mp4";
    c.offset_index = i;
    c.app_name = "Firefox";
    c.window_name = "Meeting notes - Document";
    c.tags = {"work", "notes"};
    c.browser_url = "https://example.com/doc";
    c.focused = true;
    c.device_name = "monitor_1";
    r.data.push_back(std::move(c));
  }
  r.pagination = {20, 0, 1234};
  return r;
}

nlohmann::json make_document(const SearchResponse& r) {
  nlohmann::json data = nlohmann::json::array();
  for (const ContentItem& item : r.data) {
    const auto& c = std::get<OCRContent>(item);
    data.push_back({{"type", "OCR"},
                    {"content",
                     {{"frame_id", c.frame_id},
                      {"text", c.text},
                      {"timestamp", "2024-05-01T10:00:00.123Z"},
                      {"file_path", c.file_path},
                      {"offset_index", c.offset_index},
                      {"app_name", c.app_name},
                      {"window_name", c.window_name},
                      {"tags", c.tags},
                      {"frame", nullptr},
                      {"frame_name", nullptr},
                      {"browser_url", *c.browser_url},
                      {"focused", *c.focused},
                      {"device_name", c.device_name}}}});
  }
  return {{"data", data}, {"pagination", {{"limit", 20}, {"offset", 0}, {"total", 1234}}}};
}

void BM_SearchQuery_Decode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(decode_query<SearchQuery>(kQuery));
  state.SetItemsProcessed(state.iterations());
}

void BM_SearchQuery_NlohmannParseBaseline(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(kQueryAsJson));
  state.SetItemsProcessed(state.iterations());
}

void BM_SearchResponse_Write(benchmark::State& state) {
  const SearchResponse r = make_response();
  for (auto _ : state) benchmark::DoNotOptimize(write_search_response(r));
  state.SetItemsProcessed(state.iterations());
}

void BM_SearchResponse_NlohmannDumpBaseline(benchmark::State& state) {
  const nlohmann::json document = make_document(make_response());
  for (auto _ : state) benchmark::DoNotOptimize(document.dump());
  state.SetItemsProcessed(state.iterations());
}

void BM_SearchResponse_NlohmannBuildAndDumpBaseline(benchmark::State& state) {
  const SearchResponse r = make_response();
  for (auto _ : state) benchmark::DoNotOptimize(make_document(r).dump());
  state.SetItemsProcessed(state.iterations());
}

void BM_SearchResponse_NlohmannParseOfAnswer(benchmark::State& state) {
  const std::string text = *write_search_response(make_response());
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetItemsProcessed(state.iterations());
}

void BM_JsonBody_Decode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(decode_json_body<RetranscribeRequest>("application/json", kBody));
  state.SetItemsProcessed(state.iterations());
}

void BM_JsonBody_NlohmannParseBaseline(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(kBody));
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_SearchQuery_Decode);
BENCHMARK(BM_SearchQuery_NlohmannParseBaseline);
BENCHMARK(BM_SearchResponse_Write);
BENCHMARK(BM_SearchResponse_NlohmannDumpBaseline);
BENCHMARK(BM_SearchResponse_NlohmannBuildAndDumpBaseline);
BENCHMARK(BM_SearchResponse_NlohmannParseOfAnswer);
BENCHMARK(BM_JsonBody_Decode);
BENCHMARK(BM_JsonBody_NlohmannParseBaseline);

}  // namespace

BENCHMARK_MAIN();
