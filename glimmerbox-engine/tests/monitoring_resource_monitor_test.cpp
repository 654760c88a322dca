#include "glimmerbox/engine/monitoring/resource_monitor.h"

#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <fstream>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/test/loopback_http_server.h"
#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::engine::monitoring {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// /proc/<pid>/stat with the fields the monitor reads; the command name has blanks and a ')'.
std::string stat_line(int pid, int parent, std::uint64_t utime, std::uint64_t vsize, std::uint64_t rss_pages) {
  return fmt::format("{} (gb worker) x) S {} 1 1 0 -1 4194304 10 0 0 0 {} 0 0 0 20 0 4 0 100 {} {} "
                     "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n",
                     pid, parent, utime, vsize, rss_pages);
}

constexpr std::uint64_t kGib = 1073741824;
constexpr std::uint64_t kPage = 4096;

// A machine of 16 GiB with two logical processors, the engine (pid 100), its child (200), the
// child's child (300, not counted) and an unrelated process (400), one named and one unknown
// display controller and a network card.
class FixtureRoot {
 public:
  FixtureRoot() {
    const fs::path r = dir_.path();
    write_file(r / "proc/cpuinfo",
               "processor\t: 0\nmodel name\t:   Fake CPU @ 3.0GHz  \n\nprocessor\t: 1\nmodel name\t: Fake CPU @ 3.0GHz\n");
    write_file(r / "proc/meminfo", "MemTotal:       16777216 kB\nMemFree:         1000 kB\n");
    set_process(100, 1, 100, 4 * kGib, kGib / kPage);
    set_process(200, 100, 50, 8 * kGib, kGib / 2 / kPage);
    set_process(300, 200, 500, 32 * kGib, 4 * kGib / kPage);
    set_process(400, 1, 900, 64 * kGib, 8 * kGib / kPage);
    write_file(r / "proc/self/stat", "not a pid folder");
    write_file(r / "proc/sys/kernel/osrelease", "6.1.0-test\n");
    write_file(r / "etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
    write_pci("0000:00:02.0", "0x030000", "0x10de", "0x2204");
    write_pci("0000:00:03.0", "0x020000", "0x8086", "0x100e");
    write_pci("0000:01:00.0", "0x030200", "0x1af4", "0x1050");
    write_file(r / "usr/share/misc/pci.ids",
               "# comment\n10de  NVIDIA Corporation\n\t1234  Other\n\t2204  GA102 [GeForce RTX 3090]\n"
               "\t\t1043 87b3  sub-device\n8086  Intel Corporation\n");
  }

  void set_process(int pid, int parent, std::uint64_t utime, std::uint64_t vsize, std::uint64_t rss_pages) {
    write_file(dir_.path() / "proc" / std::to_string(pid) / "stat", stat_line(pid, parent, utime, vsize, rss_pages));
  }
  void write_pci(const std::string& address, const char* cls, const char* vendor, const char* device) {
    const fs::path d = dir_.path() / "sys/bus/pci/devices" / address;
    write_file(d / "class", std::string(cls) + "\n");
    write_file(d / "vendor", std::string(vendor) + "\n");
    write_file(d / "device", std::string(device) + "\n");
  }

  SystemInfoOptions options(std::function<base::Clock::time_point()> clock = {}) const {
    return SystemInfoOptions{.root = dir_.path(), .self_pid = 100, .clock_ticks_per_second = 100,
                             .page_size = kPage, .clock = std::move(clock)};
  }
  const fs::path& path() const { return dir_.path(); }

 private:
  test::TempDir dir_{"gb-resource-root"};
};

TEST(SystemInfoTest, ReadsProcessorsMemoryOsAndTheEngineWithItsDirectChildren) {
  FixtureRoot root;
  base::Clock::time_point now{};
  SystemInfo info(root.options([&] { return now; }));
  info.refresh();
  EXPECT_EQ(info.cpu_brands().size(), 2u);
  EXPECT_EQ(info.total_memory_bytes(), 16 * kGib);
  ASSERT_EQ(info.processes().size(), 2u) << "only the engine and its direct children are kept";
  EXPECT_TRUE(info.processes().contains(100));
  EXPECT_EQ(info.processes().at(200).parent, 100);
  EXPECT_EQ(info.processes().at(100).resident_bytes, kGib);
  EXPECT_EQ(info.processes().at(100).virtual_bytes, 4 * kGib);
  EXPECT_EQ(info.processes().at(100).cpu_percent, 0.0F) << "no earlier reading to measure against";

  // 500 ticks of 1/100 s in 10 s: half of one processor.
  root.set_process(100, 1, 600, 4 * kGib, kGib / kPage);
  now += 10s;
  info.refresh_processes();
  EXPECT_FLOAT_EQ(info.processes().at(100).cpu_percent, 50.0F);
  EXPECT_FLOAT_EQ(info.processes().at(200).cpu_percent, 0.0F);

  const OsDescription os = info.os_description();
  EXPECT_EQ(os.name, "Debian GNU/Linux");
  EXPECT_EQ(os.version, "12");
  EXPECT_EQ(os.kernel_version, "6.1.0-test");
  EXPECT_EQ(info.gpu_names(),
            (std::vector<std::string>{"NVIDIA Corporation GA102 [GeForce RTX 3090]", "PCI device 1af4:1050"}));
}

TEST(SystemInfoTest, ChildrenListedByTheKernelSpareTheScanOfTheWholeTable) {
  FixtureRoot root;
  write_file(root.path() / "proc/100/task/100/children", "");
  write_file(root.path() / "proc/100/task/101/children", "200 ");
  // Not listed, so not looked at: proof that the table was not scanned.
  root.set_process(500, 100, 1, kGib, 1);
  SystemInfo info(root.options());
  info.refresh_processes();
  ASSERT_EQ(info.processes().size(), 2u);
  EXPECT_TRUE(info.processes().contains(100));
  EXPECT_TRUE(info.processes().contains(200));
}

TEST(SystemInfoTest, MissingFilesGiveEmptyAnswers) {
  test::TempDir empty("gb-resource-empty");
  SystemInfo info(SystemInfoOptions{.root = empty.path(), .self_pid = 100});
  info.refresh();
  EXPECT_TRUE(info.cpu_brands().empty());
  EXPECT_EQ(info.total_memory_bytes(), 0u);
  EXPECT_TRUE(info.processes().empty());
  EXPECT_TRUE(info.gpu_names().empty());
  EXPECT_EQ(info.os_description().kernel_version, "");
}

TEST(ResourceMonitorTest, SampleAddsDirectChildrenOnlyAndKeepsTheLargestVirtualSize) {
  FixtureRoot root;
  auto monitor = ResourceMonitor::create(ResourceMonitorOptions{.system = root.options()});
  EXPECT_EQ(monitor->hardware().cpu_brand, "Fake CPU @ 3.0GHz");
  EXPECT_EQ(monitor->hardware().cpu_arch, "x86_64");
  EXPECT_EQ(monitor->hardware().gpu_names.size(), 2u);

  SystemInfo info(root.options());
  info.refresh();
  const ResourceMetrics m = monitor->collect_metrics(info);
  EXPECT_DOUBLE_EQ(m.total_memory_gb, 1.5);
  EXPECT_DOUBLE_EQ(m.system_total_memory_gb, 16.0);
  EXPECT_DOUBLE_EQ(m.memory_usage_percent, 9.375);
  EXPECT_DOUBLE_EQ(m.total_virtual_memory_gb, 8.0) << "the child's 8 GiB, not the grandchild's 32";
  EXPECT_EQ(ResourceMonitor::summary(ResourceMetrics{1.5, 16.0, 9.375, 8.0, 12.6F, 75s}),
            "Runtime: 75s, Memory: 9% (1.50 GB / 16.00 GB), Virtual: 8.00 GB, CPU: 13%");
}

TEST(ResourceMonitorTest, EngineMissingOrNoMemoryTotalGivesZerosAndNulls) {
  FixtureRoot root;
  auto options = root.options();
  options.self_pid = 999;
  auto monitor = ResourceMonitor::create(ResourceMonitorOptions{.system = options});
  SystemInfo info(options);
  info.refresh();
  const ResourceMetrics m = monitor->collect_metrics(info);
  EXPECT_EQ(m.total_memory_gb, 0);
  EXPECT_EQ(m.system_total_memory_gb, 0);
  EXPECT_EQ(m.total_cpu_percent, 0);

  // A machine that reports no memory total: the percentage is written as null.
  const Json sample = monitor->sample_json(ResourceMetrics{1.0, 0.0, 1.0 / 0.0 * 100, 2.0, 3.0F, 31s},
                                           base::Timestamp{});
  EXPECT_TRUE(sample["memory_usage_percent"].is_null());
  EXPECT_EQ(sample["runtime_seconds"], 31);
}

TEST(ResourceMonitorTest, GpuNamesAreCappedInNumberAndCutOnCharacterBoundaries) {
  std::vector<std::string> names(10, "gpu");
  names[0] = std::string(199, 'a') + "\xc3\xa9" + "tail";  // é straddles byte 200
  const auto limited = limit_gpu_names(names);
  ASSERT_EQ(limited.size(), 8u);
  EXPECT_EQ(limited[0], std::string(199, 'a'));
  EXPECT_EQ(limit_gpu_names({std::string(200, 'b')})[0].size(), 200u);
}

TEST(ResourceMonitorTest, LocalTimestampsCarryTheLocalOffset) {
  const char* saved = std::getenv("TZ");
  const std::string restore = saved ? saved : "";
  const auto at = *base::parse_rfc3339("2025-03-01T13:05:09.5Z");
  struct Case {
    const char* tz;
    const char* expected;
  };
  for (const Case& c : {Case{"UTC0", "2025-03-01T13:05:09.500+00:00"}, Case{"XXX-1", "2025-03-01T14:05:09.500+01:00"},
                        Case{"XXX+5:30", "2025-03-01T07:35:09.500-05:30"}}) {
    ::setenv("TZ", c.tz, 1);
    ::tzset();
    EXPECT_EQ(format_local_rfc3339(at), c.expected) << c.tz;
  }
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  EXPECT_EQ(format_local_rfc3339(*base::parse_rfc3339("2025-03-01T13:05:09Z")), "2025-03-01T13:05:09+00:00");
  if (saved) {
    ::setenv("TZ", restore.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(ResourceMonitorTest, SampleFileIsAnArrayRewrittenWholeAndAbandonedWhileNotAnArray) {
  FixtureRoot root;
  test::TempDir out("gb-resource-out");
  const fs::path file = out.path() / "resource_usage_test.json";
  write_file(file, "stale content");
  auto monitor = ResourceMonitor::create(ResourceMonitorOptions{.json_file = file, .system = root.options()});
  EXPECT_EQ(read_file(file), "[]") << "construction starts the file afresh";

  const ResourceMetrics m{1.5, 16.0, 9.375, 8.0, 2.5F, 30s};
  for (int i = 0; i < 3; ++i) monitor->write_json(m);
  const Json samples = Json::parse(read_file(file));
  ASSERT_TRUE(samples.is_array());
  ASSERT_EQ(samples.size(), 3u);
  std::vector<std::string> keys;
  for (auto& [key, value] : samples[0].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "runtime_seconds", "total_memory_gb", "system_total_memory_gb",
                                            "memory_usage_percent", "total_cpu_percent", "total_virtual_memory_gb"}));
  EXPECT_EQ(samples[0]["total_cpu_percent"], 2.5);
  EXPECT_EQ(read_file(file).find(' '), std::string::npos) << "compact JSON";

  write_file(file, "{\"edited\":true}");
  monitor->write_json(m);
  EXPECT_EQ(read_file(file), "{\"edited\":true}") << "a file that is not an array is left alone";
  write_file(file, "[]");
  monitor->write_json(m);
  EXPECT_EQ(Json::parse(read_file(file)).size(), 1u);

  fs::remove(file);
  monitor->write_json(m);
  EXPECT_FALSE(fs::exists(file)) << "appending never creates the file";
}

TEST(ResourceMonitorTest, SaveVariableNamesAStampedFileInTheWorkingFolder) {
  ::unsetenv("SAVE_RESOURCE_USAGE");
  EXPECT_FALSE(ResourceMonitor::create(false)->json_file().has_value());

  test::TempDir work("gb-resource-cwd");
  const fs::path previous = fs::current_path();
  fs::current_path(work.path());
  ::setenv("SAVE_RESOURCE_USAGE", "", 1);  // any value, even empty, turns the file on
  auto monitor = ResourceMonitor::create(false);
  ::unsetenv("SAVE_RESOURCE_USAGE");
  fs::current_path(previous);

  ASSERT_TRUE(monitor->json_file().has_value());
  EXPECT_TRUE(std::regex_match(monitor->json_file()->string(), std::regex(R"(resource_usage_\d{8}_\d{6}\.json)")))
      << monitor->json_file()->string();
  EXPECT_EQ(read_file(work.path() / *monitor->json_file()), "[]");
}

class ResourceMonitorTaskTest : public ::testing::Test {
 protected:
  ResourceMonitorOptions options(bool telemetry, std::optional<fs::path> file) {
    return ResourceMonitorOptions{.telemetry = telemetry,
                                  .json_file = std::move(file),
                                  .system = root_.options(),
                                  .sample_period = 20ms,
                                  .analytics_period = 50ms,
                                  .endpoint = AnalyticsEndpoint{server_.url(""), "phc_monitor"}};
  }
  static bool wait_until(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!condition() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return condition();
  }

  FixtureRoot root_;
  test::LoopbackHttpServer server_{[](const test::ReceivedRequest&,
                                                test::LoopbackHttpServer::Connection& c) {
    c.respond(200, "{}");
  }};
  base::Runtime runtime_{base::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
};

TEST_F(ResourceMonitorTaskTest, SendsResourceUsageAfterTheAnalyticsPeriodWithTheMachineDescription) {
  auto monitor = ResourceMonitor::create(options(true, std::nullopt));
  const auto started = std::chrono::steady_clock::now();
  runtime_.block_on([](std::shared_ptr<ResourceMonitor> m) -> base::Task<void> {
    m->start();
    co_return;
  }(monitor));
  ASSERT_TRUE(wait_until([&] { return !server_.requests().empty(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms) << "nothing is sent during the first period";
  EXPECT_FALSE(monitor->last_summary().empty());

  const auto request = server_.requests().front();
  EXPECT_EQ(request.target, "/capture/");
  const Json body = Json::parse(request.body);
  EXPECT_EQ(body["api_key"], "phc_monitor");
  EXPECT_EQ(body["event"], "resource_usage");
  const Json& p = body["properties"];
  std::vector<std::string> keys;
  for (auto& [key, value] : p.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"distinct_id", "$lib", "total_memory_gb", "system_total_memory_gb",
                                            "memory_usage_percent", "total_cpu_percent", "runtime_seconds", "os_name",
                                            "os_version", "kernel_version", "cpu_count", "cpu_brand", "cpu_arch",
                                            "gpu_count", "gpu_names", "release"}));
  EXPECT_EQ(p["distinct_id"], monitor->distinct_id());
  EXPECT_EQ(p["total_memory_gb"], 1.5);
  EXPECT_EQ(p["os_name"], "Debian GNU/Linux");
  EXPECT_EQ(p["kernel_version"], "6.1.0-test");
  EXPECT_EQ(p["cpu_count"], 2);
  EXPECT_EQ(p["gpu_count"], 2);
  EXPECT_EQ(p["release"], "0.3.185");
  runtime_.shutdown(1s);
}

TEST_F(ResourceMonitorTaskTest, TelemetryOffStillSamplesAndWritesTheFileButSendsNothing) {
  test::TempDir out("gb-resource-task");
  const fs::path file = out.path() / "samples.json";
  auto monitor = ResourceMonitor::create(options(false, file));
  runtime_.block_on([](std::shared_ptr<ResourceMonitor> m) -> base::Task<void> {
    m->start();
    co_return;
  }(monitor));
  ASSERT_TRUE(wait_until([&] {
    const Json samples = Json::parse(read_file(file), nullptr, false);
    return samples.is_array() && samples.size() >= 4;
  }));
  runtime_.shutdown(1s);
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace glimmerbox::engine::monitoring
