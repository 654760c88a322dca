// Crash reports as Sentry envelopes. An envelope is newline-separated JSON: one header line
// ({"event_id", "sent_at", "dsn", "sdk"}), then per item a header line ({"type", "length"}) and
// the item's payload of that many bytes. The client sends one event per envelope to
// <dsn host>/api/<project>/envelope/ with the public key in X-Sentry-Auth.
//
// The scope (user, contexts, breadcrumbs) is copied into each event when it is captured, so a
// report says what was known at that moment even though it leaves later.

#include "glimmerbox/app/crash_reports.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "glimmerbox/app/command_dispatcher.h"
#include "glimmerbox/app/service_endpoints.h"
#include "glimmerbox/app/settings.h"
#include "glimmerbox/base/http_client.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/log_observer.h"
#include "glimmerbox/base/panic.h"
#include "glimmerbox/base/thread.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/base/uuid.h"
#include "glimmerbox/base/text.h"

namespace glimmerbox::app {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kCrashReportsLogTarget = "brindlewood::crash_reports";
constexpr std::string_view kSdkName = "glimmerbox.native";
constexpr std::string_view kIndexedDbLost = "Indexed Database server lost";
constexpr std::string_view kRedacted = "[redacted]";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool starts_with_at(std::string_view text, std::size_t at, std::string_view prefix, bool any_case) {
  if (text.size() - at < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char a = text[at + i];
    const char b = prefix[i];
    if (any_case ? base::ascii_lower(a) != base::ascii_lower(b) : a != b) return false;
  }
  return true;
}

// Replaces every `prefix` followed by a name (one or more characters up to `separator` or a
// blank) by "~", scanning left to right without overlaps.
std::string replace_profile(std::string_view text, std::string_view prefix, char separator, bool any_case) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (starts_with_at(text, i, prefix, any_case)) {
      std::size_t end = i + prefix.size();
      while (end < text.size() && text[end] != separator && !is_blank(text[end])) ++end;
      if (end > i + prefix.size()) {
        out += '~';
        i = end;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, start)) {
    out.append(text.substr(start, at - start));
    out.append(to);
    start = at + from.size();
  }
  out.append(text.substr(start));
  return out;
}

std::string_view level_name(CrashLevel level) {
  switch (level) {
    case CrashLevel::kDebug: return "debug";
    case CrashLevel::kInfo: return "info";
    case CrashLevel::kWarning: return "warning";
    case CrashLevel::kError: return "error";
    case CrashLevel::kFatal: return "fatal";
  }
  return "error";
}

std::optional<CrashLevel> parse_level(std::string_view name) {
  for (CrashLevel level : {CrashLevel::kDebug, CrashLevel::kInfo, CrashLevel::kWarning, CrashLevel::kError,
                           CrashLevel::kFatal}) {
    if (level_name(level) == name) return level;
  }
  if (name == "log") return CrashLevel::kInfo;
  return std::nullopt;
}

double unix_seconds(base::Timestamp t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

std::string event_id() {
  std::string id = base::random_uuid_v4();
  std::erase(id, '-');
  return id;
}

// Texts of a report are cut to this many bytes (at a character boundary) before scrubbing: a
// report needs no more, and the patterns' cost grows with the text.
constexpr std::size_t kMaxText = 16 * 1024;

// The scrub of one text of a report: home folders first, then secrets.
std::string scrub_text(std::string_view text, std::string_view home) {
  if (text.size() > kMaxText) {
    std::size_t end = kMaxText;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text = text.substr(0, end);
  }
  return scrub_secrets(scrub_user_paths(text, home));
}

// A text member of a JSON object, or `fallback` when absent or not text.
std::string text_member(const Json& object, const char* key, std::string fallback) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::move(fallback);
}

