// train_voice: the user's own speech of a recent window assigned to a named speaker.

#include <atomic>
#include <set>
#include <thread>

#include "glimmerbox/app/service_commands.h"
#include "glimmerbox/app/settings.h"
#include "glimmerbox/base/http_client.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/percent_decode.h"
#include "glimmerbox/base/runtime.h"

namespace glimmerbox::app {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr std::string_view kTrainingLog = "brindlewood::voice_training";
constexpr int kPollAttempts = 40;

// One training per process: set by the command that starts it, cleared when it ends.
std::atomic<bool> training_in_progress{false};

auto suggestion_commands_log() { return base::logger(kTrainingLog); }

std::string trim_blanks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// Every request to the engine is bounded, though it runs on this machine.
base::HttpRequest engine_request(std::string method, std::string url) {
  base::HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.connect_timeout = 5s;
  request.timeout = 60s;
  return request;
}

// The input-device chunks of the window, as the engine's search finds them; nothing found
// after every attempt is the error.
std::expected<std::uint32_t, std::string> run_voice_training(const std::string& name, const std::string& start,
                                                             const std::string& end, const std::string& engine,
                                                             std::chrono::milliseconds poll) {
  base::HttpClient client;
  std::set<std::int64_t> chunks;
  for (int attempt = 1; attempt <= kPollAttempts && chunks.empty(); ++attempt) {
    std::this_thread::sleep_for(poll);
    // The times go into the query escaped, whatever the page sent.
    auto answer = client.send(engine_request("GET", engine + "/search?content_type=audio&start_time=" +
                                                        base::percent_encode(start) + "&end_time=" +
                                                        base::percent_encode(end) + "&limit=50"));
    const Json body = answer ? Json::parse(answer->body, nullptr, /*allow_exceptions=*/false) : Json();
    if (!answer || body.is_discarded()) {
      suggestion_commands_log()->warn("voice training poll error (attempt {}/{}): {}", attempt, kPollAttempts,
                  answer ? std::string("the answer is not JSON") : answer.error().message);
      continue;
    }
    if (body.is_object() && body.contains("data") && body["data"].is_array()) {
      for (const Json& item : body["data"]) {
        if (!item.is_object() || !item.contains("content") || !item["content"].is_object()) continue;
        const Json& content = item["content"];
        if (content.value("device_type", Json()) != "Input") continue;
        const Json id = content.value("chunk_id", Json());
        if (id.is_number_integer() && (!id.is_number_unsigned() || id.get<std::uint64_t>() <= INT64_MAX)) {
          chunks.insert(id.get<std::int64_t>());
        }
      }
    }
    if (!chunks.empty()) {
      suggestion_commands_log()->info("voice training for '{}': found {} input chunks, assigning speaker", name, chunks.size());
    } else if (attempt % 4 == 0) {
      suggestion_commands_log()->info("voice training for '{}': no input audio yet (attempt {}/{})", name, attempt, kPollAttempts);
    }
  }
  if (chunks.empty()) {
    return std::unexpected("timed out after " + std::to_string(kPollAttempts * poll.count() / 60000) +
                           " minutes \u2014 no input audio found for '" + name + "'");
  }
  std::uint32_t assigned = 0;
  for (const std::int64_t id : chunks) {
    base::HttpRequest request = engine_request("POST", engine + "/speakers/reassign");
    request.body = base::JsonBody{base::dump_json(Json{{"audio_chunk_id", id}, {"new_speaker_name", name}, {"propagate_similar", true}})};
    auto answer = client.send(request);
    if (!answer) {
      suggestion_commands_log()->warn("voice training: reassign chunk {} failed: {}", id, answer.error().message);
    } else if (answer->status < 200 || answer->status > 299) {
      suggestion_commands_log()->warn("voice training: reassign chunk {} got status {}", id,
                                      base::http_status_text(answer->status));
    } else {
      ++assigned;
    }
  }
  // Nothing assigned although chunks were found is a failed training, not a complete one.
  if (assigned == 0) {
    return std::unexpected("no chunk could be assigned: all " + std::to_string(chunks.size()) +
                           " reassign requests failed");
  }
  return assigned;
}

// The training's task: its parameters live in the coroutine frame until it ends.
base::Task<void> voice_training(std::string name, std::string start, std::string end, std::string engine,
                                std::chrono::milliseconds poll) {
  auto job = base::spawn_blocking([&] { return run_voice_training(name, start, end, engine, poll); });
  auto result = co_await std::move(job);
  if (result) {
    suggestion_commands_log()->info("voice training complete for '{}': assigned {} chunks", name, *result);
  } else {
    suggestion_commands_log()->error("voice training failed for '{}': {}", name, result.error());
  }
  training_in_progress = false;
}

}  // namespace

void add_voice_training_command(CommandDispatcher& dispatcher, base::Runtime& runtime, std::chrono::milliseconds poll) {
  dispatcher.add(task_command("train_voice", [&runtime, poll](const CommandContext& ctx) -> CommandResult {
    auto name = ctx.arg<std::string>("name");
    if (!name) return std::unexpected(name.error());
    auto start = ctx.arg<std::string>("startTime");
    if (!start) return std::unexpected(start.error());
    auto end = ctx.arg<std::string>("endTime");
    if (!end) return std::unexpected(end.error());
    std::string trimmed = trim_blanks(*name);
    if (trimmed.empty()) return std::unexpected(std::string("name is required"));
    const SettingsStore settings = get_settings_or_default();
    if (settings.recording.disable_audio) {
      return std::unexpected(std::string("voice training requires audio recording, but audio is disabled in settings"));
    }
    if (training_in_progress.exchange(true)) return std::unexpected(std::string("voice training already in progress"));
    suggestion_commands_log()->info("voice training: starting for '{}' ({} to {})", trimmed, *start, *end);
    const std::string engine = "http://localhost:" + std::to_string(settings.recording.port);
    runtime.spawn(voice_training(std::move(trimmed), *start, *end, engine, poll), "voice training");
    return Json("training started");
  }));
}

}  // namespace glimmerbox::app
