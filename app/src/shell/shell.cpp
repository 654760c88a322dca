// The implementation-neutral half of the shell: listener registries, the bridge protocol and
// its page script. Both the GTK shell and the fake run every page message through here, so
// the permission rule (only `app://` pages reach commands) and the reply format exist once.
//
// Bridge protocol. A page posts one JSON text per message:
//   {"cmd": "<name>", "args": {...}}        a command call
//   {"event": "<name>", "payload": <json>}  an event for the other pages and the process
// and is answered with one JSON text: {"ok": <value>} or {"err": "<error text>"}.

#include "glimmerbox/app/shell.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cctype>
#include <map>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "glimmerbox/app/command_permissions.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/sorted_json.h"

namespace glimmerbox::app {
namespace {

constexpr std::string_view kShellLogTarget = "glimmerbox_app::shell";

using Json = nlohmann::ordered_json;

std::string encode_ok(std::string_view value_json) {
  return std::string(R"({"ok":)") + std::string(value_json) + "}";
}

std::string encode_err(std::string_view text) {
  Json reply = Json::object();
  reply["err"] = std::string(text);
  return base::dump_json(reply);
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// See prepare_page_payload. Most payloads (every one the application builds itself) already
// are pure-ASCII JSON; the quick check proves most of them so, and the parser decides the rest.
std::string normalise_payload(std::string_view payload) {
  if (is_ascii(payload) && (base::is_sorted_json_input(payload) || Json::accept(payload))) return std::string(payload);
  Json value = Json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    base::logger(kShellLogTarget)->warn("event payload is not JSON; sent as null");
    return "null";
  }
  return value.dump(-1, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
}

// The script handing `events` (payloads already normalised) to a page's bridge listeners.
std::string events_script(const std::vector<ShellEvent>& events) {
  std::string script = "if (window.__glimmerbox_event) {";
  for (const ShellEvent& event : events) {
    script += "window.__glimmerbox_event(";
    script += Json(event.name).dump(-1, ' ', true, Json::error_handler_t::replace);
    script += ", ";
    script += event.payload;
    script += ");";
  }
  script += "}";
  return script;
}

constexpr std::string_view kBridgeScript = R"JS((() => {
  if (window.glimmerbox) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.glimmerbox;
  if (!channel) return;
  const listeners = new Map();
  const send = (message) => channel.postMessage(JSON.stringify(message)).then((text) => {
    const reply = JSON.parse(text);
    if (Object.prototype.hasOwnProperty.call(reply, 'err')) throw reply.err;
    return reply.ok;
  });
  const api = {
    invoke: (cmd, args) => send({ cmd: String(cmd), args: args === undefined ? {} : args }),
    emit: (event, payload) => send({ event: String(event), payload: payload === undefined ? null : payload }),
    listen: (event, callback) => {
      let set = listeners.get(event);
      if (!set) { set = new Set(); listeners.set(event, set); }
      set.add(callback);
      return () => { set.delete(callback); };
    },
  };
  Object.defineProperty(window, '__glimmerbox_event', {
    value: (event, payload) => {
      const set = listeners.get(event);
      if (!set) return;
      for (const callback of [...set]) {
        try { callback({ event, payload }); } catch (e) { console.error(e); }
      }
    },
  });
  Object.defineProperty(window, 'glimmerbox', { value: Object.freeze(api) });
})();
)JS";

}  // namespace

