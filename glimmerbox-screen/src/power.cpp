#include "glimmerbox/screen/power.h"

#include <fmt/format.h>

#include <fstream>
#include <mutex>
#include <system_error>

#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"

namespace glimmerbox::screen {
namespace {

constexpr std::string_view kPowerLog = "glimmerbox_screen::power";

std::string battery_text(const PowerState& state) {
  return state.battery_pct ? fmt::format("Some({})", *state.battery_pct) : std::string("None");
}

}  // namespace

std::string_view power_mode_name(PowerMode mode) {
  switch (mode) {
    case PowerMode::kAuto: return "auto";
    case PowerMode::kPerformance: return "performance";
    case PowerMode::kBatterySaver: return "battery_saver";
  }
  return "performance";
}

std::optional<PowerMode> parse_power_mode(std::string_view name) {
  if (name == "auto") return PowerMode::kAuto;
  if (name == "performance") return PowerMode::kPerformance;
  if (name == "battery_saver") return PowerMode::kBatterySaver;
  return std::nullopt;
}

PowerMode power_mode_from_setting(const std::optional<std::string>& name) {
  if (!name) return PowerMode::kPerformance;
  return parse_power_mode(*name).value_or(PowerMode::kPerformance);
}

std::string_view thermal_state_name(ThermalState state) {
  switch (state) {
    case ThermalState::kNominal: return "Nominal";
    case ThermalState::kFair: return "Fair";
    case ThermalState::kSerious: return "Serious";
    case ThermalState::kCritical: return "Critical";
  }
  return "Nominal";
}

PowerProfile PowerProfile::performance() { return PowerProfile{}; }

PowerProfile PowerProfile::balanced() {
  return PowerProfile{1, "Balanced", 500, 60000, 10000, 0.1, 2.0, 0.05f, 60, "low"};
}

PowerProfile PowerProfile::saver() { return PowerProfile{2, "Saver", 1000, 120000, 30000, 0.15, 4.0, 0.1f, 40, "low"}; }

PowerProfile select_power_profile(const PowerState& state, PowerMode mode) {
  switch (mode) {
    case PowerMode::kPerformance: return PowerProfile::performance();
    case PowerMode::kBatterySaver: return PowerProfile::saver();
    case PowerMode::kAuto: break;
  }
  if (state.thermal_state == ThermalState::kSerious || state.thermal_state == ThermalState::kCritical ||
      state.os_low_power) {
    return PowerProfile::saver();
  }
  if (state.on_ac) return PowerProfile::performance();
  if (state.battery_pct && *state.battery_pct <= 40) return PowerProfile::saver();
  return PowerProfile::balanced();
}

std::atomic<float>& min_speech_ratio() {
  static std::atomic<float> ratio{0.02f};
  return ratio;
}

PowerManager::PowerManager(std::shared_ptr<PowerStateReader> reader, PowerMode mode)
    : reader_(std::move(reader)), mode_(mode) {}

PowerState PowerManager::current_state() const {
  std::shared_lock lock(state_mutex_);
  return state_;
}

PowerMode PowerManager::mode() const {
  std::shared_lock lock(mode_mutex_);
  return mode_;
}

void PowerManager::set_mode(PowerMode mode) {
  {
    std::unique_lock lock(mode_mutex_);
    mode_ = mode;
  }
  const PowerProfile profile = select_power_profile(current_state(), mode);
  min_speech_ratio().store(profile.min_speech_ratio, std::memory_order_relaxed);
  profile_.send(profile);
}

void PowerManager::poll(bool initial) {
  const PowerState state = reader_->read();
  base::logger(kPowerLog)->debug("power state: on_ac={}, battery={}, thermal={}, low_power={}", state.on_ac,
                            battery_text(state), thermal_state_name(state.thermal_state), state.os_low_power);
  {
    std::unique_lock lock(state_mutex_);
    state_ = state;
  }
  const PowerProfile profile = select_power_profile(state, mode());
  auto log = base::logger(kPowerLog);
  if (initial) {
    log->info("initial power profile: {} (on_ac={}, battery={})", profile.display_name, state.on_ac,
              battery_text(state));
  } else {
    const PowerProfile old = profile_.borrow();
    if (old.tier == profile.tier) {
      log->debug("power profile unchanged: {} (on_ac={}, battery={})", profile.display_name, state.on_ac,
                 battery_text(state));
    } else {
      log->info("power profile changed: {} -> {} (on_ac={}, battery={}, thermal={})", old.display_name,
                profile.display_name, state.on_ac, battery_text(state), thermal_state_name(state.thermal_state));
    }
  }
  min_speech_ratio().store(profile.min_speech_ratio, std::memory_order_relaxed);
  profile_.send(profile);
}

base::Task<void> run_power_manager(std::shared_ptr<PowerManager> manager, std::chrono::milliseconds interval) {
  base::logger(kPowerLog)->info("power manager started (poll interval: {}s)",
                           std::chrono::duration<double>(interval).count());
  manager->poll(true);
  for (;;) {
    co_await base::sleep_for(interval);
    manager->poll(false);
  }
}

}  // namespace glimmerbox::screen
