#pragma once
// The power endpoints: GET /power reports the machine's power state, the capture tier in force
// and the user's preference; POST /power stores a new preference and answers with the tier
// recomputed at once.
//
// The power manager belongs to the screen side; the server reaches it through PowerControl, so
// the routes exist only when the engine host supplies one (an adapter over the real manager,
// or a fake in tests).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "glimmerbox/base/task.h"
#include "glimmerbox/engine/api/body_fields.h"
#include "glimmerbox/engine/server/http_message.h"

namespace glimmerbox::engine::server {

enum class ThermalState { kNominal, kFair, kSerious, kCritical };
enum class PowerMode { kAuto, kPerformance, kBatterySaver };
enum class PowerTier { kPerformance, kBalanced, kSaver };

// Wire names: "nominal", ...; "auto", "performance", "battery_saver"; "performance",
// "balanced", "saver".
std::string_view thermal_state_name(ThermalState state);
std::string_view power_mode_name(PowerMode mode);
std::string_view power_tier_name(PowerTier tier);

struct PowerState {
  std::optional<std::uint8_t> battery_pct;  // 0-100; none when the machine reports no level
  bool on_ac = false;
  ThermalState thermal_state = ThermalState::kNominal;
  bool os_low_power = false;  // the system's battery saver is on
};

// Reads a PowerMode body value: one of the three names exactly, or an object with exactly one
// member named by one of them whose value is null. Another JSON kind is a syntax fault.
base::Result<PowerMode> read_power_mode(const nlohmann::ordered_json& json, api::BodyReader& reader);

// The body of POST /power.
struct SetPowerModeRequest {
  PowerMode mode = PowerMode::kAuto;

  static constexpr std::string_view body_name = "SetPowerModeRequest";
  static constexpr auto body_fields =
      std::make_tuple(api::body_field("mode", &SetPowerModeRequest::mode, &read_power_mode));
};

// Decodes the body of POST /power by the common JSON body rules: 415 without a JSON content
// type, 400 for text that is not JSON (or a mode of the wrong JSON kind), 422 for a missing,
// repeated or unknown mode. The refusal is the complete plain-text answer.
std::expected<SetPowerModeRequest, HttpResponse> decode_set_power_mode(const HttpRequest& request);

// The body of both answers, members in the handler's order: state {battery_pct, on_ac,
// thermal_state, os_low_power}, active_profile, user_pref.
nlohmann::ordered_json power_status_json(const PowerState& state, PowerTier tier, PowerMode mode);

// What the endpoints need of the power manager. Thread-safe; none of the calls fails.
class PowerControl {
 public:
  virtual ~PowerControl() = default;
  virtual base::Task<PowerState> current_state() = 0;
  virtual PowerTier active_profile() = 0;
  virtual base::Task<PowerMode> user_mode() = 0;
  // Stores the preference, recomputes the tier from the current state and publishes it.
  virtual base::Task<void> set_user_mode(PowerMode mode) = 0;
};

// GET /power: three separate reads, not one snapshot.
base::Task<HttpResponse> get_power_status_handler(std::shared_ptr<PowerControl> power, HttpRequest& request);
// POST /power: decode, store, then answer with the state and tier now in force.
base::Task<HttpResponse> set_power_mode_handler(std::shared_ptr<PowerControl> power, HttpRequest& request);

}  // namespace glimmerbox::engine::server

// Compiled once, in src/api/record_json.cpp.
extern template struct glimmerbox::engine::api::BodyRecordReader<glimmerbox::engine::server::SetPowerModeRequest>;