bool is_app_page(std::string_view url) {
  // The origin must be exactly ours: "app://localhost" followed by a path, query or nothing.
  if (!url.starts_with(kAppOrigin)) return false;
  const std::string_view rest = url.substr(kAppOrigin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::string Accelerator::canonical() const {
  std::string out;
  if (ctrl) out += "Ctrl+";
  if (alt) out += "Alt+";
  if (shift) out += "Shift+";
  if (super) out += "Super+";
  return out + key;
}

base::Result<Accelerator> parse_accelerator(std::string_view text) {
  const auto refuse = [&](std::string_view why) {
    return base::fail(base::ErrorCode::kInvalidInput, "invalid shortcut `" + std::string(text) + "`: " + std::string(why));
  };
  Accelerator out;
  std::size_t start = 0;
  bool has_key = false;
  while (start <= text.size()) {
    const std::size_t plus = text.find('+', start);
    std::string part(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    // Blanks around parts are allowed ("Alt + S").
    while (!part.empty() && part.front() == ' ') part.erase(part.begin());
    while (!part.empty() && part.back() == ' ') part.pop_back();
    for (char& c : part) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (part.empty()) return refuse("empty part");
    if (part == "ctrl" || part == "control" || part == "cmdorctrl" || part == "commandorcontrol") {
      out.ctrl = true;
    } else if (part == "alt" || part == "option") {
      out.alt = true;
    } else if (part == "shift") {
      out.shift = true;
    } else if (part == "super" || part == "meta" || part == "cmd" || part == "command") {
      out.super = true;
    } else {
      if (has_key) return refuse("more than one key");
      if (part == "esc") part = "escape";
      out.key = part;
      has_key = true;
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (!has_key) return refuse("no key");
  return out;
}

base::Result<void> check_openable_url(std::string_view url) {
  const auto refuse = [&] {
    return base::fail(base::ErrorCode::kInvalidInput, "url not allowed on the configured scope: " + std::string(url));
  };
  for (const char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return refuse();  // no blanks or controls
  }
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return refuse();
  // Schemes are case-insensitive; the scope's patterns are written in lower case.
  std::string normal(url);
  for (std::size_t i = 0; i < colon; ++i) normal[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(normal[i])));
  if (!opener_url_allowed(normal)) return refuse();
  if (normal.starts_with("http://") || normal.starts_with("https://")) {
    // A web address names a host: "https:///x" or "http://?q" would be read as a local path.
    const std::string_view rest = std::string_view(normal).substr(normal.find("://") + 3);
    if (rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#') return refuse();
  }
  return {};
}

void MemoryAssetSource::add(std::string path, std::string mime_type, std::string body) {
  assets_.emplace_back(std::move(path), Asset{std::move(mime_type), std::move(body)});
}

std::optional<Asset> MemoryAssetSource::find(std::string_view path) const {
  const std::string_view wanted = path.empty() ? std::string_view("index.html") : path;
  for (const auto& [name, asset] : assets_) {
    if (name == wanted) return asset;
  }
  return std::nullopt;
}

struct Shell::Registry {
  std::mutex mutex;
  ListenerId next_id = 1;
  std::function<bool(const std::string&)> close_handler;
  std::map<ListenerId, std::function<void(const WindowEvent&)>> window_listeners;
  std::map<ListenerId, std::pair<std::string, std::function<void(const std::string&)>>> event_listeners;
  CommandHandler command_handler;
  std::vector<std::string> page_scripts;

  // Calls the in-process listeners of each event, in order, with one look at the registry for
  // the whole batch; outside the lock so that they may listen or emit themselves.
  void deliver_batch(const std::vector<ShellEvent>& events) {
    std::vector<std::pair<std::string, std::function<void(const std::string&)>>> all;
    {
      std::lock_guard lock(mutex);
      if (event_listeners.empty()) return;
      for (const auto& [id, entry] : event_listeners) all.push_back(entry);
    }
    for (const ShellEvent& event : events) {
      for (const auto& [name, target] : all) {
        if (name == event.name) target(event.payload);
      }
    }
  }

  // Calls the in-process listeners of `name`, outside the lock so that they may listen or
  // emit themselves.
  void deliver(std::string_view name, const std::string& payload) {
    std::vector<std::function<void(const std::string&)>> targets;
    {
      std::lock_guard lock(mutex);
      for (const auto& [id, entry] : event_listeners) {
        if (entry.first == name) targets.push_back(entry.second);
      }
    }
    for (const auto& target : targets) target(payload);
  }
};

Shell::Shell() : registry_(std::make_unique<Registry>()) {}
Shell::~Shell() = default;

void Shell::on_close_requested(std::function<bool(const std::string& label)> handler) {
  std::lock_guard lock(registry_->mutex);
  registry_->close_handler = std::move(handler);
}

ListenerId Shell::on_window_event(std::function<void(const WindowEvent&)> listener) {
  std::lock_guard lock(registry_->mutex);
  const ListenerId id = registry_->next_id++;
  registry_->window_listeners.emplace(id, std::move(listener));
  return id;
}

void Shell::remove_window_listener(ListenerId id) {
  std::lock_guard lock(registry_->mutex);
  registry_->window_listeners.erase(id);
}

void Shell::set_command_handler(CommandHandler handler) {
  std::lock_guard lock(registry_->mutex);
  registry_->command_handler = std::move(handler);
}

std::size_t Shell::add_page_script(std::string script) {
  std::lock_guard lock(registry_->mutex);
  registry_->page_scripts.push_back(std::move(script));
  return registry_->page_scripts.size() - 1;
}

void Shell::replace_page_script(std::size_t index, std::string script) {
  std::lock_guard lock(registry_->mutex);
  assert(index < registry_->page_scripts.size() && "an index add_page_script returned");
  registry_->page_scripts[index] = std::move(script);
}

std::vector<std::string> Shell::page_scripts() const {
  std::lock_guard lock(registry_->mutex);
  return registry_->page_scripts;
}

ListenerId Shell::listen(std::string name, std::function<void(const std::string& payload)> listener) {
  std::lock_guard lock(registry_->mutex);
  const ListenerId id = registry_->next_id++;
  registry_->event_listeners.emplace(id, std::make_pair(std::move(name), std::move(listener)));
  return id;
}

void Shell::unlisten(ListenerId id) {
  std::lock_guard lock(registry_->mutex);
  registry_->event_listeners.erase(id);
}

void Shell::emit(std::string_view name, std::string_view payload) {
  const std::string normalised = normalise_payload(payload);
  for (const std::string& label : window_labels()) post_to_page(label, name, normalised);
  registry_->deliver(name, normalised);
}

void Shell::emit_batch(std::vector<ShellEvent> events) {
  for (ShellEvent& event : events) event.payload = normalise_payload(event.payload);
  emit_prepared_batch(events);
}

void Shell::emit_prepared_batch(const std::vector<ShellEvent>& events) {
  if (events.empty()) return;
  for (const std::string& label : window_labels()) post_batch_to_page(label, events);
  registry_->deliver_batch(events);
}

void Shell::post_batch_to_page(std::string_view label, const std::vector<ShellEvent>& events) {
  for (const ShellEvent& event : events) post_to_page(label, event.name, event.payload);
}

std::string Shell::page_events_script(const std::vector<ShellEvent>& events) { return events_script(events); }

base::Result<void> Shell::emit_to(std::string_view label, std::string_view name, std::string_view payload) {
  if (!window(label)) return base::fail(base::ErrorCode::kNotFound, "window not found: " + std::string(label));
  post_to_page(label, name, normalise_payload(payload));
  return {};
}

void Shell::notify_window_event(const WindowEvent& event) {
  std::vector<std::function<void(const WindowEvent&)>> targets;
  {
    std::lock_guard lock(registry_->mutex);
    for (const auto& [id, listener] : registry_->window_listeners) targets.push_back(listener);
  }
  for (const auto& target : targets) target(event);
}

bool Shell::close_vetoed(const std::string& label) {
  std::function<bool(const std::string&)> handler;
  {
    std::lock_guard lock(registry_->mutex);
    handler = registry_->close_handler;
  }
  return handler && handler(label);
}

void Shell::handle_page_message(const std::string& label, std::string_view page_url, std::string_view message,
                                std::function<void(std::string reply)> reply) {
  const Json parsed = Json::parse(message, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) {
    reply(encode_err("invalid bridge message"));
    return;
  }
  const auto cmd = parsed.find("cmd");
  const auto event = parsed.find("event");
  std::string name;
  if (cmd != parsed.end() && cmd->is_string()) {
    name = cmd->get<std::string>();
  } else if (event != parsed.end() && event->is_string()) {
    name = event->get<std::string>();
  } else {
    reply(encode_err("invalid bridge message"));
    return;
  }
  if (!is_app_page(page_url)) {
    // Only reachable when a bridged window navigated away from our pages: outside pages never
    // get the handler in the first place.
    base::logger(kShellLogTarget)->warn("bridge message from a page outside the application refused (window {})", label);
    reply(encode_err("Command " + name + " not allowed by ACL"));
    return;
  }

  if (cmd == parsed.end() || !cmd->is_string()) {
    const auto payload = parsed.find("payload");
    const std::string text = payload == parsed.end() ? "null" : payload->dump(-1, ' ', true, Json::error_handler_t::replace);
    for (const std::string& other : window_labels()) {
      if (other != label) post_to_page(other, name, text);
    }
    registry_->deliver(name, text);
    reply(encode_ok("null"));
    return;
  }

  CommandHandler handler;
  {
    std::lock_guard lock(registry_->mutex);
    handler = registry_->command_handler;
  }
  const auto args = parsed.find("args");
  CommandCall call{label, name, args == parsed.end() ? "{}" : base::dump_json(*args)};
  auto shared_reply = std::make_shared<std::function<void(std::string)>>(std::move(reply));
  auto answered = std::make_shared<std::atomic<bool>>(false);
  CommandResponder respond = [shared_reply, answered](CommandAnswer answer) {
    if (answered->exchange(true)) return;  // a second answer would resolve a settled promise
    (*shared_reply)(answer ? encode_ok(*answer) : encode_err(answer.error()));
  };
  if (!handler || !handler(call, respond)) respond(std::unexpected("Command " + name + " not found"));
}

std::string prepare_page_payload(std::string_view payload) { return normalise_payload(payload); }

std::string_view bridge_script() { return kBridgeScript; }

CommandAnswer decode_bridge_reply(std::string_view reply) {
  const Json parsed = Json::parse(reply, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_object()) {
    if (const auto err = parsed.find("err"); err != parsed.end() && err->is_string()) {
      return std::unexpected(err->get<std::string>());
    }
    if (const auto ok = parsed.find("ok"); ok != parsed.end()) return base::dump_json(*ok);
  }
  return std::unexpected(std::string("malformed bridge reply"));
}

std::string page_event_script(std::string_view name, std::string_view payload) {
  return events_script({ShellEvent{std::string(name), normalise_payload(payload)}});
}

}  // namespace glimmerbox::app
