#include "glimmerbox/app/command_dispatcher.h"

#include <exception>
#include <utility>

#include "glimmerbox/app/command_permissions.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"

namespace glimmerbox::app {
namespace {

constexpr std::string_view kCommandDispatcherLogTarget = "brindlewood::commands";

void answer(const CommandResponder& respond, const CommandResult& result) {
  if (result) {
    respond(base::dump_json(*result));
  } else {
    respond(std::unexpected(result.error()));
  }
}

// One coroutine for every asynchronous command: the body's type is erased, so each command
// does not instantiate a frame of its own.
base::Task<void> run_async(std::function<base::Task<CommandResult>(CommandContext)> body, CommandContext context,
                     CommandResponder respond) {
  CommandResult result;
  try {
    auto running = body(std::move(context));
    result = co_await std::move(running);
  } catch (const std::exception& e) {
    base::logger(kCommandDispatcherLogTarget)->error("command failed with an exception: {}", e.what());
    result = std::unexpected(std::string("command failed: ") + e.what());
  }
  answer(respond, result);
}

base::Task<CommandResult> run_body(CommandBody body, CommandContext context) { co_return body(context); }

// One coroutine for every body that may block: it runs on the blocking pool, so no runtime
// thread waits with it.
base::Task<CommandResult> run_off_runtime(CommandBody body, CommandContext context) {
  auto job = base::spawn_blocking([body = std::move(body), context = std::move(context)] { return body(context); });
  co_return co_await std::move(job);
}

}  // namespace

Command sync_command(std::string name, CommandBody body) {
  return Command{.name = std::move(name), .sync = std::move(body), .async = {}};
}

Command task_command(std::string name, CommandBody body) {
  return Command{.name = std::move(name), .sync = {}, .async = [body = std::move(body)](CommandContext context) {
                   return run_body(body, std::move(context));
                 }};
}

Command blocking_command(std::string name, CommandBody body) {
  return Command{.name = std::move(name), .sync = {}, .async = [body = std::move(body)](CommandContext context) {
                   return run_off_runtime(body, std::move(context));
                 }};
}

CommandContext::CommandContext(Shell& shell, CommandCall call) : shell_(&shell), call_(std::move(call)) {
  nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(call_.payload, nullptr, /*allow_exceptions=*/false);
  payload_ = std::make_shared<const nlohmann::ordered_json>(parsed.is_discarded() ? nlohmann::ordered_json() : parsed);
}

const nlohmann::ordered_json* CommandContext::member(std::string_view key) const {
  if (!payload_->is_object()) return nullptr;
  const auto it = payload_->find(std::string(key));
  return it == payload_->end() ? nullptr : &*it;
}

std::string CommandContext::invalid(std::string_view key, std::string_view reason) const {
  return "invalid args `" + std::string(key) + "` for command `" + call_.name + "`: " + std::string(reason);
}

std::string CommandContext::missing(std::string_view key) const {
  return invalid(key, "command " + call_.name + " missing required key " + std::string(key));
}

CommandDispatcher::CommandDispatcher(Shell& shell, base::Runtime& runtime) : shell_(shell), runtime_(runtime) {}
CommandDispatcher::~CommandDispatcher() = default;

void CommandDispatcher::add(Command command) {
  if (commands_.contains(command.name)) {
    base::logger(kCommandDispatcherLogTarget)->error("command {} added twice; the first stays", command.name);
    return;
  }
  std::string name = command.name;
  commands_.emplace(std::move(name), std::move(command));
}

void CommandDispatcher::install() {
  shell_.set_command_handler([this](const CommandCall& call, CommandResponder respond) {
    return handle(call, std::move(respond));
  });
}

std::vector<std::string> CommandDispatcher::names() const {
  std::vector<std::string> out;
  out.reserve(commands_.size());
  for (const auto& [name, command] : commands_) out.push_back(name);
  return out;
}

bool CommandDispatcher::handle(const CommandCall& call, CommandResponder respond) {
  // Plugin commands pass the permission table first; a refused one never reaches its body.
  if (call.name.starts_with(kPluginPrefix) && !plugin_command_allowed(call.name)) {
    respond(std::unexpected(acl_refusal(call.name)));
    return true;
  }
  const auto it = commands_.find(call.name);
  if (it == commands_.end()) return false;
  const Command& command = it->second;
  CommandContext context(shell_, call);
  if (command.sync) {
    CommandResult result;
    try {
      result = command.sync(context);
    } catch (const std::exception& e) {
      base::logger(kCommandDispatcherLogTarget)->error("command {} failed with an exception: {}", call.name, e.what());
      result = std::unexpected(std::string("command failed: ") + e.what());
    }
    answer(respond, result);
    return true;
  }
  runtime_.spawn(run_async(command.async, std::move(context), std::move(respond)), "command " + call.name);
  return true;
}

}  // namespace glimmerbox::app