// The scrub hook applied to an event already in its JSON form (a page's): message (plain or as
// the protocol's {"message", "formatted"} object), exception values and breadcrumb messages.
// False when the event must be dropped.
bool scrub_event_json(Json& event, std::string_view home) {
  if (const auto exceptions = event.find("exception"); exceptions != event.end()) {
    const Json* values = exceptions->is_object() && exceptions->contains("values") ? &(*exceptions)["values"]
                                                                                  : &*exceptions;
    if (values->is_array()) {
      for (const Json& exception : *values) {
        if (!exception.is_object()) continue;
        const auto value = exception.find("value");
        if (value != exception.end() && value->is_string() &&
            value->get_ref<const std::string&>().find(kIndexedDbLost) != std::string::npos) {
          return false;
        }
      }
    }
    Json* mutable_values = exceptions->is_object() && exceptions->contains("values") ? &(*exceptions)["values"]
                                                                                    : &*exceptions;
    if (mutable_values->is_array()) {
      for (Json& exception : *mutable_values) {
        if (!exception.is_object()) continue;
        const auto value = exception.find("value");
        if (value != exception.end() && value->is_string()) *value = scrub_text(value->get<std::string>(), home);
      }
    }
  }
  if (const auto message = event.find("message"); message != event.end()) {
    if (message->is_string()) {
      *message = scrub_text(message->get<std::string>(), home);
    } else if (message->is_object()) {
      for (const char* key : {"message", "formatted"}) {
        const auto part = message->find(key);
        if (part != message->end() && part->is_string()) *part = scrub_text(part->get<std::string>(), home);
      }
    }
  }
  if (const auto crumbs = event.find("breadcrumbs"); crumbs != event.end()) {
    Json* values = crumbs->is_object() && crumbs->contains("values") ? &(*crumbs)["values"] : &*crumbs;
    if (values->is_array()) {
      for (Json& crumb : *values) {
        if (!crumb.is_object()) continue;
        const auto text = crumb.find("message");
        if (text != crumb.end() && text->is_string()) *text = scrub_text(text->get<std::string>(), home);
      }
    }
  }
  return true;
}

std::string home_folder(const std::string& configured) {
  if (!configured.empty()) return configured;
  const char* home = std::getenv("HOME");
  return home != nullptr ? std::string(home) : std::string();
}

std::mutex g_bound_mutex;
std::shared_ptr<CrashReporter> g_bound;  // guarded by g_bound_mutex

}  // namespace

// ---- DSN

std::string CrashDsn::envelope_url() const {
  return scheme + "://" + host + (path.empty() ? "" : "/" + path) + "/api/" + project_id + "/envelope/";
}

base::Result<CrashDsn> parse_crash_dsn(std::string_view text) {
  const auto invalid = [](std::string_view why) {
    return base::fail(base::ErrorCode::kInvalidInput, "invalid value for DSN: " + std::string(why));
  };
  CrashDsn dsn;
  dsn.text = std::string(text);
  const std::size_t scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return invalid("no scheme");
  dsn.scheme = std::string(text.substr(0, scheme_end));
  std::string_view rest = text.substr(scheme_end + 3);
  const std::size_t at = rest.find('@');
  if (at == std::string_view::npos) return invalid("no public key");
  std::string_view key = rest.substr(0, at);
  key = key.substr(0, key.find(':'));  // an old-style secret after the key is not used
  if (key.empty()) return invalid("no public key");
  dsn.public_key = std::string(key);
  rest = rest.substr(at + 1);
  const std::size_t slash = rest.find('/');
  if (slash == std::string_view::npos || slash == 0) return invalid("no host or project");
  dsn.host = std::string(rest.substr(0, slash));
  std::string_view path = rest.substr(slash + 1);
  while (path.ends_with('/')) path.remove_suffix(1);
  const std::size_t last = path.rfind('/');
  const std::string_view project = last == std::string_view::npos ? path : path.substr(last + 1);
  if (project.empty() || !std::all_of(project.begin(), project.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return invalid("the project id must be a number");
  }
  dsn.project_id = std::string(project);
  if (last != std::string_view::npos) dsn.path = std::string(path.substr(0, last));
  for (const char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '?' || c == '#') return invalid("unexpected character");
  }
  // Reports carry what the user was doing: they leave encrypted unless they stay on this machine.
  if (!secure_or_loopback(dsn.scheme + "://" + dsn.host + "/")) {
    return invalid("the scheme must be https (http only for a loopback host)");
  }
  return dsn;
}

