#include "glimmerbox/engine/server/power.h"

#include <array>

#include "glimmerbox/base/json.h"
#include "glimmerbox/engine/api/json_body.h"
#include "glimmerbox/engine/server/local_time.h"

namespace glimmerbox::engine::server {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::array<std::string_view, 3> kModeNames{"auto", "performance", "battery_saver"};

std::optional<PowerMode> mode_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kModeNames.size(); ++i) {
    if (kModeNames[i] == name) return static_cast<PowerMode>(i);
  }
  return std::nullopt;
}

}  // namespace

std::string_view thermal_state_name(ThermalState state) {
  switch (state) {
    case ThermalState::kNominal: return "nominal";
    case ThermalState::kFair: return "fair";
    case ThermalState::kSerious: return "serious";
    case ThermalState::kCritical: return "critical";
  }
  return "nominal";
}

std::string_view power_mode_name(PowerMode mode) { return kModeNames[static_cast<std::size_t>(mode)]; }

std::string_view power_tier_name(PowerTier tier) {
  switch (tier) {
    case PowerTier::kPerformance: return "performance";
    case PowerTier::kBalanced: return "balanced";
    case PowerTier::kSaver: return "saver";
  }
  return "balanced";
}

base::Result<PowerMode> read_power_mode(const Json& json, api::BodyReader& reader) {
  if (json.is_string()) {
    const std::string& name = json.get_ref<const std::string&>();
    if (auto mode = mode_from_name(name)) return *mode;
    return base::fail(reader.custom(json, base::json_unknown_variant(name, kModeNames)));
  }
  if (json.is_object() && json.size() == 1) {
    const auto member = json.begin();
    const std::string& name = member.key();
    const Json& inner = member.value();
    auto mode = mode_from_name(name);
    if (!mode) return base::fail(reader.custom(json, base::json_unknown_variant(name, kModeNames)));
    if (!inner.is_null()) return base::fail(reader.custom(inner, base::json_invalid_type(inner, "unit variant")));
    return *mode;
  }
  // A reader expecting a name or a one-member object stops at the first character of anything
  // else: a syntax error, without the field path.
  reader.set_syntax_fault(true);
  base::Error error = reader.custom(json, "expected value");
  if (const auto at = error.message.find("expected value"); at != std::string::npos) error.message.erase(0, at);
  return base::fail(std::move(error));
}

std::expected<SetPowerModeRequest, HttpResponse> decode_set_power_mode(const HttpRequest& request) {
  auto decoded = api::decode_json_body<SetPowerModeRequest>(request.headers.get("content-type"), request.body);
  if (!decoded) return std::unexpected(HttpResponse::text(decoded.error().status, std::move(decoded.error().body)));
  return *decoded;
}

Json power_status_json(const PowerState& state, PowerTier tier, PowerMode mode) {
  Json s = Json::object();
  s["battery_pct"] = state.battery_pct ? Json(*state.battery_pct) : Json(nullptr);
  s["on_ac"] = state.on_ac;
  s["thermal_state"] = thermal_state_name(state.thermal_state);
  s["os_low_power"] = state.os_low_power;
  Json j = Json::object();
  j["state"] = std::move(s);
  j["active_profile"] = power_tier_name(tier);
  j["user_pref"] = power_mode_name(mode);
  return j;
}

base::Task<HttpResponse> get_power_status_handler(std::shared_ptr<PowerControl> power, HttpRequest&) {
  const PowerState state = co_await power->current_state();
  const PowerTier tier = power->active_profile();
  const PowerMode mode = co_await power->user_mode();
  co_return json_document_answer(200, power_status_json(state, tier, mode));
}

base::Task<HttpResponse> set_power_mode_handler(std::shared_ptr<PowerControl> power, HttpRequest& request) {
  auto decoded = decode_set_power_mode(request);
  if (!decoded) co_return std::move(decoded.error());
  co_await power->set_user_mode(decoded->mode);
  const PowerState state = co_await power->current_state();
  const PowerTier tier = power->active_profile();
  co_return json_document_answer(200, power_status_json(state, tier, decoded->mode));
}

}  // namespace glimmerbox::engine::server
