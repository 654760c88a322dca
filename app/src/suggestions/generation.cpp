// One suggestion run (snapshot, model or templates, tagging), the cache that keeps its result,
// the scheduler that renews it and the two commands that read and renew it.

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "glimmerbox/app/settings.h"
#include "glimmerbox/app/suggestions.h"
#include "glimmerbox/base/http_client.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/base/utf8.h"
#include "glimmerbox/core/unicode_case.h"
#include "suggestion_text.h"

namespace glimmerbox::app::suggestions {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

auto run_log() { return base::logger("brindlewood::suggestions"); }

constexpr std::string_view kEnglishInstructions =
    "Analyze this glimmerbox user's activity (records screen/audio 24/7). Return a JSON object with \"suggestions\" "
    "and \"tags\".\n"
    "\n"
    "Format: {\"suggestions\":[\"suggestion1\",\"suggestion2\",\"suggestion3\",\"suggestion4\"],\"tags\":[\"tag1\","
    "\"tag2\",\"tag3\"]}\n"
    "\n"
    "SUGGESTIONS \u2014 4 natural sentences the user can click to ask about their activity:\n"
    "- all lowercase plain english, NO hyphens, NO question marks\n"
    "- 5-10 words, start with: summarize, show, list, compare, find, what, how much\n"
    "- reference specific apps/people/topics from the data below\n"
    "- example style: \"summarize my slack conversations from today\"\n"
    "\n"
    "TAGS \u2014 3-8 short hyphenated labels for search/filtering:\n"
    "- lowercase with hyphens, no spaces: \"coding\", \"rust\", \"debugging-auth\", \"meeting-with-sarah\"\n"
    "- include: activity type, specific apps, topics, people, projects\n"
    "\n"
    "Output ONLY the JSON on a SINGLE LINE. Do NOT copy examples \u2014 use actual data.\n";

constexpr std::string_view kChineseInstructions =
    "分析这个用户的电脑活动记录（全天候录制屏幕/音频）。返回一个 JSON 对象，包含 \"suggestions\" 和 \"tags\"。\n"
    "\n"
    "格式: {\"suggestions\":[\"建议1\",\"建议2\",\"建议3\",\"建议4\"],\"tags\":[\"标签1\",\"标签2\",\"标签3\"]}\n"
    "\n"
    "SUGGESTIONS \u2014 4 条用户可以点击的自然语言句子，用于查询自己的活动：\n"
    "- 使用简体中文，自然口语风格\n"
    "- 5-15 个字，以动词开头：总结、列出、对比、查找、回顾\n"
    "- 引用下方数据中的具体应用/人物/主题\n"
    "- 示例风格：\"总结今天在 Slack 上的对话\"、\"过去一小时我在做什么\"\n"
    "\n"
    "TAGS \u2014 3-8 个简短标签用于搜索/筛选：\n"
    "- 小写英文用连字符: \"coding\", \"rust\", \"meeting\"\n"
    "- 包含：活动类型、具体应用、主题、人物、项目\n"
    "\n"
    "只输出 JSON，不要其他内容。不要照抄示例 \u2014 使用真实数据。\n";

std::string engine_of(const SuggestionServices& services) {
  if (services.engine_url) return services.engine_url();
  return "http://localhost:" + std::to_string(get_settings_or_default().recording.port);
}

// The body of a fenced block: the lines after the opening fence up to the closing one.
std::string unfence(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    at = end + 1;
  }
  std::string out;
  for (std::size_t i = 1; i < lines.size() && !lines[i].starts_with("```"); ++i) {
    if (i > 1) out += '\n';
    out += lines[i];
  }
  return out;
}

bool model_available(const std::string& model) {
  base::HttpRequest request;
  request.url = model + "/ai/status";
  request.connect_timeout = 3s;
  request.timeout = 3s;
  base::Result<base::HttpResponse> answer = base::HttpClient().send(request);
  if (!answer || answer->status < 200 || answer->status > 299) return false;
  const Json body = Json::parse(answer->body, nullptr, /*allow_exceptions=*/false);
  return body.is_object() && body.contains("available") && body["available"].is_boolean() &&
         body["available"].get<bool>();
}