// ---- Scrubbing

std::string scrub_user_paths(std::string_view text, std::string_view home) {
  std::string out(text);
  while (home.size() > 1 && home.ends_with('/')) home.remove_suffix(1);
  if (home.size() > 1) out = replace_all(out, home, "~");
  out = replace_profile(out, "/home/", '/', /*any_case=*/false);
  out = replace_profile(out, "/Users/", '/', /*any_case=*/false);
  return replace_profile(out, "C:\\Users\\", '\\', /*any_case=*/true);
}

std::string scrub_secrets(std::string_view text) {
  // One pass for "Bearer <credential>", then one for keys. Hand-written scans rather than
  // regular expressions: both stay linear in the text.
  const auto credential_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || std::string_view("._~+/=-").find(c) != std::string_view::npos;
  };
  std::string bearer_done;
  bearer_done.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (starts_with_at(text, i, "bearer", /*any_case=*/true)) {
      std::size_t at = i + 6;
      while (at < text.size() && is_blank(text[at])) ++at;
      std::size_t end = at;
      while (end < text.size() && credential_char(text[end])) ++end;
      if (at > i + 6 && end > at) {
        bearer_done.append(text.substr(i, at - i));
        bearer_done += kRedacted;
        i = end;
        continue;
      }
    }
    bearer_done += text[i++];
  }

  // Key names: anything containing a word that names an API key, a token, a secret or a
  // password (api_key, apiKey, x-api-key, access_token, client_secret, passwd, ...), followed by
  // '=' or ':' (JSON's "key": "value" too) and a value.
  static constexpr std::string_view kWords[] = {"api_key", "api-key", "apikey", "token", "secret",
                                                "password", "passwd", "authorization", "credential"};
  const auto key_char = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.' || c == '-';
  };
  const std::string_view in = bearer_done;
  std::string out;
  out.reserve(in.size());
  std::size_t copied = 0;
  for (std::size_t i = 0; i < in.size(); ++i) {
    bool word = false;
    std::size_t key_end = i;
    for (std::string_view w : kWords) {
      if (starts_with_at(in, i, w, /*any_case=*/true)) {
        word = true;
        key_end = i + w.size();
        break;
      }
    }
    if (!word) continue;
    while (key_end < in.size() && key_char(in[key_end])) ++key_end;
    std::size_t at = key_end;
    if (at < in.size() && in[at] == '"') ++at;  // the end of a quoted JSON key
    while (at < in.size() && is_blank(in[at])) ++at;
    if (at >= in.size() || (in[at] != '=' && in[at] != ':')) continue;
    ++at;
    while (at < in.size() && is_blank(in[at])) ++at;
    std::size_t value_start = at;
    std::size_t value_end = at;
    if (at < in.size() && (in[at] == '"' || in[at] == '\'')) {
      const char quote = in[at];
      value_start = value_end = at + 1;
      while (value_end < in.size() && in[value_end] != quote) value_end += in[value_end] == '\\' ? 2 : 1;
      value_end = std::min(value_end, in.size());
    } else {
      while (value_end < in.size() && !is_blank(in[value_end]) &&
             std::string_view("&\"',;})]>").find(in[value_end]) == std::string_view::npos) {
        ++value_end;
      }
    }
    if (value_end == value_start || in.substr(value_start, value_end - value_start) == kRedacted) continue;
    out.append(in.substr(copied, value_start - copied));
    out += kRedacted;
    copied = value_end;
    i = value_end - 1;
  }
  out.append(in.substr(copied));
  return out;
}

