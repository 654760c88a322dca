// The resource monitor's own cost on this machine's real /proc and /sys: processor time of one
// sample (refresh of the snapshot, the sample, its summary line), of building one analytics
// event (the processor-only snapshot, the OS description and the properties; the network is not
// part of it), and of one minute of monitoring at the default periods (two samples of 30 s and
// one event of 60 s). Runs with the engine's sample file off, as by default.
//
// Baseline: reading only this process's own /proc/self/stat and /proc/meminfo, the least any
// sampler of the same figures must do; the difference is the cost of finding the children in
// the process table.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "glimmerbox/base/json.h"
#include "glimmerbox/engine/monitoring/resource_monitor.h"

namespace {

using glimmerbox::engine::monitoring::ResourceMetrics;
using glimmerbox::engine::monitoring::ResourceMonitor;
using glimmerbox::engine::monitoring::SystemInfo;

std::shared_ptr<ResourceMonitor> monitor() {
  static auto instance = ResourceMonitor::create(false);
  return instance;
}

ResourceMetrics sample(SystemInfo& system) {
  system.refresh();
  ResourceMetrics metrics = monitor()->collect_metrics(system);
  benchmark::DoNotOptimize(ResourceMonitor::summary(metrics));
  return metrics;
}

void build_event(const ResourceMetrics& metrics) {
  SystemInfo processors;
  processors.refresh_processors();
  benchmark::DoNotOptimize(
      monitor()->event_properties(metrics, processors.os_description(), processors.cpu_brands().size()));
}

void BM_ResourceSample(benchmark::State& state) {
  SystemInfo system;
  system.refresh();
  for (auto _ : state) benchmark::DoNotOptimize(sample(system));
}
BENCHMARK(BM_ResourceSample)->Unit(benchmark::kMicrosecond);

void BM_ResourceEventBuild(benchmark::State& state) {
  SystemInfo system;
  const ResourceMetrics metrics = sample(system);
  for (auto _ : state) build_event(metrics);
}
BENCHMARK(BM_ResourceEventBuild)->Unit(benchmark::kMicrosecond);

// Two samples and one event: the work of one minute at the default 30 s / 60 s periods.
void BM_ResourceMonitorOneMinute(benchmark::State& state) {
  SystemInfo system;
  system.refresh();
  for (auto _ : state) {
    sample(system);
    build_event(sample(system));
  }
}
BENCHMARK(BM_ResourceMonitorOneMinute)->Unit(benchmark::kMicrosecond);

std::size_t read_file(const char* path) {
  char buffer[4096];
  std::size_t total = 0;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) total += static_cast<std::size_t>(n);
  ::close(fd);
  return total;
}

void BM_BaselineOwnStatOnly(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(read_file("/proc/self/stat"));
    benchmark::DoNotOptimize(read_file("/proc/meminfo"));
  }
}
BENCHMARK(BM_BaselineOwnStatOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
