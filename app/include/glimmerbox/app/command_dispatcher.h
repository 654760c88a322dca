#pragma once
// The one command handler of the web pages: finds a command by its exact name, takes its named
// arguments out of the call's JSON object, runs it (synchronous commands inside the handler on
// the main thread, the others as tasks of the shell's runtime) and answers the page.
//
// Argument errors have one fixed form, "invalid args `<key>` for command `<name>`: <reason>",
// where the reason is "command <name> missing required key <key>" or the JSON reader's message;
// the body does not run. A required argument must be present (null is read as its type would
// read null, usually a type error); an optional one may be missing or null. Members a command
// does not ask for are ignored.
//
// Plugin commands ("plugin:...") are first checked against the permission table
// (command_permissions.h): one the table does not admit is answered "Command <name> not allowed
// by ACL" without running anything.
//
// Thread-safety: add() before install(); after that handle() may be called from any thread.

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "glimmerbox/app/shell.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/task.h"

namespace glimmerbox::base {
class Runtime;
}

namespace glimmerbox::app {

// A command's value, or its error text as the page receives it.
using CommandResult = std::expected<nlohmann::ordered_json, std::string>;

// One call as its command's body sees it. Cheap to copy.
class CommandContext {
 public:
  CommandContext(Shell& shell, CommandCall call);

  [[nodiscard]] Shell& shell() const { return *shell_; }
  [[nodiscard]] const std::string& window_label() const { return call_.window_label; }
  [[nodiscard]] const std::string& command() const { return call_.name; }

  // A required named argument, or the "invalid args" text.
  template <class T>
  [[nodiscard]] std::expected<T, std::string> arg(std::string_view key) const {
    const nlohmann::ordered_json* value = member(key);
    if (value == nullptr) return std::unexpected(missing(key));
    base::Result<T> read = base::read_json<T>(*value);
    if (!read) return std::unexpected(invalid(key, read.error().message));
    return std::move(*read);
  }

  // An optional named argument: none when missing or null (or when the payload is no object).
  template <class T>
  [[nodiscard]] std::expected<std::optional<T>, std::string> optional_arg(std::string_view key) const {
    const nlohmann::ordered_json* value = member(key);
    if (value == nullptr || value->is_null()) return std::optional<T>();
    base::Result<T> read = base::read_json<T>(*value);
    if (!read) return std::unexpected(invalid(key, read.error().message));
    return std::optional<T>(std::move(*read));
  }

  // "invalid args `<key>` for command `<name>`: <reason>"
  [[nodiscard]] std::string invalid(std::string_view key, std::string_view reason) const;

 private:
  [[nodiscard]] const nlohmann::ordered_json* member(std::string_view key) const;
  [[nodiscard]] std::string missing(std::string_view key) const;

  Shell* shell_;
  CommandCall call_;
  std::shared_ptr<const nlohmann::ordered_json> payload_;
};

struct Command {
  std::string name;
  // Exactly one of the two is set.
  std::function<CommandResult(const CommandContext&)> sync;          // on the main thread
  std::function<base::Task<CommandResult>(CommandContext)> async;          // as a task of the runtime
};

using CommandBody = std::function<CommandResult(const CommandContext&)>;
// A command whose body answers at once: run inside the dispatcher on the main thread.
[[nodiscard]] Command sync_command(std::string name, CommandBody body);
// A command whose body answers at once but must not hold the main thread (it waits for
// window operations, the disk, ...): run as a task of the runtime.
[[nodiscard]] Command task_command(std::string name, CommandBody body);
// A command whose body blocks (files, the network, child processes, locks held across them):
// run on the runtime's blocking pool and awaited by its task.
[[nodiscard]] Command blocking_command(std::string name, CommandBody body);

class CommandDispatcher {
 public:
  CommandDispatcher(Shell& shell, base::Runtime& runtime);
  ~CommandDispatcher();

  // Adds a command; a name given twice keeps the first (and is logged).
  void add(Command command);
  // Makes this the shell's command handler. The dispatcher must outlive the shell's use of it.
  void install();
  // True when `call` names a command of the table (it is then answered, now or by a task).
  bool handle(const CommandCall& call, CommandResponder respond);
  // The names in the table, sorted.
  [[nodiscard]] std::vector<std::string> names() const;

 private:
  Shell& shell_;
  base::Runtime& runtime_;
  std::map<std::string, Command, std::less<>> commands_;
};

}  // namespace glimmerbox::app