std::optional<CrashEvent> scrub_crash_event(CrashEvent event, std::string_view home) {
  if (event.message) event.message = scrub_text(*event.message, home);
  for (const CrashException& exception : event.exceptions) {
    if (exception.value.find(kIndexedDbLost) != std::string::npos) return std::nullopt;
  }
  for (CrashException& exception : event.exceptions) exception.value = scrub_text(exception.value, home);
  return event;
}

std::string app_settings_context(const SettingsStore& settings) {
  const RecordingSettings& r = settings.recording;
  Json context = Json::object();
  context["fps"] = std::isfinite(r.fps) ? Json(static_cast<double>(r.fps)) : Json(nullptr);
  context["adaptive_fps"] = r.adaptive_fps;
  context["audio_chunk_duration"] = r.audio_chunk_duration;
  context["port"] = r.port;
  context["disable_audio"] = r.disable_audio;
  context["audio_transcription_engine"] = r.audio_transcription_engine;
  context["ocr_engine"] = settings.ocr_engine;
  context["monitor_ids"] = r.monitor_ids;
  context["use_all_monitors"] = r.use_all_monitors;
  context["languages"] = r.languages;
  context["use_pii_removal"] = r.use_pii_removal;
  context["disable_vision"] = r.disable_vision;
  context["enable_input_capture"] = r.enable_input_capture;
  context["enable_accessibility"] = r.enable_accessibility;
  context["auto_start_enabled"] = settings.auto_start_enabled;
  context["platform"] = settings.platform;
  context["embedded_llm_enabled"] = settings.embedded_llm.enabled;
  context["embedded_llm_model"] = settings.embedded_llm.model;
  context["audio_device_count"] = r.audio_devices.size();
  context["ignored_windows_count"] = r.ignored_windows.size();
  context["included_windows_count"] = r.included_windows.size();
  context["ignored_urls_count"] = r.ignored_urls.size();
  context["ai_preset_count"] = settings.ai_presets.size();
  return base::dump_json(context);
}

// ---- The client

struct CrashReporter::Impl {
  CrashReporterOptions options;
  std::string home;

  std::mutex mutex;
  std::condition_variable wake;     // the sender: work or stop
  std::condition_variable drained;  // flush: the queue emptied
  std::optional<std::string> user_id;
  std::map<std::string, Json> contexts;
  std::deque<Json> breadcrumbs;
  std::deque<std::string> queue;  // envelopes waiting to leave
  bool sending = false;           // one envelope is on its way
  bool stopping = false;
  std::thread sender;

  explicit Impl(CrashReporterOptions o) : options(std::move(o)), home(home_folder(options.home)) {}

  std::string envelope_header(const std::string& id) const {
    Json header = {{"event_id", id},
                   {"sent_at", base::format_millis_z(base::now_utc())},
                   {"dsn", options.dsn.text},
                   {"sdk", {{"name", std::string(kSdkName)}, {"version", options.release}}}};
    return base::dump_json(header);
  }

  static std::string item(std::string_view type, const std::string& payload) {
    Json header = {{"type", std::string(type)}, {"length", payload.size()}};
    return base::dump_json(header) + "\n" + payload + "\n";
  }

  // Under mutex: the event's JSON with the scope copied in.
  Json event_json(const CrashEvent& event, const std::string& id) const {
    Json json = {{"event_id", id},
                 {"timestamp", unix_seconds(base::now_utc())},
                 {"platform", "native"},
                 {"level", std::string(level_name(event.level))},
                 {"release", options.release},
                 {"environment", options.environment},
                 {"server_name", options.server_name},
                 {"sdk", {{"name", std::string(kSdkName)}, {"version", options.release}}}};
    if (!event.logger.empty()) json["logger"] = event.logger;
    if (event.message) json["message"] = {{"formatted", *event.message}};
    if (!event.exceptions.empty()) {
      Json values = Json::array();
      for (const CrashException& exception : event.exceptions) {
        values.push_back({{"type", exception.type}, {"value", exception.value}});
      }
      json["exception"] = {{"values", std::move(values)}};
    }
    apply_scope(json);
    return json;
  }