// The model's answer text, or none when the request failed (logged) or its body is not JSON.
std::optional<std::string> ask_model(const std::string& model, const std::string& prompt) {
  base::HttpRequest request;
  request.method = "POST";
  request.url = model + "/ai/chat/completions";
  request.body = base::JsonBody{base::dump_json(Json{{"messages", Json::array({{{"role", "user"}, {"content", prompt}}})}})};
  request.connect_timeout = 30s;
  request.timeout = 30s;
  base::Result<base::HttpResponse> answer = base::HttpClient().send(request);
  if (!answer) {
    run_log()->warn("suggestions: AI request failed: {}", answer.error().message);
    return std::nullopt;
  }
  if (answer->status < 200 || answer->status > 299) {
    run_log()->warn("suggestions: AI returned status {}", base::http_status_text(answer->status));
    return std::nullopt;
  }
  const Json body = Json::parse(answer->body, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded()) return std::nullopt;
  std::string content;
  if (body.is_object() && body.contains("choices") && body["choices"].is_array() && !body["choices"].empty()) {
    const Json& first = body["choices"][0];
    if (first.is_object() && first.contains("message") && first["message"].is_object()) {
      const Json& message = first["message"];
      if (message.contains("content") && message["content"].is_string()) content = message["content"].get<std::string>();
    }
  }
  return content;
}

// Logged at most once per call; a failing measurement counts as idle.
bool measure_idle(const SuggestionServices& services) {
  try {
    return services.is_cpu_idle ? services.is_cpu_idle() : is_cpu_idle();
  } catch (const std::exception& e) {
    run_log()->warn("suggestions: CPU measurement failed: {}", e.what());
    return true;
  }
}

// Per-processor busy and total jiffies from /proc/stat ("cpuN ..." lines only).
std::vector<std::pair<std::uint64_t, std::uint64_t>> cpu_times() {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  std::ifstream stat("/proc/stat");
  std::string line;
  while (std::getline(stat, line)) {
    if (!line.starts_with("cpu") || line.size() < 4 || line[3] < '0' || line[3] > '9') continue;
    std::istringstream fields(line.substr(line.find(' ')));
    std::uint64_t value = 0;
    std::uint64_t total = 0;
    std::uint64_t idle = 0;
    for (int i = 0; fields >> value; ++i) {
      if (i >= 8) break;  // guest time is already counted in user time
      total += value;
      if (i == 3 || i == 4) idle += value;  // idle, iowait
    }
    out.emplace_back(total - idle, total);
  }
  return out;
}

SuggestionsResult idle_fallback() {
  SuggestionsResult result;
  result.suggestions = generic_suggestions({}, {});
  result.generated_at = base::format_rfc3339(base::now_utc());
  result.mode = "idle";
  return result;
}

SuggestionServices with_defaults(SuggestionServices services, base::Runtime& runtime) {
  if (!services.start_tagging) {
    services.start_tagging = [&runtime](std::string engine, std::vector<std::string> tags) {
      auto tagging = [](std::string engine, std::vector<std::string> tags) -> base::Task<void> {
        co_await base::spawn_blocking([&] { tag_recent_frames(engine, tags); });
      };
      (void)runtime.spawn(tagging(std::move(engine), std::move(tags)), "suggestion tags");
    };
  }
  return services;
}

base::Task<SuggestionsResult> run_in_background(SuggestionServices services, std::string locale) {
  co_return co_await base::spawn_blocking([&] { return build_activity_suggestions(services, locale); });
}

base::Task<CommandResult> regenerate(std::shared_ptr<SuggestionsState> state, SuggestionServices services,
                                     CommandContext ctx) {
  auto locale = ctx.optional_arg<std::string>("locale");
  if (!locale) co_return std::unexpected(locale.error());
  if (*locale) state->set_locale(**locale);
  SuggestionsResult result = co_await run_in_background(std::move(services), state->locale());
  state->store(result);
  co_return result.to_json();
}

}  // namespace

