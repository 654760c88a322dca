#include "glimmerbox/core/agents/chat_sessions.h"
#include "glimmerbox/core/agents/agent_status.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <initializer_list>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "glimmerbox/base/json_escape.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/oneshot.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/sorted_json.h"
#include "glimmerbox/base/thread.h"
#include "glimmerbox/base/utf8.h"
#include "glimmerbox/core/agents/process_record.h"
#include "glimmerbox/core/agents/workspace.h"
#include "glimmerbox/base/text.h"

namespace glimmerbox::core::agents {
namespace fs = std::filesystem;
using base::ErrorCode;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kAuthMessage = "API Key 已失效，请重新登录";
constexpr const char* kDefaultModel = "MiniMax-M2.1";
// A command line the agent does not take within this time is a failed write.
constexpr std::chrono::seconds kWriteTimeout{5};
// Agent output nested deeper than this is not parsed (see nested_deeper_than).
constexpr int kMaxAgentLineDepth = 512;
// The output readers' buffer: the default capacity of a Linux pipe.
constexpr std::size_t kLineReaderBuffer = 64 * 1024;

// What the stdout reader hands to a waiting command.
struct PiReply {
  std::optional<bool> success;
  std::optional<std::string> error;
};

// Reply waiters of one session, shared with the stdout readers of its processes.
struct PendingReplies {
  std::mutex mutex;
  std::map<std::string, base::OneShotSender<PiReply>> waiters;

  void put(const std::string& id, base::OneShotSender<PiReply> sender) {
    std::lock_guard lock(mutex);
    waiters.erase(id);
    waiters.emplace(id, std::move(sender));
  }
  std::optional<base::OneShotSender<PiReply>> take(const std::string& id) {
    std::lock_guard lock(mutex);
    auto it = waiters.find(id);
    if (it == waiters.end()) return std::nullopt;
    std::optional<base::OneShotSender<PiReply>> sender(std::move(it->second));
    waiters.erase(it);
    return sender;
  }
  void clear() {
    std::lock_guard lock(mutex);
    waiters.clear();  // each dropped sender tells its waiter the process is gone
  }
};

// Raised once by the first JSON line on stdout; a start waits for it briefly.
struct ReadySignal {
  std::mutex mutex;
  std::condition_variable cv;
  bool raised = false;
  void raise() {
    std::lock_guard lock(mutex);
    raised = true;
    cv.notify_all();
  }
  bool wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [this] { return raised; });
  }
};

// The write end of an agent's stdin, non-blocking so that a write has a time limit.
class StdinPipe {
 public:
  explicit StdinPipe(base::OwnedFd fd) : fd_(std::move(fd)) {
    const int flags = ::fcntl(fd_.get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
  }
  base::Result<void> write_all(std::string_view data, std::chrono::milliseconds limit) {
    std::lock_guard lock(mutex_);
    if (!fd_.valid()) return base::fail(ErrorCode::kClosed, "stdin is closed");
    const auto deadline = Clock::now() + limit;
    while (!data.empty()) {
      const ssize_t written = base::write_without_sigpipe(fd_.get(), data);
      if (written > 0) {
        data.remove_prefix(static_cast<std::size_t>(written));
        continue;
      }
      if (written < 0 && errno == EINTR) continue;
      if (written < 0 && errno != EAGAIN) return base::fail(ErrorCode::kIo, std::strerror(errno));
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return base::fail(ErrorCode::kTimeout, "the agent does not read its input");
      pollfd p{fd_.get(), POLLOUT, 0};
      (void)::poll(&p, 1, static_cast<int>(left));
    }
    return {};
  }
  void close() {
    std::lock_guard lock(mutex_);
    fd_.reset();
  }

 private:
  std::mutex mutex_;
  base::OwnedFd fd_;
};

// Reads lines from a blocking descriptor. One CR right before the LF is dropped; a line longer
// than the cap is cut there and the rest of it skipped. The buffer holds a whole pipe's worth
// (64 KiB), so a reader that fell behind catches up in one read.
class LineReader {
 public:
  LineReader(base::OwnedFd fd, std::size_t cap) : fd_(std::move(fd)), cap_(cap), buffer_(kLineReaderBuffer) {}

