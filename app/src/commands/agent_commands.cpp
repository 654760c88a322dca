// The chat agent's commands of the pages and the relay of the agent's events to them. The
// bodies are the chat-session manager's (glimmerbox-core/agents); what lives here is reading
// the pages' arguments, running each body where it may block, and the shell-side sink.

#include "glimmerbox/app/agent_commands.h"

#include "glimmerbox/app/settings.h"
#include "glimmerbox/core/agents/agent_status.h"

#include <utility>
#include <vector>

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/core/agents/provider_config_arg.h"

namespace glimmerbox::app {
namespace {

namespace agents = core::agents;
using Json = nlohmann::ordered_json;

// One image of a prompt as the page sends it; other members are ignored.
struct PiImageContent {
  std::string type;
  std::string mime_type;
  std::string data;
  static constexpr std::string_view json_name = "PiImageContent";
  static constexpr auto json_fields = std::make_tuple(base::json_field("type", &PiImageContent::type),
                                                      base::json_field("mimeType", &PiImageContent::mime_type),
                                                      base::json_field("data", &PiImageContent::data));
};

constexpr std::string_view kDefaultSession = "chat";

std::unexpected<std::string> failed(const base::Error& error) { return std::unexpected(error.message); }

CommandResult info_result(const agents::PiInfo& info) { return Json::parse(info.to_json()); }

// sessionId: optional text, "chat" when missing or null.
std::expected<std::string, std::string> session_arg(const CommandContext& context) {
  auto session = context.optional_arg<std::string>("sessionId");
  if (!session) return std::unexpected(session.error());
  return session->value_or(std::string(kDefaultSession));
}

// providerConfig: optional; an object or a four- or five-element array (provider_config_arg.h).
std::expected<std::optional<agents::PiProviderConfig>, std::string> provider_config_arg(const CommandContext& context) {
  auto value = context.optional_arg<Json>("providerConfig");
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::optional<agents::PiProviderConfig>();
  auto config = agents::read_provider_config_argument(base::dump_json(Json{{"providerConfig", std::move(**value)}}));
  if (!config) return std::unexpected(context.invalid("providerConfig", config.error().message));
  return std::move(*config);
}

// pi_abort and pi_new_session: the line goes out on the blocking pool, the wait for the reply
// holds no thread. A reply that never comes is a time-out error, not success: the page must not
// believe the agent stopped or started afresh when it may not have.
base::Task<CommandResult> reply_command(std::shared_ptr<AgentServices> agent, CommandContext context, bool abort) {
  auto session = session_arg(context);
  if (!session) co_return std::unexpected(session.error());
  base::Task<base::Result<void>> waiting =
      abort ? agent->chat->abort_async(std::move(*session)) : agent->chat->new_session_async(std::move(*session));
  base::Result<void> done = co_await std::move(waiting);
  if (!done) co_return failed(done.error());
  co_return Json(nullptr);
}

CommandResult pi_start(const AgentServices& agent, const CommandContext& context) {
  auto session = session_arg(context);
  if (!session) return std::unexpected(session.error());
  auto project = context.arg<std::string>("projectDir");
  if (!project) return std::unexpected(project.error());
  auto token = context.optional_arg<std::string>("userToken");
  if (!token) return std::unexpected(token.error());
  auto device = context.optional_arg<std::string>("deviceId");
  if (!device) return std::unexpected(device.error());
  auto config = provider_config_arg(context);
  if (!config) return std::unexpected(config.error());
  agents::ChatStart start;
  start.session_id = std::move(*session);
  start.project_dir = std::move(*project);
  start.user_token = std::move(*token);
  start.device_id = std::move(*device);
  start.provider_config = std::move(*config);
  auto info = agent.chat->start(start);
  if (!info) return failed(info.error());
  return info_result(*info);
}

CommandResult pi_update_config(const AgentServices& agent, const CommandContext& context) {
  auto token = context.optional_arg<std::string>("userToken");
  if (!token) return std::unexpected(token.error());
  auto config = provider_config_arg(context);
  if (!config) return std::unexpected(config.error());
  auto info = agent.chat->update_config(*token, *config);
  if (!info) return failed(info.error());
  return Json(nullptr);
}

CommandResult pi_prompt(const AgentServices& agent, const CommandContext& context) {
  auto session = session_arg(context);
  if (!session) return std::unexpected(session.error());
  auto message = context.arg<std::string>("message");
  if (!message) return std::unexpected(message.error());
  auto images = context.optional_arg<std::vector<PiImageContent>>("images");
  if (!images) return std::unexpected(images.error());
  std::vector<agents::PiImage> attached;
  for (PiImageContent& image : images->value_or(std::vector<PiImageContent>{})) {
    attached.push_back({std::move(image.type), std::move(image.mime_type), std::move(image.data)});
  }
  auto sent = agent.chat->prompt(*session, *message, attached);
  if (!sent) return failed(sent.error());
  return Json(nullptr);
}

}  // namespace

bool valid_app_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && c != '-' && c != '/' && c != ':' && c != '_') return false;
  }
  return true;
}

struct ShellEventSink::Queue {
  std::mutex mutex;
  Shell* shell;                     // null once detached
  std::vector<ShellEvent> pending;  // in the order emitted
  bool delivery_queued = false;     // a delivery job waits on the main thread

  explicit Queue(Shell* s) : shell(s) {}

