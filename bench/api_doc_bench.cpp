// The OpenAPI document of the engine: building it (every schema and operation builder, the
// route adds of every documented route-table row, the freeze) and writing it as compact JSON
// and as YAML, against the bare dump() of the same tree held as nlohmann ordered_json.
// Each case runs one build per repetition, 100 repetitions; read the medians. The byte sizes
// of both written forms are reported as counters. A third case writes one frozen tree again
// and again, to show how the time divides between building and writing. Run on one core
// (taskset -c 0) for the figure of record.

#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "glimmerbox/engine/server/api_doc.h"
#include "glimmerbox/engine/server/route_table.h"

namespace {

using namespace glimmerbox::engine::server;

// Every documented route of the table added, as the router builder adds them.
void add_documented_routes(ApiDocBuilder& doc) {
  for (const RouteSpec& spec : route_table()) {
    if (!spec.documented) continue;
    const std::string qualified = "glimmerbox_engine::routes::" + std::string(spec.handler);
    // Handlers whose area is not built yet have no operation; the router would not add them.
    if (!ApiOperationRegistry::find(qualified)) continue;
    if (!doc.add_route(spec.number, spec.method, spec.path, qualified)) std::abort();
  }
}

std::shared_ptr<const ApiDocument> build_document() {
  ApiDocBuilder doc;
  add_documented_routes(doc);
  auto frozen = doc.freeze();
  if (!frozen) std::abort();
  return *frozen;
}

void BM_BuildAndWriteDocument(benchmark::State& state) {
  register_api_documentation();
  std::shared_ptr<const ApiDocument> document;
  for (auto _ : state) {
    document = build_document();
    benchmark::DoNotOptimize(document);
  }
  state.counters["json_bytes"] = static_cast<double>(document->json.size());
  state.counters["yaml_bytes"] = static_cast<double>(document->yaml.size());
}
BENCHMARK(BM_BuildAndWriteDocument)->Iterations(1)->Repetitions(100)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

// The writing alone: the frozen tree of one build written as JSON and YAML again and again
// (where the time goes between building and writing).
void BM_WriteFrozenTree(benchmark::State& state) {
  register_api_documentation();
  ApiDocBuilder doc;
  add_documented_routes(doc);
  const ApiDocumentTree tree = doc.take_tree();
  for (auto _ : state) {
    auto written = write_api_document(tree);
    if (!written) std::abort();
    benchmark::DoNotOptimize(written);
  }
}
BENCHMARK(BM_WriteFrozenTree)->Iterations(1)->Repetitions(100)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

void BM_BaselineOrderedJsonDump(benchmark::State& state) {
  const nlohmann::ordered_json tree = nlohmann::ordered_json::parse(build_document()->json);
  std::string text;
  for (auto _ : state) {
    text = tree.dump();
    benchmark::DoNotOptimize(text);
  }
  state.counters["json_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_BaselineOrderedJsonDump)->Iterations(1)->Repetitions(100)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