  // The next line (lossy UTF-8), nothing at the end of the stream; an error on a read error.
  base::Result<std::optional<std::string>> next(bool& was_cut) {
    was_cut = false;
    std::string line;
    bool skipping = false;
    while (true) {
      if (start_ == end_) {
        const ssize_t n = ::read(fd_.get(), buffer_.data(), buffer_.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          return base::fail(ErrorCode::kIo, std::strerror(errno));
        }
        if (n == 0) {
          if (line.empty() && !skipping) return std::optional<std::string>();
          return std::optional<std::string>(finish(std::move(line), false));
        }
        start_ = 0;
        end_ = static_cast<std::size_t>(n);
      }
      const char* begin = buffer_.data() + start_;
      const void* found = std::memchr(begin, '\n', end_ - start_);
      const std::size_t take = found ? static_cast<std::size_t>(static_cast<const char*>(found) - begin) : end_ - start_;
      if (!skipping) {
        const std::size_t room = cap_ > line.size() ? cap_ - line.size() : 0;
        line.append(begin, std::min(take, room));
        if (take > room) {
          skipping = true;
          was_cut = true;
        }
      }
      start_ += take;
      if (found) {
        ++start_;
        return std::optional<std::string>(finish(std::move(line), !skipping));
      }
    }
  }

 private:
  std::string finish(std::string line, bool ended_by_lf) {
    if (ended_by_lf && !line.empty() && line.back() == '\r') line.pop_back();
    if (base::is_valid_utf8(line)) return line;
    return base::utf8_lossy(line);
  }

