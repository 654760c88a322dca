#pragma once
// Reading the chat commands' providerConfig argument the way the web views send it: an object
// with the keys provider, url, model (required strings), apiKey (string or null) and maxTokens
// (a 32-bit integer, 4096 when absent), or the same five values as an array in that order
// (four give maxTokens 4096). Thread-safe pure function.

#include <optional>
#include <string_view>

#include "glimmerbox/base/error.h"
#include "glimmerbox/core/agents/models_config.h"

namespace glimmerbox::core::agents {

// `arguments_json` is the command's whole argument object. Absent, null, or arguments that are
// not an object: nothing. Errors are kInvalidInput with the decoder's wording ("missing field
// `url`", "duplicate field `model`", "invalid length 3, expected struct PiProviderConfig with 5
// elements", "invalid type: ...").
base::Result<std::optional<PiProviderConfig>> read_provider_config_argument(std::string_view arguments_json);

}  // namespace glimmerbox::core::agents
