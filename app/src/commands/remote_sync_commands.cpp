#include "glimmerbox/app/remote_sync_commands.h"

#include <memory>
#include <utility>

#include "glimmerbox/base/log.h"
#include "glimmerbox/core/data_dir.h"

namespace glimmerbox::app {
namespace {

using Json = nlohmann::ordered_json;

// `config` decoded before anything is connected, or the invalid-argument text.
std::expected<connect::SyncConfig, std::string> config_arg(const CommandContext& ctx) {
  auto value = ctx.arg<Json>("config");
  if (!value) return std::unexpected(value.error());
  auto config = connect::decode_sync_config(*value);
  if (!config) return std::unexpected(ctx.invalid("config", config.error().message));
  return std::move(*config);
}

}  // namespace

void add_remote_sync_commands(CommandDispatcher& dispatcher, RemoteSyncServices services) {
  auto shared = std::make_shared<const RemoteSyncServices>(std::move(services));
  dispatcher.add(blocking_command("remote_sync_test", [shared](const CommandContext& ctx) -> CommandResult {
    auto config = config_arg(ctx);
    if (!config) return std::unexpected(config.error());
    auto session = connect::ssh_connect(*config, shared->sync);
    if (!session) return std::unexpected(session.error().message);
    base::logger("glimmerbox_connect::remote_sync")
        ->info("SSH OK \u2192 {}@{}:{}", config->user, config->host, config->port);
    session->reset();  // the disconnect; nothing is written on the target
    return Json();
  }));
  dispatcher.add(blocking_command("remote_sync_now", [shared](const CommandContext& ctx) -> CommandResult {
    auto config = config_arg(ctx);
    if (!config) return std::unexpected(config.error());
    auto data_dir = ctx.optional_arg<std::string>("dataDir");
    if (!data_dir) return std::unexpected(data_dir.error());
    const std::filesystem::path folder = *data_dir && !(*data_dir)->empty() && **data_dir != "default"
                                             ? std::filesystem::path(**data_dir)
                                             : core::default_data_dir();
    auto result = connect::run_remote_sync(*config, folder, shared->sync);
    if (!result) return std::unexpected(result.error().message);
    return base::write_json(*result);
  }));
  dispatcher.add(blocking_command("remote_sync_discover_hosts", [shared](const CommandContext&) -> CommandResult {
    return connect::discovered_hosts_json(connect::discover_hosts(shared->discovery));
  }));
}

}  // namespace glimmerbox::app
