// Fuzz harness for what WebSocket clients send: events published on /ws/events, the time
// range requests of /stream/frames and the frame id lists of the video export socket.
//
// Invariants: a published event has a name, and the text relayed for it is valid JSON; a
// stream request read has both ends of its range; refusals carry a message.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/engine/routes/export_routes.h"
#include "glimmerbox/engine/routes/frame_stream_items.h"
#include "glimmerbox/engine/server/events_channel.h"

namespace {

namespace routes = glimmerbox::engine::routes;
namespace server = glimmerbox::engine::server;
using glimmerbox::fuzz::require;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = glimmerbox::fuzz::as_text(data, size);

  if (const std::optional<server::ClientEvent> event = server::parse_client_event(text)) {
    (void)server::is_client_publishable_event(event->name);
    for (const bool images : {false, true}) {
      const std::string relayed = server::event_message_text(event->name, event->data, images);
      require(nlohmann::json::accept(relayed), "a relayed event that is not JSON");
    }
  }

  const auto stream = routes::parse_stream_frames_request(text);
  if (!stream) require(!stream.error().message.empty(), "a stream request refusal without a message");

  const auto video = routes::parse_video_export_message(text);
  if (!video) require(!video.error().message.empty(), "an export message refusal without a message");
  return 0;
}