  // Under mutex: the scope (user, contexts, breadcrumbs) added to an event where the event has
  // none of its own; a page's own members are kept.
  void apply_scope(Json& event) const {
    if (user_id && !event.contains("user")) event["user"] = {{"id", *user_id}};
    if (!contexts.empty()) {
      Json& all = event["contexts"];
      if (!all.is_object()) all = Json::object();
      for (const auto& [name, value] : contexts) {
        if (!all.contains(name)) all[name] = value;
      }
    }
    if (!breadcrumbs.empty() && !event.contains("breadcrumbs")) {
      Json values = Json::array();
      for (const Json& crumb : breadcrumbs) values.push_back(crumb);
      event["breadcrumbs"] = {{"values", std::move(values)}};
    }
  }

  // Under mutex.
  void enqueue(std::string envelope) {
    if (stopping) return;
    if (queue.size() >= options.max_queued) queue.pop_front();  // the oldest goes
    queue.push_back(std::move(envelope));
    wake.notify_one();
  }

  void run() {
    base::HttpClient client;
    const std::string auth = "Sentry sentry_version=7, sentry_client=" + std::string(kSdkName) + "/" +
                             options.release + ", sentry_key=" + options.dsn.public_key;
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return stopping || !queue.empty(); });
      if (queue.empty()) return;  // stopping with nothing left
      std::string envelope = std::move(queue.front());
      queue.pop_front();
      sending = true;
      lock.unlock();
      base::HttpRequest request;
      request.method = "POST";
      request.url = options.dsn.envelope_url();
      request.headers = {{"X-Sentry-Auth", auth}};
      request.body = base::RawBody{std::move(envelope), "application/x-sentry-envelope"};
      request.connect_timeout = std::min(request.connect_timeout, options.request_timeout);
      request.timeout = options.request_timeout;
      request.max_response_bytes = 64 * 1024;
      base::Result<base::HttpResponse> sent = client.send(request);
      // Logged outside the lock and only at warning level: a warning becomes a breadcrumb, not
      // another report about reports.
      if (!sent) {
        base::logger(kCrashReportsLogTarget)->warn("crash report not sent: {}", sent.error().message);
      } else if (sent->status < 200 || sent->status > 299) {
        base::logger(kCrashReportsLogTarget)->warn("crash report refused by the service: HTTP {}", sent->status);
      }
      lock.lock();
      sending = false;
      if (queue.empty()) drained.notify_all();
      if (stopping && queue.empty()) return;
    }
  }
};

CrashReporter::CrashReporter(CrashReporterOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->sender = std::thread([impl = impl_.get()] {
    base::set_current_thread_name("crash-reports");
    base::catch_and_log("thread crash-reports", [impl] { impl->run(); });
  });
}

CrashReporter::~CrashReporter() {
  (void)flush(impl_->options.shutdown_timeout);
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    impl_->queue.clear();  // what did not leave in time is dropped
  }
  impl_->wake.notify_all();
  if (impl_->sender.joinable()) impl_->sender.join();
}

void CrashReporter::capture(CrashEvent event) {
  std::optional<CrashEvent> scrubbed = scrub_crash_event(std::move(event), impl_->home);
  if (!scrubbed) return;
  const std::string id = event_id();
  std::lock_guard lock(impl_->mutex);
  const std::string payload = base::dump_json(impl_->event_json(*scrubbed, id));
  impl_->enqueue(impl_->envelope_header(id) + "\n" + Impl::item("event", payload));
}

