#pragma once
// The audio control endpoints: the machine's devices, and capture switched on and off as a
// whole or one device at a time, through the audio manager of ServerState. Log target
// "glimmerbox_engine::routes::audio" (the handlers write no lines of their own).
//
//   GET  /audio/list            [{name, is_default}], inputs first; 500 {"error": "Failed to get
//                               default input device: <e>"} (or output, or "Failed to list audio
//                               devices: <e>"); 404 {"error": "No audio devices found"}
//   POST /audio/start           200, empty; 500 {"message": "Failed to start audio processing:
//                               <e>", "success": false}
//   POST /audio/stop            200, empty
//   POST /audio/device/start    {device_name}; {"success": true, "message": "started device: <n>"};
//                               422 "device <n> not found: <parse error>"; 500 "Failed to start
//                               recording device <n>: <e>"
//   POST /audio/device/stop     {device_name}; {"success": true, "message": "stopped recording
//                               audio device: <n>"}; 500 "Failed to stop recording device <n>: <e>"
// Control errors are {"message", "success": false} with sorted keys. Without an audio manager
// (capture disabled) the control routes fail with "audio capture is disabled" as the cause.
//
// Stateless; the manager serialises what it must.

#include <memory>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/engine/server/http_message.h"

namespace glimmerbox::engine::server {
class RouteRegistrar;
struct ServerState;
}  // namespace glimmerbox::engine::server

namespace glimmerbox::engine::routes {

using AudioHandler = base::Task<server::HttpResponse>(std::shared_ptr<server::ServerState>, server::HttpRequest&);

AudioHandler api_list_audio_devices;
AudioHandler start_audio;
AudioHandler stop_audio;
AudioHandler start_audio_device;
AudioHandler stop_audio_device;

[[nodiscard]] base::Result<void> register_audio_routes(server::RouteRegistrar& routes);

}  // namespace glimmerbox::engine::routes
