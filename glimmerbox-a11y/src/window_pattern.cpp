// User window-title patterns on PCRE2. Only compile can fail; searches run under a step limit so
// a pathological pattern cannot stall the input thread that checks titles.

#define PCRE2_CODE_UNIT_WIDTH 8
#include "glimmerbox/a11y/window_pattern.h"

#include <pcre2.h>

#include <algorithm>

#include "glimmerbox/a11y/ui_event.h"
#include "glimmerbox/db/text_position.h"

namespace glimmerbox::a11y {

struct WindowPattern::Impl {
  std::string source;
  pcre2_code* code = nullptr;
  ~Impl() { pcre2_code_free(code); }
};

namespace {
constexpr std::uint32_t kMatchLimit = 100'000;
}  // namespace

base::Result<WindowPattern> WindowPattern::compile(std::string_view pattern) {
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error_code, &error_offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error_code, message, sizeof(message));
    return base::fail(base::ErrorCode::kInvalidInput, "invalid window pattern '" + std::string(pattern) +
                                                          "': " + reinterpret_cast<const char*>(message) +
                                                          " at offset " + std::to_string(error_offset));
  }
  auto impl = std::make_shared<Impl>();
  impl->source = std::string(pattern);
  impl->code = code;
  return WindowPattern(std::move(impl));
}

bool WindowPattern::matches(std::string_view title) const {
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
  pcre2_match_context* context = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(context, kMatchLimit);
  const int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(title.data()), title.size(), 0, 0, data, context);
  pcre2_match_context_free(context);
  pcre2_match_data_free(data);
  return rc >= 0;
}

const std::string& WindowPattern::source() const { return impl_->source; }

bool is_app_excluded(const UiCaptureConfig& config, std::string_view app_name) {
  if (!config.enabled) return true;
  const std::string lower = db::lowercase_text(app_name);
  return std::any_of(config.excluded_apps.begin(), config.excluded_apps.end(), [&](const std::string& entry) {
    return lower.find(db::lowercase_text(entry)) != std::string::npos;
  });
}

bool is_title_excluded(const UiCaptureConfig& config, std::string_view title) {
  if (!config.enabled) return true;
  return std::any_of(config.excluded_window_patterns.begin(), config.excluded_window_patterns.end(),
                     [&](const WindowPattern& pattern) { return pattern.matches(title); });
}

}  // namespace glimmerbox::a11y
