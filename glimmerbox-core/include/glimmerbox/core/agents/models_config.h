#pragma once
// The agent's provider configuration: models.json and auth.json in its configuration folder
// (<home>/.pi/agent). Both writers (pipe runs and the chat start) merge their own entries into
// whatever is there and keep the rest; files are rewritten whole with sorted keys through a
// .tmp sibling and a rename, mode 0600 in a folder of mode 0700, and one process-wide mutex
// serialises their read-modify-write so that neither loses the other's entry. Blocking file
// I/O on the caller's thread; thread-safe.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "glimmerbox/base/error.h"

namespace glimmerbox::core::agents {

// The chat's provider settings as the web view sends them.
struct PiProviderConfig {
  std::string provider;
  std::string url;  // may be empty
  std::string model;
  std::optional<std::string> api_key;
  std::int32_t max_tokens = 4096;
};

// The ids of the cloud catalogue, in order.
std::vector<std::string> cloud_model_ids();
// The catalogue as a JSON array text (nine entries with prices, context window, ...).
std::string cloud_model_catalog_json();

// Pipe runs. `provider` absent, "pi", "glimmerbox" or "glimmerbox-cloud" writes the cloud entry
// (with the token as apiKey, else the variable name GLIMMERBOX_API_KEY); any provider other
// than "glimmerbox" also gets its own entry (openai → openai-byok, anthropic →
// anthropic-byok, ollama, openai-chatgpt; any other name under itself with CUSTOM_API_KEY).
// auth.json gains "glimmerbox" = token only when the cloud entry was written.
base::Result<void> merge_pi_models_config(const std::filesystem::path& config_dir,
                                          const std::optional<std::string>& user_token,
                                          const std::string& cloud_base_url,
                                          const std::optional<std::string>& provider, const std::string& model,
                                          const std::optional<std::string>& base_url);

// The chat start: always the cloud entry (base URL from BRINDLEWOOD_BACKEND_URL, else
// http://localhost:8081/api/llm), plus the entry of the chat's provider; auth.json gains the
// token when one is given. Errors: "Failed to create pi config dir: {}", "Failed to write pi
// models config: {}", "Failed to write pi auth: {}".
base::Result<void> write_pi_chat_models_config(const std::filesystem::path& config_dir,
                                               const std::optional<std::string>& user_token,
                                               const std::optional<PiProviderConfig>& config);

// The model a pipe run passes for `provider`: on the cloud, a name that is not in the
// catalogue but whose part before '@' is, becomes that part.
std::string resolve_pipe_cloud_model(const std::string& model, const std::string& provider);

// The model the chat passes for `provider`: on the cloud, an id with its '@' part or a dash and
// eight digits in place of it resolves to the listed id, else the first id it prefixes.
std::string resolve_chat_cloud_model(const std::string& model, const std::string& provider);

}  // namespace glimmerbox::core::agents