  // On the main thread: everything queued so far, in one batch.
  static void deliver(const std::shared_ptr<Queue>& queue) {
    std::vector<ShellEvent> events;
    Shell* shell = nullptr;
    {
      std::lock_guard lock(queue->mutex);
      events.swap(queue->pending);
      queue->delivery_queued = false;
      shell = queue->shell;
    }
    // Detaching happens on the main thread too, so the shell cannot go between here and there.
    if (shell != nullptr) shell->emit_prepared_batch(events);
  }
};

ShellEventSink::ShellEventSink(Shell& shell) : queue_(std::make_shared<Queue>(&shell)) {}

base::Result<void> ShellEventSink::emit(std::string_view event, std::string payload_json) {
  if (!valid_app_event_name(event)) {
    return base::fail(base::ErrorCode::kInvalidInput, "invalid event name: " + std::string(event));
  }
  // Checked here, on the emitter's thread: the main thread only delivers.
  std::string payload = prepare_page_payload(payload_json);
  std::lock_guard lock(queue_->mutex);
  if (queue_->shell == nullptr) return base::fail(base::ErrorCode::kClosed, "the application's windows are gone");
  queue_->pending.push_back(ShellEvent{std::string(event), std::move(payload)});
  if (!queue_->delivery_queued) {
    queue_->delivery_queued = true;
    queue_->shell->dispatch([queue = queue_] { Queue::deliver(queue); });
  }
  return {};
}

void ShellEventSink::detach() {
  std::lock_guard lock(queue_->mutex);
  queue_->shell = nullptr;
  queue_->pending.clear();
}

agents::AgentPaths AgentServices::current_paths() const {
  agents::AgentPaths now = paths;
  std::lock_guard lock(package_mutex_);
  if (package_) now.package = *package_;
  return now;
}

void AgentServices::set_package(agents::AgentPackage package) {
  {
    std::lock_guard lock(package_mutex_);
    package_ = package;
  }
  if (chat) chat->set_package(std::move(package));
}

Json agent_check_answer(const agents::AgentPaths& paths) {
  // Beside where the agent is, its state and why it cannot run, so the chat and the settings
  // can tell the user instead of waiting for an agent that will not come: the plain sentence,
  // with the installer's own words as the detail behind it.
  Json answer = Json::parse(agents::pi_check_json(paths));
  const agents::AgentStatus status = agents::read_agent_status(paths);
  answer["state"] = std::string(status.state_name());
  answer["reason"] = status.reason();
  answer["error"] = status.error ? Json(*status.error) : Json(nullptr);
  answer["package"] = paths.package.spec();
  answer["name"] = paths.package.name;
  answer["version"] = paths.package.version;
  return answer;
}

std::shared_ptr<AgentServices> make_agent_services(agents::AgentPaths paths,
                                                   std::shared_ptr<agents::AppEventSink> events,
                                                   std::shared_ptr<agents::ChatGptTokenSource> chatgpt,
                                                   agents::ChatOptions options) {
  auto agent = std::make_shared<AgentServices>();
  agent->paths = std::move(paths);
  agent->events = std::move(events);
  agent->install = std::make_shared<agents::InstallState>();
  agent->chat = std::make_shared<agents::PiChatManager>(agent->paths, agent->events, agent->install,
                                                        std::move(chatgpt), options);
  return agent;
}

void start_agent_install_check(const AgentServices& agent) {
  agents::ensure_installed_in_background(agent.current_paths(), agent.install, agent.events);
}

void stop_agent(AgentServices& agent) {
  agent.chat->stop_all();
  if (auto* sink = dynamic_cast<ShellEventSink*>(agent.events.get())) sink->detach();
}

void add_agent_commands(CommandDispatcher& dispatcher, std::shared_ptr<AgentServices> agent) {
  dispatcher.add(blocking_command("pi_check", [agent](const CommandContext&) -> CommandResult {
    return agent_check_answer(agent->current_paths());
  }));
  dispatcher.add(blocking_command("pi_install", [agent](const CommandContext&) -> CommandResult {
    // The settings' "check again": the package they name now, which the user may just have
    // changed, is the one installed and looked for from here on.
    const SettingsStore settings = get_settings_or_default();
    agent->set_package(agents::resolve_agent_package(settings.recording.agent_package_name,
                                                     settings.recording.agent_package_version));
    auto started = agents::start_install_command(agent->current_paths(), agent->events);
    if (!started) return failed(started.error());
    return Json(nullptr);
  }));
  dispatcher.add(blocking_command("pi_start", [agent](const CommandContext& c) { return pi_start(*agent, c); }));
  dispatcher.add(
      blocking_command("pi_update_config", [agent](const CommandContext& c) { return pi_update_config(*agent, c); }));
  dispatcher.add(blocking_command("pi_info", [agent](const CommandContext& c) -> CommandResult {
    auto session = session_arg(c);
    if (!session) return std::unexpected(session.error());
    return info_result(agent->chat->info(*session));
  }));
  dispatcher.add(blocking_command("pi_prompt", [agent](const CommandContext& c) { return pi_prompt(*agent, c); }));
  dispatcher.add(blocking_command("pi_stop", [agent](const CommandContext& c) -> CommandResult {
    auto session = session_arg(c);
    if (!session) return std::unexpected(session.error());
    return info_result(agent->chat->stop(*session));
  }));
  dispatcher.add(Command{.name = "pi_abort", .sync = {}, .async = [agent](CommandContext c) {
                           return reply_command(agent, std::move(c), /*abort=*/true);
                         }});
  dispatcher.add(Command{.name = "pi_new_session", .sync = {}, .async = [agent](CommandContext c) {
                           return reply_command(agent, std::move(c), /*abort=*/false);
                         }});
}

}  // namespace glimmerbox::app