std::string_view instruction_text(std::string_view locale) {
  return locale == "zh" ? kChineseInstructions : kEnglishInstructions;
}

Json SuggestionsResult::to_json() const {
  return Json{{"suggestions", suggestions},
              {"generatedAt", generated_at},
              {"mode", mode},
              {"aiGenerated", ai_generated},
              {"tags", tags}};
}

std::optional<ModelAnswer> parse_model_answer(std::string_view text) {
  std::string body(trim_white_space(text));
  if (body.starts_with("```")) body = unfence(body);
  ModelAnswer answer;
  const std::size_t open = body.find('{');
  const std::size_t close = body.rfind('}');
  if (open != std::string::npos && close != std::string::npos && close >= open) {
    const Json object = Json::parse(body.substr(open, close - open + 1), nullptr, /*allow_exceptions=*/false);
    if (object.is_object()) {
      if (auto it = object.find("suggestions"); it != object.end() && it->is_array()) {
        for (const Json& s : *it) {
          if (s.is_string() && answer.suggestions.size() < 4) answer.suggestions.push_back(s.get<std::string>());
        }
      }
      if (auto it = object.find("tags"); it != object.end() && it->is_array()) {
        for (const Json& t : *it) {
          if (t.is_string() && answer.tags.size() < 8) answer.tags.push_back(core::to_lower_unicode(t.get<std::string>()));
        }
      }
      if (!answer.suggestions.empty()) return answer;
    }
  }
  // A bare list of texts, looked for in the answer as it came.
  const std::size_t first = text.find('[');
  const std::size_t last = text.rfind(']');
  if (first == std::string_view::npos || last == std::string_view::npos || last < first) return std::nullopt;
  const Json list = Json::parse(text.substr(first, last - first + 1), nullptr, /*allow_exceptions=*/false);
  if (!list.is_array() || list.empty()) return std::nullopt;
  ModelAnswer from_list;
  for (const Json& s : list) {
    if (!s.is_string()) return std::nullopt;
    if (from_list.suggestions.size() < 4) from_list.suggestions.push_back(s.get<std::string>());
  }
  return from_list;
}

SuggestionsResult build_activity_suggestions(const SuggestionServices& services, const std::string& locale) {
  const std::string engine = engine_of(services);
  const std::string model = services.model_url ? services.model_url() : engine;
  const ActivitySnapshot snapshot = take_activity_snapshot(engine);
  run_log()->info("suggestions: mode={}, apps={}, windows={}, locale={}", mode_text(snapshot.mode),
                  snapshot.apps.size(), snapshot.windows.size(), locale);
  SuggestionsResult result;
  result.mode = std::string(mode_text(snapshot.mode));
  std::optional<ModelAnswer> answer;
  if (!model_available(model)) {
    run_log()->info("suggestions: Apple Intelligence not available, using templates");
  } else {
    const std::string prompt = std::string(instruction_text(locale)) + "Activity mode: " + result.mode + "\n\n" +
                               build_activity_context(engine, snapshot.apps, snapshot.windows);
    run_log()->debug("suggestions: AI prompt length = {} chars (~{} tokens)", char_count(prompt),
                     char_count(prompt) / 4);
    if (std::optional<std::string> content = ask_model(model, prompt)) {
      run_log()->debug("suggestions AI response: {}", base::utf8_prefix(*content, 300));
      answer = parse_model_answer(*content);
    }
  }
  if (answer) {
    run_log()->info("suggestions: AI generated {} suggestions + {} tags", answer->suggestions.size(), answer->tags.size());
    result.suggestions = std::move(answer->suggestions);
    result.tags = std::move(answer->tags);
    result.ai_generated = true;
  } else {
    TemplateSuggestions templates = template_suggestions(snapshot);
    result.suggestions = std::move(templates.suggestions);
    result.tags = std::move(templates.tags);
  }
  if (!result.tags.empty() && services.start_tagging) services.start_tagging(engine, result.tags);
  if (result.suggestions.size() > 4) result.suggestions.resize(4);
  result.generated_at = base::format_rfc3339(base::now_utc());
  return result;
}

