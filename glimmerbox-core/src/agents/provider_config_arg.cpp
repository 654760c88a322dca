#include "glimmerbox/core/agents/provider_config_arg.h"

#include <array>
#include <cstdint>
#include <limits>
#include <string>

#include "glimmerbox/base/json.h"

namespace glimmerbox::core::agents {
namespace {

using base::ErrorCode;
using Json = nlohmann::ordered_json;

constexpr std::string_view kExpected = "struct PiProviderConfig";

base::Result<std::string> text_of(const Json& value) {
  if (!value.is_string()) return base::fail(ErrorCode::kInvalidInput, base::json_invalid_type(value, "a string"));
  return value.get<std::string>();
}

base::Result<std::int32_t> i32_of(const Json& value) {
  if (value.is_number_integer()) {
    const bool fits = value.is_number_unsigned()
                          ? value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
                          : value.get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                                value.get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max();
    if (fits) return static_cast<std::int32_t>(value.get<std::int64_t>());
    return base::fail(ErrorCode::kInvalidInput, base::json_invalid_value(value, "i32"));
  }
  return base::fail(ErrorCode::kInvalidInput, base::json_invalid_type(value, "i32"));
}

base::Result<std::optional<std::string>> optional_text_of(const Json& value) {
  if (value.is_null()) return std::optional<std::string>();
  auto text = text_of(value);
  if (!text) return base::fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

}  // namespace

base::Result<std::optional<PiProviderConfig>> read_provider_config_argument(std::string_view arguments_json) {
  // The strict reader refuses a key given twice anywhere in the arguments.
  auto document = base::parse_json_strict(arguments_json);
  if (!document) return base::fail(document.error());
  const Json& arguments = document->value();
  if (!arguments.is_object()) return std::optional<PiProviderConfig>();
  const auto found = arguments.find("providerConfig");
  if (found == arguments.end() || found->is_null()) return std::optional<PiProviderConfig>();
  const Json& value = *found;
  PiProviderConfig config;

  if (value.is_array()) {
    if (value.size() < 4 || value.size() > 5) {
      return base::fail(ErrorCode::kInvalidInput,
                        base::json_invalid_length(value.size(), std::string(kExpected) + " with 5 elements"));
    }
    std::array<std::string*, 3> texts{&config.provider, &config.url, &config.model};
    for (std::size_t i = 0; i < texts.size(); ++i) {
      auto text = text_of(value[i]);
      if (!text) return base::fail(text.error());
      *texts[i] = std::move(*text);
    }
    auto key = optional_text_of(value[3]);
    if (!key) return base::fail(key.error());
    config.api_key = std::move(*key);
    if (value.size() == 5) {
      auto tokens = i32_of(value[4]);
      if (!tokens) return base::fail(tokens.error());
      config.max_tokens = *tokens;
    }
    return std::optional<PiProviderConfig>(std::move(config));
  }
  if (!value.is_object()) {
    return base::fail(ErrorCode::kInvalidInput, base::json_invalid_type(value, kExpected));
  }
  bool has_provider = false, has_url = false, has_model = false;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& name = it.key();
    if (name == "provider" || name == "url" || name == "model") {
      auto text = text_of(it.value());
      if (!text) return base::fail(text.error());
      (name == "provider" ? config.provider : name == "url" ? config.url : config.model) = std::move(*text);
      (name == "provider" ? has_provider : name == "url" ? has_url : has_model) = true;
    } else if (name == "apiKey") {
      auto key = optional_text_of(it.value());
      if (!key) return base::fail(key.error());
      config.api_key = std::move(*key);
    } else if (name == "maxTokens") {
      auto tokens = i32_of(it.value());
      if (!tokens) return base::fail(tokens.error());
      config.max_tokens = *tokens;
    }
  }
  if (!has_provider) return base::fail(ErrorCode::kInvalidInput, base::json_missing_field("provider"));
  if (!has_url) return base::fail(ErrorCode::kInvalidInput, base::json_missing_field("url"));
  if (!has_model) return base::fail(ErrorCode::kInvalidInput, base::json_missing_field("model"));
  return std::optional<PiProviderConfig>(std::move(config));
}

}  // namespace glimmerbox::core::agents