void CrashReporter::add_breadcrumb(std::string category, std::string message, CrashLevel level) {
  Json crumb = {{"timestamp", unix_seconds(base::now_utc())},
                {"category", std::move(category)},
                {"level", std::string(level_name(level))},
                {"message", scrub_text(message, impl_->home)}};
  std::lock_guard lock(impl_->mutex);
  impl_->breadcrumbs.push_back(std::move(crumb));
  while (impl_->breadcrumbs.size() > impl_->options.max_breadcrumbs) impl_->breadcrumbs.pop_front();
}

void CrashReporter::set_user_id(std::string id) {
  std::lock_guard lock(impl_->mutex);
  impl_->user_id = std::move(id);
}

base::Result<void> CrashReporter::set_context(std::string name, std::string_view json_object) {
  Json value = Json::parse(json_object, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) {
    return base::fail(base::ErrorCode::kInvalidInput, "context " + name + " is not a JSON object");
  }
  std::lock_guard lock(impl_->mutex);
  impl_->contexts[std::move(name)] = std::move(value);
  return {};
}

base::Result<void> CrashReporter::forward_envelope(std::string_view envelope) {
  const auto bad = [](std::string_view why) {
    return base::fail(base::ErrorCode::kInvalidInput, "not an envelope: " + std::string(why));
  };
  std::size_t line_end = envelope.find('\n');
  const Json header = Json::parse(envelope.substr(0, line_end), nullptr, /*allow_exceptions=*/false);
  if (header.is_discarded() || !header.is_object()) return bad("the header is not a JSON object");
  std::string id = event_id();
  if (const auto given = header.find("event_id"); given != header.end() && given->is_string()) {
    id = given->get<std::string>();
  }
  std::string items;
  std::size_t at = line_end == std::string_view::npos ? envelope.size() : line_end + 1;
  while (at < envelope.size()) {
    line_end = envelope.find('\n', at);
    const std::string_view item_line = envelope.substr(at, line_end == std::string_view::npos ? std::string_view::npos
                                                                                             : line_end - at);
    if (item_line.empty()) {  // a trailing blank line
      at = line_end == std::string_view::npos ? envelope.size() : line_end + 1;
      continue;
    }
    const Json item_header = Json::parse(item_line, nullptr, /*allow_exceptions=*/false);
    if (item_header.is_discarded() || !item_header.is_object()) return bad("an item header is not a JSON object");
    at = line_end == std::string_view::npos ? envelope.size() : line_end + 1;
    std::string_view payload;
    if (const auto length = item_header.find("length"); length != item_header.end() && length->is_number_unsigned()) {
      const auto n = length->get<std::size_t>();
      if (envelope.size() - at < n) return bad("an item is shorter than its length");
      payload = envelope.substr(at, n);
      at += n;
      if (at < envelope.size() && envelope[at] == '\n') ++at;
    } else {
      line_end = envelope.find('\n', at);
      payload = envelope.substr(at, line_end == std::string_view::npos ? std::string_view::npos : line_end - at);
      at = line_end == std::string_view::npos ? envelope.size() : line_end + 1;
    }
    const std::string type = text_member(item_header, "type", "");
    if (type == "event") {
      Json event = Json::parse(payload, nullptr, /*allow_exceptions=*/false);
      if (event.is_discarded() || !event.is_object()) return bad("an event is not a JSON object");
      if (!scrub_event_json(event, impl_->home)) continue;
      {
        // The page's breadcrumbs and the settings reach the native scope, not the page.
        std::lock_guard lock(impl_->mutex);
        impl_->apply_scope(event);
      }
      items += Impl::item("event", base::dump_json(event));
    } else if (type == "session" || type == "sessions" || type == "client_report") {
      items += Impl::item(type, std::string(payload));
    }
    // Anything else (attachments, replays, profiles) may hold what the scrub cannot see.
  }
  if (items.empty()) return {};
  std::lock_guard lock(impl_->mutex);
  impl_->enqueue(impl_->envelope_header(id) + "\n" + items);
  return {};
}