  base::OwnedFd fd_;
  std::size_t cap_;
  std::vector<char> buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

// Feeds each line of `reader` to `on_line(line, was_cut)` until the stream ends or a read
// fails (logged).
template <class OnLine>
void for_each_line(LineReader& reader, OnLine on_line) {
  while (true) {
    bool cut = false;
    auto next = reader.next(cut);
    if (!next) {
      base::logger(kAgentLogTarget)->error("I/O error reading pi output: {}", next.error().message);
      return;
    }
    if (!*next) return;
    on_line(**next, cut);
  }
}

// `text` (valid UTF-8) as a JSON string.
std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  base::append_json_escaped(out, text);
  out += '"';
  return out;
}

// Whether `text` opens more than `limit` arrays or objects inside one another (brackets in
// strings do not count). The JSON library parses any depth but writes a value out again by
// recursion, so one output line of a few hundred KiB of brackets would overflow the reader's
// stack and take the application down.
bool nested_deeper_than(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// One output line as the readers relay it.
struct AgentLine {
  bool is_json = false;
  std::string type;     // the object's "type" when it is a string
  std::string payload;  // the pi_event payload, when the line is JSON
  json value;           // the parsed line, only for the types whose members the readers look at
};

// Reads `line` and builds its pi_event payload: the line's value written out again (keys
// sorted, no blanks) beside the session id. The usual line is rewritten without a document;
// `parse_types` lists the types whose value the caller needs parsed all the same.
AgentLine read_agent_line(const std::string& line, const std::string& session_id,
                          std::initializer_list<std::string_view> parse_types) {
  AgentLine out;
  out.payload.reserve(line.size() + session_id.size() + 32);
  out.payload = "{\"event\":";
  std::string_view type;
  if (base::append_sorted_json(line, out.payload, &type)) {
    out.is_json = true;
    out.type = type;
    if (std::find(parse_types.begin(), parse_types.end(), type) != parse_types.end()) {
      out.value = json::parse(line, nullptr, /*allow_exceptions=*/false);
    }
  } else {
    // Deeper lines are relayed as text only, like lines that are not JSON.
    const bool too_deep = nested_deeper_than(line, kMaxAgentLineDepth);
    if (!too_deep) out.value = json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (too_deep || out.value.is_discarded()) {
      out.payload.clear();
      return out;
    }
    out.is_json = true;
    if (out.value.is_object() && out.value.contains("type") && out.value["type"].is_string()) {
      out.type = out.value["type"].get<std::string>();
    }
    out.payload += out.value.dump(-1, ' ', false, json::error_handler_t::replace);
  }
  out.payload += ",\"sessionId\":\"";
  base::append_json_escaped(out.payload, session_id);
  out.payload += "\"}";
  return out;
}

void emit_logged(AppEventSink& events, const char* event, std::string payload, const char* failure) {
  if (auto r = events.emit(event, std::move(payload)); !r && failure != nullptr) {
    base::logger(kAgentLogTarget)->error(fmt::runtime(failure), r.error().message);
  }
}

struct StdoutReader {
  std::shared_ptr<AppEventSink> events;
  std::string session_id;
  std::uint32_t pid;
  std::shared_ptr<ReadySignal> ready;
  std::shared_ptr<PendingReplies> pending;
  std::shared_ptr<std::atomic<bool>> terminated_emitted;

  void operator()(LineReader reader) {
    const auto log = base::logger(kAgentLogTarget);
    log->info("Pi stdout reader started (pid: {}, session: {})", pid, session_id);
    std::size_t count = 0;
    bool raised = false;
    for_each_line(reader, [&](const std::string& line, bool cut) {
      ++count;
      if (cut) log->warn("Pi stdout line #{} was longer than the line limit and was cut", count);
      AgentLine parsed = read_agent_line(line, session_id, {"response", "pi_error"});
      const std::string& type = parsed.type;
      log->debug("Pi stdout #{} (pid {}, session {}): type={}", count, pid, session_id, type.empty() ? "non-json" : type);
      if (parsed.is_json && !raised) {
        raised = true;
        ready->raise();
      }
      if (parsed.is_json) {
        const json& value = parsed.value;
        if (type == "response" && value.contains("id") && value["id"].is_string()) route_reply(value);
        emit_logged(*events, "pi_event", std::move(parsed.payload), "Failed to emit pi_event: {}");
        if (type == "pi_error") {
          std::string text;
          const char* member = value.contains("payload") ? "payload" : "error";
          if (value.contains(member) && value[member].is_string()) text = value[member].get<std::string>();
          for (const char* marker : {"401", "403", "AUTH_INVALID", "Unauthorized", "api_key"}) {
            if (text.find(marker) == std::string::npos) continue;
            emit_logged(*events, "pi_error", json_string(kAuthMessage), "Failed to emit pi_error for auth failure: {}");
            log->debug("pi_error: detected HTTP 401/403 auth failure, emitted re-auth message");
            break;
          }
        }
      } else {
        log->warn("Pi stdout not JSON: (line: {})", base::utf8_prefix(line, 100));
      }
      emit_logged(*events, "pi_output", json_string(line), "Failed to emit pi_output: {}");
    });
    log->info("Pi stdout reader ended (pid: {}, session: {}), processed {} lines", pid, session_id, count);
    bool expected = false;
    if (terminated_emitted->compare_exchange_strong(expected, true)) {
      (void)events->emit("pi_terminated", json{{"sessionId", session_id}, {"pid", pid}}.dump());
    } else {
      log->debug("Pi stdout reader: pi_terminated already emitted for this session, skipping");
    }
  }

  void route_reply(const json& value) {
    auto sender = pending->take(value["id"].get<std::string>());
    if (!sender) return;
    PiReply reply;
    const auto success = value.find("success");
    const auto error = value.find("error");
    if (success != value.end() && !success->is_null()) {
      if (!success->is_boolean()) return;  // unreadable: dropping the sender fails the wait
      reply.success = success->get<bool>();
    }
    if (error != value.end() && !error->is_null()) {
      if (!error->is_string()) return;
      reply.error = error->get<std::string>();
    }
    (void)sender->send(std::move(reply));
  }
};

struct StderrReader {
  std::shared_ptr<AppEventSink> events;
  std::string session_id;

  void operator()(LineReader reader) {
    const auto log = base::logger(kAgentLogTarget);
    log->info("Pi stderr reader started (session: {})", session_id);
    for_each_line(reader, [&](const std::string& line, bool) {
      AgentLine parsed = read_agent_line(line, session_id, {});
      if (parsed.is_json) {
        log->debug("Pi stderr JSON (session {}): type={}", session_id, parsed.type.empty() ? "?" : parsed.type);
        emit_logged(*events, "pi_event", std::move(parsed.payload), "Failed to emit pi_event from stderr: {}");
        emit_logged(*events, "pi_output", json_string(line), "Failed to emit pi_output from stderr: {}");
      } else {
        for (const char* marker : {"401", "403", "Unauthorized"}) {
          if (line.find(marker) == std::string::npos) continue;
          emit_logged(*events, "pi_error", json_string(kAuthMessage),
                      "Failed to emit pi_error from stderr for auth failure: {}");
          log->debug("Pi stderr: detected HTTP 401/403 auth failure in stderr");
          break;
        }
        log->warn("Pi stderr: {}", base::utf8_prefix(line, 500));
      }
      (void)events->emit("pi_log", json_string(line));
    });
    log->info("Pi stderr reader ended (session: {})", session_id);
  }
};

class NoChatGptSignIn final : public ChatGptTokenSource {
 public:
  base::Result<std::string> access_token() override {
    return base::fail(ErrorCode::kNotFound, "not logged in to ChatGPT");
  }
};

}  // namespace

std::shared_ptr<ChatGptTokenSource> no_chatgpt_sign_in() { return std::make_shared<NoChatGptSignIn>(); }

std::string PiInfo::to_json() const {
  nlohmann::ordered_json out;
  out["running"] = running;
  out["projectDir"] = project_dir ? nlohmann::ordered_json(*project_dir) : nlohmann::ordered_json(nullptr);
  out["pid"] = pid ? nlohmann::ordered_json(*pid) : nlohmann::ordered_json(nullptr);
  out["sessionId"] = session_id ? nlohmann::ordered_json(*session_id) : nlohmann::ordered_json(nullptr);
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

struct PiChatManager::Impl {
  struct Session {
    std::optional<base::Child> child;
    std::shared_ptr<StdinPipe> stdin_pipe;
    std::optional<std::string> project_dir;
    Clock::time_point last_activity = Clock::now();
    std::uint64_t counter = 0;
    std::shared_ptr<PendingReplies> pending = std::make_shared<PendingReplies>();
    std::shared_ptr<std::atomic<bool>> terminated_emitted = std::make_shared<std::atomic<bool>>(false);
    // The last process of this session that was found ended, and how: a start reports it even
    // when another call found it ended first.
    std::optional<std::pair<int, base::ExitStatus>> ended;
  };

  Impl(AgentPaths p, std::shared_ptr<AppEventSink> e, std::shared_ptr<InstallState> i,
       std::shared_ptr<ChatGptTokenSource> c, ChatOptions o)
      : paths(std::move(p)),
        events(std::move(e)),
        install(std::move(i)),
        chatgpt(std::move(c)),
        options(o),
        record(paths.agent_dir() / "chat-processes.json") {}

  // Fixed but for the package, which the settings may change while the application runs
  // (read through current_paths()).
  const AgentPaths paths;
  const std::shared_ptr<AppEventSink> events;
  const std::shared_ptr<InstallState> install;
  const std::shared_ptr<ChatGptTokenSource> chatgpt;
  const ChatOptions options;
  AgentProcessRecord record;

  std::mutex mutex;
  std::vector<std::pair<std::string, Session>> table;  // in insertion order

  mutable std::mutex package_mutex;
  std::optional<AgentPackage> package;  // guarded by package_mutex; set when it replaced the first

  AgentPaths current_paths() const {
    AgentPaths now = paths;
    std::lock_guard lock(package_mutex);
    if (package) now.package = *package;
    return now;
  }

  Session* find(const std::string& id) {
    for (auto& [key, session] : table) {
      if (key == id) return &session;
    }
    return nullptr;
  }

  // Caller holds `mutex`.
  bool is_running(Session& s) {
    if (!s.child) return false;
    auto state = s.child->try_wait();
    if (!state) {
      base::logger(kAgentLogTarget)->warn("Failed to check Pi process status: {}", state.error().message);
      return true;
    }
    if (!*state) return true;
    base::logger(kAgentLogTarget)->info("Pi process (pid {}) has exited with status: {}", s.child->pid(), (*state)->describe());
    s.ended = std::pair{s.child->pid(), **state};
    record.remove(s.child->pid());
    s.child.reset();
    if (s.stdin_pipe) s.stdin_pipe->close();
    s.stdin_pipe.reset();
    return false;
  }

  PiInfo info_of(Session& s, const std::string& id) {
    PiInfo info;
    info.running = is_running(s);
    if (s.child) info.pid = static_cast<std::uint32_t>(s.child->pid());
    info.project_dir = s.project_dir;
    info.session_id = id;
    return info;
  }

  // Takes the process out of the session (caller holds `mutex`); the caller ends it with
  // end_process once the lock is released, so a slow death holds up no other command.
  std::optional<base::Child> take_process(Session& s) {
    std::optional<base::Child> child = std::move(s.child);
    s.child.reset();
    // Ended by us from here on, so no longer an orphan candidate for a start running meanwhile.
    if (child) record.remove(child->pid());
    if (child && s.stdin_pipe) (void)s.stdin_pipe->write_all("{\"type\":\"abort\"}\n", std::chrono::milliseconds(100));
    if (s.stdin_pipe) s.stdin_pipe->close();
    s.stdin_pipe.reset();
    s.project_dir.reset();
    s.pending->clear();
    return child;
  }

  void end_process(std::optional<base::Child> child) {
    if (!child) return;
    const int pid = child->pid();
    if (auto r = child->terminate(options.stop_grace); !r) {
      base::logger(kAgentLogTarget)->error("Failed to kill pi child process: {}", r.error().message);
    }
    record.remove(pid);
  }

  // Writes one command (caller holds `mutex`). With `reply`, the waiter is registered under
  // the request id before the line is written.
  base::Result<std::string> send_command(Session& s, json command,
                                         std::optional<base::OneShotReceiver<PiReply>>* reply) {
    const auto log = base::logger(kAgentLogTarget);
    if (!is_running(s)) return base::fail(ErrorCode::kClosed, "Pi process has died");
    s.last_activity = Clock::now();
    const std::string id = "req_" + std::to_string(++s.counter);
    if (command.is_object()) command["id"] = id;
    const std::string text = command.dump(-1, ' ', false, json::error_handler_t::replace);
    if (!s.stdin_pipe) return base::fail(ErrorCode::kClosed, "Pi not running");
    std::string type = "?";
    if (command.is_object() && command.contains("type") && command["type"].is_string()) type = command["type"];
    log->info("Sending to Pi ({}): type={}, child_pid={}, bytes={}", id, type, s.child->pid(), text.size() + 1);
    if (reply != nullptr) {
      auto [tx, rx] = base::make_oneshot<PiReply>();
      s.pending->put(id, std::move(tx));
      reply->emplace(std::move(rx));
    }
    if (auto r = s.stdin_pipe->write_all(text + "\n", kWriteTimeout); !r) {
      if (reply != nullptr) {
        (void)s.pending->take(id);
        reply->reset();
      }
      return base::fail(ErrorCode::kIo, "Failed to write to Pi stdin: " + r.error().message);
    }
    log->info("Sent to Pi ({}): flushed ok", id);
    return id;
  }

  base::Result<base::OneShotReceiver<PiReply>> send_with_reply(const std::string& session_id, const char* type) {
    std::lock_guard lock(mutex);
    Session* s = find(session_id);
    if (s == nullptr) return base::fail(ErrorCode::kNotFound, "Pi not initialized");
    if (!is_running(*s)) return base::fail(ErrorCode::kClosed, "Pi is not running");
    std::optional<base::OneShotReceiver<PiReply>> reply;
    auto sent = send_command(*s, json{{"type", type}}, &reply);
    if (!sent) return base::fail(sent.error());
    return std::move(*reply);
  }

  base::Result<void> reply_outcome(const char* name, base::Result<PiReply> reply) {
    if (!reply) {
      if (reply.error().code == ErrorCode::kTimeout) {
        const std::string text = fmt::format("Timed out waiting for Pi {} response", name);
        base::logger(kAgentLogTarget)->warn("{}", text);
        return base::fail(ErrorCode::kTimeout, text);
      }
      return base::fail(ErrorCode::kClosed, fmt::format("Pi process died while waiting for {} response", name));
    }
    if (reply->success == true) return {};
    return base::fail(ErrorCode::kUnavailable, reply->error.value_or(fmt::format("{} failed", name)));
  }

  base::Result<void> command_with_reply(const std::string& session_id, const char* name) {
    auto rx = send_with_reply(session_id, name);
    if (!rx) return base::fail(rx.error());
    return reply_outcome(name, rx->recv_blocking(base::deadline_after(options.reply_timeout)));
  }

  base::Result<PiInfo> start(const ChatStart& start);
};

base::Result<PiInfo> PiChatManager::Impl::start(const ChatStart& request) {
  const auto log = base::logger(kAgentLogTarget);
  const AgentPaths paths = current_paths();
  const std::string project(base::trim(request.project_dir));
  if (project.empty()) return base::fail(ErrorCode::kInvalidInput, "Project directory is required");
  std::error_code ec;
  fs::create_directories(project, ec);
  if (ec) return base::fail(ErrorCode::kIo, "Failed to create project directory: " + ec.message());
  if (auto r = install_pi_skills(project); !r) {
    return base::fail(r.error().code, "Failed to install glimmerbox skills: " + r.error().message);
  }
  const auto& config = request.provider_config;
  const bool cloud = !config || config->provider == "pi" || config->provider == "glimmerbox-cloud";
  if (auto r = sync_web_search_extension(project, cloud ? "glimmerbox" : config->provider); !r) {
    return base::fail(r.error().code, std::string(cloud ? "Failed to write web-search extension: "
                                                        : "Failed to remove web-search extension: ") +
                                          r.error().message);
  }
  auto config_dir = paths.config_dir();
  if (!config_dir) return base::fail(ErrorCode::kNotFound, "Could not find home directory");
  if (auto r = write_pi_chat_models_config(*config_dir, request.user_token, config); !r) return base::fail(r.error());

  std::string provider = "glimmerbox";
  std::string model = kDefaultModel;
  if (config) {
    const std::string& p = config->provider;
    provider = p == "openai"           ? "openai-byok"
               : p == "custom"         ? "custom"
               : p == "native-ollama"  ? "ollama"
               : p == "anthropic"      ? "anthropic-byok"
               : p == "openai-chatgpt" ? "openai-chatgpt"
                                       : "glimmerbox";
    model = resolve_chat_cloud_model(config->model, provider);
  }
  // The ChatGPT token is fetched before the lock: it may take a network round trip.
  std::optional<std::string> chatgpt_token;
  if (config && config->provider == "openai-chatgpt") {
    auto token = chatgpt->access_token();
    if (!token) {
      return base::fail(ErrorCode::kPermissionDenied,
                        "ChatGPT OAuth token unavailable: " + token.error().message + ". Please sign in again.");
    }
    chatgpt_token = *token;
  }

  // A first install still running is waited for before the lock: the wait can last a minute,
  // and every other session, and the stop at exit, needs the lock meanwhile.
  if (!find_pi_entry(paths) && !install->done()) {
    log->info("Pi not found yet, waiting for background install to finish...");
    const auto until = Clock::now() + options.install_wait;
    while (!install->done() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  std::vector<std::optional<base::Child>> doomed;
  std::shared_ptr<ReadySignal> ready = std::make_shared<ReadySignal>();
  PiInfo info;
  std::uint32_t pid = 0;
  std::string bun_text = "NOT FOUND";
  {
    std::unique_lock lock(mutex);
    if (Session* old = find(request.session_id); old != nullptr && is_running(*old)) {
      log->info("Stopping existing pi instance (pid Some({})) for session '{}' to start new one", old->child->pid(),
                request.session_id);
      doomed.push_back(take_process(*old));
    }
    bool any_running = false;
    for (auto& [key, session] : table) {
      if (is_running(session)) {
        any_running = true;
        break;
      }
    }
    if (any_running) {
      log->debug("Managed Pi child is alive, skipping orphan cleanup");
    } else {
      // Only processes we recorded, whose executable, owner and start time still match.
      (void)record.kill_orphans(options.stop_grace);
    }
    if (table.size() >= options.max_sessions && find(request.session_id) == nullptr) {
      auto victim = table.end();
      for (auto it = table.begin(); it != table.end(); ++it) {
        if (it->first == "chat" || it->first == request.session_id) continue;
        if (victim == table.end() || it->second.last_activity < victim->second.last_activity) victim = it;
      }
      if (victim != table.end()) {
        log->info("Evicting Pi session '{}' to make room for '{}'", victim->first, request.session_id);
        doomed.push_back(take_process(victim->second));
        table.erase(victim);
      }
    }
    Session fresh;
    if (Session* existing = find(request.session_id)) {
      *existing = std::move(fresh);
    } else {
      table.emplace_back(request.session_id, std::move(fresh));
    }
    Session& session = *find(request.session_id);

    const auto entry = find_pi_entry(paths);
    const auto bun = find_bun(paths);
    if (!entry) {
      lock.unlock();
      for (auto& child : doomed) end_process(std::move(child));
      // One plain sentence for the chat; the install's own words stay in its status (pi_check
      // and /health give them as the detail).
      if (!bun) {
        return base::fail(ErrorCode::kNotFound, "The coding agent " + paths.package.spec() +
                                                    " cannot run: bun, the program that installs and runs it, "
                                                    "was not found.");
      }
      const AgentStatus status = read_agent_status(paths);
      std::string message = status.reason();
      if (message.empty()) message = "The coding agent " + paths.package.spec() + " is not installed.";
      return base::fail(ErrorCode::kNotFound, std::move(message));
    }
    if (bun) bun_text = bun->string();
    log->info("Starting pi from {} in dir: {} with provider: {} model: {} bun: {}", entry->string(), project, provider,
              model, bun_text);
    const AgentCommand command = agent_command(paths, *entry);
    base::ProcessOptions options_;
    options_.program = command.program;
    options_.args = command.args;
    options_.args.insert(options_.args.end(), {"--mode", "rpc", "--provider", provider, "--model", model});
    options_.working_dir = project;
    options_.stdin_mode = base::StdinMode::kPipe;
    options_.new_process_group = true;
    if (command.bun_dir) {
      // The agent's shell tool runs bash; the system's is put in front of bun's folder so that
      // a PATH without it still finds one.
      std::string path = path_with_front(*command.bun_dir);
      log->debug("Injected bun dir into PATH for pi: {}", command.bun_dir->string());
      if (::access("/bin/bash", X_OK) == 0) {
        path = "/bin:" + path;
        log->info("Injected bash dir into PATH for pi: {}", "/bin");
      } else {
        log->warn("bash not available — Pi's bash tool may fail");
      }
      options_.env_changes.emplace_back("PATH", std::move(path));
    }
    if (request.user_token) options_.env_changes.emplace_back("GLIMMERBOX_API_KEY", *request.user_token);
    if (request.device_id) options_.env_changes.emplace_back("BRINDLEWOOD_DEVICE_ID", *request.device_id);
    if (chatgpt_token) options_.env_changes.emplace_back("OPENAI_CHATGPT_TOKEN", *chatgpt_token);
    if (config && config->api_key && !config->api_key->empty()) {
      const std::string& p = config->provider;
      const char* variable = p == "anthropic" ? "ANTHROPIC_API_KEY"
                             : p == "openai"  ? "OPENAI_API_KEY"
                             : p == "custom"  ? "CUSTOM_API_KEY"
                                              : nullptr;
      if (variable != nullptr) options_.env_changes.emplace_back(variable, *config->api_key);
    }
    auto spawned = base::spawn_process(options_);
    if (!spawned) {
      lock.unlock();
      for (auto& child : doomed) end_process(std::move(child));
      return base::fail(spawned.error().code, "Failed to spawn pi: " + spawned.error().message);
    }
    pid = static_cast<std::uint32_t>(spawned->pid());
    log->info("Pi started with PID: {}", pid);
    record.add(static_cast<int>(pid));
    base::ChildPipes pipes = spawned->release_pipes();
    session.child.emplace(std::move(*spawned));
    session.stdin_pipe = std::make_shared<StdinPipe>(std::move(pipes.stdin_fd));
    session.project_dir = project;
    session.last_activity = Clock::now();
    info = info_of(session, request.session_id);

    // The readers own the read ends; they end when the process group is gone.
    StdoutReader out{events, request.session_id, pid, ready, session.pending, session.terminated_emitted};
    std::thread(
        [out, reader = LineReader(std::move(pipes.stdout_fd), options.max_line_bytes)]() mutable {
          base::set_current_thread_name("pi-stdout");
          out(std::move(reader));
        })
        .detach();
    StderrReader err{events, request.session_id};
    std::thread(
        [err, reader = LineReader(std::move(pipes.stderr_fd), options.max_line_bytes)]() mutable {
          base::set_current_thread_name("pi-stderr");
          err(std::move(reader));
        })
        .detach();
  }
  for (auto& child : doomed) end_process(std::move(child));

  if (ready->wait_for(options.readiness_wait)) {
    log->info("Pi readiness signal received (pid: {})", pid);
  } else {
    log->debug("Pi readiness timeout after {}s (pid: {}), checking if alive",
               std::chrono::duration_cast<std::chrono::seconds>(options.readiness_wait).count(), pid);
  }
  std::lock_guard lock(mutex);
  Session* session = find(request.session_id);
  if (session != nullptr && session->child && session->child->pid() == static_cast<int>(pid)) (void)is_running(*session);
  // Ended already, whether this check or another call (an info, say) found it so.
  if (session != nullptr && !session->child && session->ended && session->ended->first == static_cast<int>(pid)) {
    const base::ExitStatus& status = session->ended->second;
    const int code = status.signal != 0 ? -status.signal : status.code;
    log->error("Pi process exited immediately with code {} — check 'Pi stderr:' warnings above for details (bun path: {})",
               code, bun_text);
    return base::fail(ErrorCode::kIo, fmt::format("Pi exited immediately with code {} (bun: {}). Check app logs "
                                                  "for 'Pi stderr:' lines.",
                                                  code, bun_text));
  }
  return info;
}

PiChatManager::PiChatManager(AgentPaths paths, std::shared_ptr<AppEventSink> events,
                             std::shared_ptr<InstallState> install, std::shared_ptr<ChatGptTokenSource> chatgpt,
                             ChatOptions options)
    : impl_(std::make_shared<Impl>(std::move(paths), std::move(events), std::move(install), std::move(chatgpt),
                                   options)) {}

PiChatManager::~PiChatManager() { stop_all(); }

base::Result<PiInfo> PiChatManager::start(const ChatStart& start) { return impl_->start(start); }

void PiChatManager::set_package(AgentPackage package) {
  std::lock_guard lock(impl_->package_mutex);
  impl_->package = std::move(package);
}

base::Result<PiInfo> PiChatManager::update_config(const std::optional<std::string>& user_token,
                                                 const std::optional<PiProviderConfig>& provider_config) {
  auto shown = [&](auto member) {
    return provider_config ? fmt::format("Some({})", json_string((*provider_config).*member)) : std::string("None");
  };
  // The key is never logged.
  base::logger(kAgentLogTarget)
      ->info("Pi preset changed (provider: {}, model: {}) — restarting chat session", shown(&PiProviderConfig::provider),
             shown(&PiProviderConfig::model));
  ChatStart start;
  start.project_dir = (impl_->paths.data_dir / "pi-chat").string();
  start.user_token = user_token;
  start.provider_config = provider_config;
  return impl_->start(start);
}

base::Result<void> PiChatManager::prompt(const std::string& session_id, const std::string& message,
                                         const std::vector<PiImage>& images) {
  std::lock_guard lock(impl_->mutex);
  Impl::Session* s = impl_->find(session_id);
  if (s == nullptr) return base::fail(ErrorCode::kNotFound, "Pi not initialized");
  if (!impl_->is_running(*s)) return base::fail(ErrorCode::kClosed, "Pi is not running");
  json command = {{"type", "prompt"}, {"message", message}};
  if (!images.empty()) {
    json list = json::array();
    for (const PiImage& image : images) {
      list.push_back({{"type", image.type}, {"mimeType", image.mime_type}, {"data", image.data}});
    }
    command["images"] = std::move(list);
  }
  auto sent = impl_->send_command(*s, std::move(command), nullptr);
  if (!sent) return base::fail(sent.error());
  return {};
}

base::Result<void> PiChatManager::abort(const std::string& session_id) {
  return impl_->command_with_reply(session_id, "abort");
}

base::Result<void> PiChatManager::new_session(const std::string& session_id) {
  return impl_->command_with_reply(session_id, "new_session");
}

PiInfo PiChatManager::stop(const std::string& session_id) {
  base::logger(kAgentLogTarget)->info("Stopping pi sidecar for session: {}", session_id);
  std::optional<base::Child> child;
  PiInfo info;
  {
    std::lock_guard lock(impl_->mutex);
    Impl::Session* s = impl_->find(session_id);
    if (s == nullptr) return info;
    child = impl_->take_process(*s);
    info = impl_->info_of(*s, session_id);
  }
  impl_->end_process(std::move(child));
  return info;
}

PiInfo PiChatManager::info(const std::string& session_id) {
  std::lock_guard lock(impl_->mutex);
  Impl::Session* s = impl_->find(session_id);
  if (s == nullptr) return PiInfo{};
  return impl_->info_of(*s, session_id);
}

void PiChatManager::stop_all() {
  base::logger(kAgentLogTarget)->info("Cleaning up pi on app exit");
  std::vector<std::optional<base::Child>> doomed;
  {
    std::lock_guard lock(impl_->mutex);
    for (auto& [id, session] : impl_->table) {
      if (!session.child) continue;
      base::logger(kAgentLogTarget)->info("Stopping Pi session '{}' on cleanup", id);
      doomed.push_back(impl_->take_process(session));
    }
  }
  for (auto& child : doomed) impl_->end_process(std::move(child));
}

base::Task<base::Result<PiInfo>> PiChatManager::start_async(ChatStart start) {
  auto impl = impl_;
  auto task = base::spawn_blocking([impl, start = std::move(start)] { return impl->start(start); });
  co_return co_await std::move(task);
}

base::Task<base::Result<void>> PiChatManager::abort_async(std::string session_id) {
  return command_with_reply_async(impl_, std::move(session_id), "abort");
}

base::Task<base::Result<void>> PiChatManager::new_session_async(std::string session_id) {
  return command_with_reply_async(impl_, std::move(session_id), "new_session");
}

base::Task<base::Result<void>> PiChatManager::command_with_reply_async(std::shared_ptr<Impl> impl,
                                                                       std::string session_id, const char* name) {
  // Sending takes the session lock on the blocking pool; the wait for the reply does not.
  auto sent = base::spawn_blocking([impl, session_id, name] { return impl->send_with_reply(session_id, name); });
  auto rx = co_await std::move(sent);
  if (!rx) co_return base::fail(rx.error());
  auto reply = rx->recv(base::deadline_after(impl->options.reply_timeout));
  auto got = co_await std::move(reply);
  co_return impl->reply_outcome(name, std::move(got));
}

}  // namespace glimmerbox::core::agents
