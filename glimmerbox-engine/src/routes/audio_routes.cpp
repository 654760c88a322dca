#include "glimmerbox/engine/routes/audio_routes.h"

#include "glimmerbox/audio/audio_manager.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/engine/api/data_types.h"
#include "glimmerbox/engine/api/documented_answers.h"
#include "glimmerbox/engine/api/response.h"
#include "glimmerbox/engine/audio/device_listing.h"
#include "glimmerbox/engine/server/api_router.h"
#include "routes/route_request.h"

namespace glimmerbox::engine::routes {
namespace {

using server::HttpResponse;
using server::ServerState;

constexpr std::string_view kDisabled = "audio capture is disabled";

// Asking for audio while the engine records none (started without audio, or the manager
// stopped) is a request the engine's state refuses (409), and a device that is not there is
// not found (404): neither is a fault of the engine.
unsigned control_status(const base::Error& error) {
  switch (error.code) {
    case base::ErrorCode::kNotFound: return 404;
    case base::ErrorCode::kInvalidInput: return 400;
    case base::ErrorCode::kUnavailable: return 409;
    default: return 500;
  }
}

// {"message": ..., "success": false}: keys in ascending order.
HttpResponse control_error(unsigned status, std::string message) {
  nlohmann::ordered_json body;
  body["message"] = std::move(message);
  body["success"] = false;
  return api::json_error_answer(status, body);
}

HttpResponse control_success(std::string message) {
  return api::json_answer(api::AudioDeviceControlResponse{true, std::move(message)});
}

}  // namespace

base::Task<HttpResponse> api_list_audio_devices(std::shared_ptr<ServerState> state, server::HttpRequest&) {
  auto backend = state->audio_backend;
  if (!backend) co_return api::error_answer(409, "Failed to list audio devices: " + std::string(kDisabled));
  auto listing = base::spawn_blocking(
      [backend] { return audio_devices::list_audio_devices_with_defaults(*backend, /*require_defaults=*/true); });
  auto listed = co_await std::move(listing);
  if (!listed) co_return api::error_answer(500, listed.error().message);
  if (listed->empty()) co_return api::error_answer(404, "No audio devices found");
  std::vector<api::ListDeviceResponse> answer;
  for (const auto& d : *listed) answer.push_back({d.name, d.is_default});
  co_return api::json_answer(answer);
}

base::Task<HttpResponse> start_audio(std::shared_ptr<ServerState> state, server::HttpRequest&) {
  auto manager = state->audio_control;
  if (!manager) co_return control_error(409, "Failed to start audio processing: " + std::string(kDisabled));
  auto starting = manager->start();
  auto started = co_await std::move(starting);
  if (!started) co_return control_error(500, "Failed to start audio processing: " + started.error().message);
  co_return HttpResponse::empty(200);
}

base::Task<HttpResponse> stop_audio(std::shared_ptr<ServerState> state, server::HttpRequest&) {
  auto manager = state->audio_control;
  if (!manager) co_return control_error(409, "Failed to stop audio processing: " + std::string(kDisabled));
  auto stopping = manager->stop();
  co_await std::move(stopping);
  co_return HttpResponse::empty(200);
}

base::Task<HttpResponse> start_audio_device(std::shared_ptr<ServerState> state, server::HttpRequest& request) {
  auto body = read_json_request<api::AudioDeviceControlRequest>(request);
  if (!body) co_return std::move(body.error());
  const std::string& name = body->device_name;
  auto device = audio::device_from_name(name);
  if (!device) co_return control_error(422, "device " + name + " not found: " + device.error().message);
  auto manager = state->audio_control;
  if (!manager) co_return control_error(409, "Failed to start recording device " + name + ": " + std::string(kDisabled));
  auto starting = manager->start_device(*device);
  auto started = co_await std::move(starting);
  if (!started) {
    co_return control_error(control_status(started.error()),
                            "Failed to start recording device " + name + ": " + started.error().message);
  }
  co_return control_success("started device: " + name);
}

base::Task<HttpResponse> stop_audio_device(std::shared_ptr<ServerState> state, server::HttpRequest& request) {
  auto body = read_json_request<api::AudioDeviceControlRequest>(request);
  if (!body) co_return std::move(body.error());
  const std::string& name = body->device_name;
  auto manager = state->audio_control;
  if (!manager) co_return control_error(409, "Failed to stop recording device " + name + ": " + std::string(kDisabled));
  auto stopping = manager->stop_device(name);
  auto stopped = co_await std::move(stopping);
  if (!stopped) {
    co_return control_error(control_status(stopped.error()),
                            "Failed to stop recording device " + name + ": " + stopped.error().message);
  }
  co_return control_success("stopped recording audio device: " + name);
}

base::Result<void> register_audio_routes(server::RouteRegistrar& routes) {
  if (auto r = routes.add("GET", "/audio/list", api_list_audio_devices); !r) return r;
  if (auto r = routes.add("POST", "/audio/start", start_audio); !r) return r;
  if (auto r = routes.add("POST", "/audio/stop", stop_audio); !r) return r;
  if (auto r = routes.add("POST", "/audio/device/start", start_audio_device); !r) return r;
  return routes.add("POST", "/audio/device/stop", stop_audio_device);
}

}  // namespace glimmerbox::engine::routes