bool CrashReporter::flush(std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mutex);
  return impl_->drained.wait_for(lock, limit, [&] { return impl_->queue.empty() && !impl_->sending; });
}

std::chrono::milliseconds CrashReporter::shutdown_timeout() const { return impl_->options.shutdown_timeout; }

const std::string& CrashReporter::release() const { return impl_->options.release; }

// ---- The process's client

std::shared_ptr<CrashReporter> init_crash_reporting(std::string_view dsn, std::string_view version) {
  if (dsn.empty()) {
    base::logger(kCrashReportsLogTarget)->info("crash reporting: no service configured; nothing is sent");
    return nullptr;
  }
  base::Result<CrashDsn> parsed = parse_crash_dsn(dsn);
  if (!parsed) {
    base::logger(kCrashReportsLogTarget)->error("crash reporting off: {}", parsed.error().message);
    return nullptr;
  }
  CrashReporterOptions options;
  options.dsn = std::move(*parsed);
  options.release = "brindlewood@" + std::string(version);
  return std::make_shared<CrashReporter>(std::move(options));
}

void bind_crash_reporter(std::shared_ptr<CrashReporter> reporter) {
  {
    std::lock_guard lock(g_bound_mutex);
    g_bound = reporter;
  }
  if (!reporter) {
    base::set_log_observer(nullptr);
    return;
  }
  std::weak_ptr<CrashReporter> weak = reporter;
  base::set_log_observer([weak](const base::LogRecord& record) {
    std::shared_ptr<CrashReporter> client = weak.lock();
    if (!client || record.level < spdlog::level::info || record.level == spdlog::level::off) return;
    if (record.level >= spdlog::level::err) {
      client->capture(CrashEvent{.level = record.level == spdlog::level::critical ? CrashLevel::kFatal : CrashLevel::kError,
                                 .message = std::string(record.message),
                                 .exceptions = {},
                                 .logger = std::string(record.target)});
    } else {
      client->add_breadcrumb(std::string(record.target), std::string(record.message),
                             record.level == spdlog::level::warn ? CrashLevel::kWarning : CrashLevel::kInfo);
    }
  });
}

std::shared_ptr<CrashReporter> bound_crash_reporter() {
  std::lock_guard lock(g_bound_mutex);
  return g_bound;
}

void attach_settings_context(CrashReporter& reporter, const SettingsStore& settings) {
  reporter.set_user_id(settings.recording.analytics_id);
  (void)reporter.set_context("app_settings", app_settings_context(settings));
}

void add_crash_report_commands(CommandDispatcher& dispatcher, std::shared_ptr<CrashReporter> reporter) {
  if (!reporter) return;
  dispatcher.add(sync_command("plugin:sentry|breadcrumb", [reporter](const CommandContext& c) -> CommandResult {
    auto crumb = c.arg<Json>("breadcrumb");
    if (!crumb) return std::unexpected(crumb.error());
    if (!crumb->is_object()) return std::unexpected(c.invalid("breadcrumb", "expected an object"));
    reporter->add_breadcrumb(text_member(*crumb, "category", "webview"), text_member(*crumb, "message", ""),
                             parse_level(text_member(*crumb, "level", "info")).value_or(CrashLevel::kInfo));
    return Json(nullptr);
  }));
  dispatcher.add(task_command("plugin:sentry|envelope", [reporter](const CommandContext& c) -> CommandResult {
    auto envelope = c.arg<std::string>("envelope");
    if (!envelope) return std::unexpected(envelope.error());
    if (auto forwarded = reporter->forward_envelope(*envelope); !forwarded) return std::unexpected(forwarded.error().message);
    return Json(nullptr);
  }));
}

}  // namespace glimmerbox::app
