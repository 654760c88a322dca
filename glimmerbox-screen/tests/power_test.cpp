#include "glimmerbox/screen/power.h"

#include <gtest/gtest.h>

#include <fstream>

#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/screen/fake_platform.h"

namespace glimmerbox::screen {
namespace {

PowerState state(bool on_ac, std::optional<std::uint8_t> battery, bool low_power = false,
                 ThermalState thermal = ThermalState::kNominal) {
  return PowerState{battery, on_ac, low_power, thermal};
}

TEST(PowerProfiles, SelectionTable) {
  struct Case {
    PowerState state;
    PowerMode mode;
    std::string_view expected;
  };
  const Case cases[] = {
      {state(true, 10), PowerMode::kAuto, "Performance"},
      {state(false, 40), PowerMode::kAuto, "Saver"},
      {state(false, 41), PowerMode::kAuto, "Balanced"},
      {state(false, std::nullopt), PowerMode::kAuto, "Balanced"},
      {state(true, 100, true), PowerMode::kAuto, "Saver"},
      {state(true, 100, false, ThermalState::kSerious), PowerMode::kAuto, "Saver"},
      {state(true, 100, false, ThermalState::kFair), PowerMode::kAuto, "Performance"},
      {state(true, 100), PowerMode::kBatterySaver, "Saver"},
      {state(false, 5), PowerMode::kPerformance, "Performance"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(select_power_profile(c.state, c.mode).display_name, c.expected)
        << power_mode_name(c.mode) << " on_ac=" << c.state.on_ac;
  }
  const auto saver = PowerProfile::saver();
  EXPECT_EQ(saver.min_capture_interval_ms, 1000u);
  EXPECT_EQ(saver.visual_change_threshold, 0.15);
  EXPECT_EQ(PowerProfile::balanced().label, "low");
  EXPECT_FALSE(PowerProfile::performance().label);
  EXPECT_EQ(power_mode_from_setting(std::nullopt), PowerMode::kPerformance);
  EXPECT_EQ(power_mode_from_setting("turbo"), PowerMode::kPerformance);
  EXPECT_EQ(power_mode_from_setting("battery_saver"), PowerMode::kBatterySaver);
}

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text << "\n";
}

TEST(SysfsPowerReader, ReadsSuppliesThermalZonesAndPlatformProfile) {
  test::TempDir root("gb-sys");
  auto reader = make_sysfs_power_reader(root.path());
  // Nothing there (a desktop or a virtual machine): the initial state.
  EXPECT_EQ(reader->read(), PowerState{});

  write_file(root.path() / "class/power_supply/AC/type", "Mains");
  write_file(root.path() / "class/power_supply/AC/online", "0");
  write_file(root.path() / "class/power_supply/BAT0/type", "Battery");
  write_file(root.path() / "class/power_supply/BAT0/capacity", "37");
  write_file(root.path() / "class/power_supply/BAT0/status", "Discharging");
  write_file(root.path() / "class/thermal/thermal_zone0/temp", "91000");
  write_file(root.path() / "class/thermal/thermal_zone0/trip_point_0_type", "passive");
  write_file(root.path() / "class/thermal/thermal_zone0/trip_point_0_temp", "85000");
  write_file(root.path() / "class/thermal/thermal_zone0/trip_point_1_type", "critical");
  write_file(root.path() / "class/thermal/thermal_zone0/trip_point_1_temp", "105000");
  auto s = reader->read();
  EXPECT_FALSE(s.on_ac);
  EXPECT_EQ(s.battery_pct, 37);
  EXPECT_EQ(s.thermal_state, ThermalState::kFair);
  EXPECT_FALSE(s.os_low_power);

  write_file(root.path() / "class/power_supply/AC/online", "1");
  write_file(root.path() / "class/power_supply/BAT0/capacity", "255");  // nonsense: unknown
  write_file(root.path() / "firmware/acpi/platform_profile", "low-power");
  s = reader->read();
  EXPECT_TRUE(s.on_ac);
  EXPECT_FALSE(s.battery_pct);
  EXPECT_TRUE(s.os_low_power);
}

TEST(PowerManager, PublishesProfilesAndSetsTheSpeechRatio) {
  auto reader = std::make_shared<testing::FakePowerStateReader>();
  reader->set(state(true, std::nullopt));
  auto manager = std::make_shared<PowerManager>(reader, PowerMode::kAuto);
  auto receiver = manager->subscribe();
  EXPECT_EQ(receiver.borrow().tier, 0);

  base::Runtime runtime;
  auto task = runtime.spawn(run_power_manager(manager, std::chrono::milliseconds(20)), "power");
  reader->set(state(false, 20));
  ASSERT_TRUE(receiver.changed_blocking(base::deadline_after(std::chrono::seconds(5))));
  const auto until = base::deadline_after(std::chrono::seconds(5));
  while (receiver.borrow().tier != 2 && base::Clock::now() < until) receiver.changed_blocking(until);
  EXPECT_EQ(receiver.borrow().display_name, "Saver");
  EXPECT_FLOAT_EQ(min_speech_ratio().load(), 0.1f);
  EXPECT_EQ(manager->current_state().battery_pct, 20);
  task.cancel();
  EXPECT_TRUE(task.join_blocking(base::deadline_after(std::chrono::seconds(5))));

  // A mode change publishes at once.
  manager->set_mode(PowerMode::kPerformance);
  EXPECT_EQ(manager->current_profile().display_name, "Performance");
  EXPECT_FLOAT_EQ(min_speech_ratio().load(), 0.02f);
}

}  // namespace
}  // namespace glimmerbox::screen