bool is_cpu_idle() {
  const auto before = cpu_times();
  std::this_thread::sleep_for(1s);
  const auto after = cpu_times();
  float sum = 0;
  std::size_t counted = 0;
  for (std::size_t i = 0; i < before.size() && i < after.size(); ++i) {
    const std::uint64_t total = after[i].second - before[i].second;
    const std::uint64_t busy = after[i].first - before[i].first;
    sum += total == 0 ? 0.0F : 100.0F * static_cast<float>(busy) / static_cast<float>(total);
    ++counted;
  }
  const float average = counted == 0 ? 0.0F : sum / static_cast<float>(counted);
  run_log()->debug("suggestions: CPU usage = {:.1f}%", average);
  return 30.0F > average;
}

struct SuggestionsState::Impl {
  mutable std::mutex mutex;
  std::optional<SuggestionsResult> cache;
  std::string locale = "en";
  base::TaskHandle scheduler_task;
};

SuggestionsState::SuggestionsState() : impl_(std::make_unique<Impl>()) {}
SuggestionsState::~SuggestionsState() = default;

std::optional<SuggestionsResult> SuggestionsState::cache() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->cache;
}
void SuggestionsState::store(SuggestionsResult result) {
  std::lock_guard lock(impl_->mutex);
  impl_->cache = std::move(result);
}
std::string SuggestionsState::locale() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->locale;
}
void SuggestionsState::set_locale(std::string locale) {
  if (locale.empty()) return;
  std::lock_guard lock(impl_->mutex);
  impl_->locale = std::move(locale);
}
void SuggestionsState::set_scheduler_task(base::TaskHandle task) {
  std::lock_guard lock(impl_->mutex);
  impl_->scheduler_task = std::move(task);
}
void SuggestionsState::cancel_scheduler() {
  std::lock_guard lock(impl_->mutex);
  impl_->scheduler_task.cancel();
}

base::Task<void> suggestions_scheduler(std::shared_ptr<SuggestionsState> state, SuggestionServices services) {
  run_log()->info("suggestions scheduler: started (10-min interval)");
  co_await base::sleep_for(services.first_delay);
  for (;;) {
    const bool idle = co_await base::spawn_blocking([&] { return measure_idle(services); });
    if (!idle) {
      run_log()->debug("suggestions scheduler: CPU busy, retrying in 60s");
      co_await base::sleep_for(services.busy_retry);
      continue;
    }
    SuggestionsResult result = co_await run_in_background(services, state->locale());
    run_log()->debug("suggestions scheduler: generated {} suggestions (mode={}, ai={})", result.suggestions.size(),
                     result.mode, result.ai_generated);
    state->store(std::move(result));
    co_await base::sleep_for(services.rest);
  }
}

void add_suggestion_commands(CommandDispatcher& dispatcher, base::Runtime& runtime,
                             std::shared_ptr<SuggestionsState> state, SuggestionServices services) {
  services = with_defaults(std::move(services), runtime);
  dispatcher.add(task_command("get_cached_suggestions", [state](const CommandContext& ctx) -> CommandResult {
    auto locale = ctx.optional_arg<std::string>("locale");
    if (!locale) return std::unexpected(locale.error());
    if (*locale) state->set_locale(**locale);
    std::optional<SuggestionsResult> cached = state->cache();
    return cached ? cached->to_json() : idle_fallback().to_json();
  }));
  dispatcher.add(Command{.name = "force_regenerate_suggestions",
                         .sync = {},
                         .async = [state, services](CommandContext ctx) { return regenerate(state, services, std::move(ctx)); }});
}

void start_suggestions_scheduler(base::Runtime& runtime, std::shared_ptr<SuggestionsState> state,
                                 SuggestionServices services) {
  services = with_defaults(std::move(services), runtime);
  state->set_scheduler_task(runtime.spawn(suggestions_scheduler(state, std::move(services)), "suggestions scheduler"));
}

}  // namespace glimmerbox::app::suggestions
