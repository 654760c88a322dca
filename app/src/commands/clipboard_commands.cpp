#include <memory>
#include <utility>

#include "glimmerbox/app/app_commands.h"
#include "glimmerbox/app/settings.h"
#include "glimmerbox/base/http_client.h"

namespace glimmerbox::app {
namespace {

CommandResult copied(const base::Result<void>& result) {
  if (!result) return std::unexpected("failed to set clipboard: " + result.error().message);
  return nlohmann::ordered_json();
}

}  // namespace

void add_clipboard_commands(CommandDispatcher& dispatcher, Shell& shell,
                            std::function<base::Result<RgbaImage>(std::string_view bytes)> decode_image) {
  Shell* s = &shell;
  dispatcher.add(task_command("copy_text_to_clipboard", [s](const CommandContext& ctx) -> CommandResult {
    auto text = ctx.arg<std::string>("text");
    if (!text) return std::unexpected(text.error());
    return copied(s->set_clipboard_text(*text));
  }));
  dispatcher.add(task_command("copy_deeplink_to_clipboard", [s](const CommandContext& ctx) -> CommandResult {
    auto frame = ctx.arg<std::int64_t>("frameId");
    if (!frame) return std::unexpected(frame.error());
    return copied(s->set_clipboard_text("brindlewood://frame/" + std::to_string(*frame)));
  }));
  auto http = std::make_shared<base::HttpClient>();
  // The frame comes from the engine over HTTP, so the body waits on the network: on the
  // blocking pool, never on a runtime worker.
  dispatcher.add(blocking_command("copy_frame_to_clipboard", [s, http, decode_image](const CommandContext& ctx) -> CommandResult {
    auto frame = ctx.arg<std::int64_t>("frameId");
    if (!frame) return std::unexpected(frame.error());
    base::HttpRequest request;
    request.url = "http://localhost:" + std::to_string(get_settings_or_default().recording.port) + "/frames/" +
                  std::to_string(*frame);
    // The client's connect and whole-request time limits apply: an engine that hangs must not
    // keep the command waiting for ever.
    base::Result<base::HttpResponse> response = http->send(request);
    if (!response) return std::unexpected("failed to fetch frame: " + response.error().message);
    base::Result<RgbaImage> image = decode_image(response->body);
    if (!image) return std::unexpected("failed to decode image: " + image.error().message);
    return copied(s->set_clipboard_image(*image));
  }));
}

}  // namespace glimmerbox::app
