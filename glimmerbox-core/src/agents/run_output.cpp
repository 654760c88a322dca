#include "glimmerbox/core/agents/run_output.h"

#include "glimmerbox/base/utf8.h"
#include "glimmerbox/base/text.h"

namespace glimmerbox::core::agents {
namespace {

}  // namespace

std::string strip_streaming_deltas(std::string_view output) {
  if (output.empty() || output.front() != '{') return std::string(output);
  std::string result;
  bool first = true;
  std::size_t start = 0;
  while (start <= output.size()) {
    const std::size_t end = output.find('\n', start);
    const std::string_view piece = output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const std::string_view trimmed = base::trim(piece);
    const bool fragment = !trimmed.empty() && trimmed.front() == '{' && trimmed.back() == '}' &&
                          (trimmed.find("\"toolcall_delta\"") != std::string_view::npos ||
                           trimmed.find("\"thinking_delta\"") != std::string_view::npos);
    if (!trimmed.empty() && !fragment) {
      if (!first) result += '\n';
      result.append(piece);
      first = false;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return result;
}

std::optional<pipes::LlmErrorKind> classify_run_error(std::string_view stderr_text, std::string_view stdout_text) {
  if (auto kind = pipes::classify_llm_error(stderr_text)) return kind;
  return pipes::classify_llm_error(stdout_text);
}

std::string truncate_with_marker(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  return std::string(base::utf8_prefix(text, limit)) + "…[truncated]";
}

}  // namespace glimmerbox::core::agents
