#include "glimmerbox/core/agents/models_config.h"

#include <cstdlib>
#include <mutex>

#include "glimmerbox/base/file_replace.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/utf8.h"
#include "glimmerbox/core/agents/agent_paths.h"
#include "json_file.h"

namespace glimmerbox::core::agents {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kOpenAiBase = "https://api.openai.com/v1";
constexpr const char* kAnthropicBase = "https://api.anthropic.com";
constexpr const char* kChatGptBase = "https://chatgpt.com/backend-api";
constexpr const char* kOllamaBase = "http://localhost:11434/v1";

std::mutex& config_mutex() {
  static std::mutex mutex;
  return mutex;
}

struct CatalogEntry {
  const char* id;
  const char* name;
  bool reasoning;
  double input, output, cache_read, cache_write;
  int context_window;
  int max_tokens;
};

constexpr CatalogEntry kCatalog[] = {
    {"claude-opus-4-6", "Claude Opus 4.6", true, 15, 75, 1.5, 18.75, 200000, 32000},
    {"claude-sonnet-4-5", "Claude Sonnet 4.5", true, 3, 15, 0.3, 3.75, 200000, 64000},
    {"claude-opus-4-5@20251101", "Claude Opus 4.5", true, 15, 75, 1.5, 18.75, 200000, 32000},
    {"claude-haiku-4-5", "Claude Haiku 4.5", true, 0.8, 4, 0.08, 1, 200000, 64000},
    {"gemini-3-flash", "Gemini 3 Flash", false, 0.1, 0.4, 0, 0, 1000000, 65536},
    {"gemini-3.1-pro", "Gemini 3.1 Pro", true, 1.25, 10.0, 0, 0, 1000000, 65536},
    {"MiniMax-M2.1", "MiniMax M2.1 (fast)", false, 0.8, 4, 0.08, 1, 200000, 64000},
    {"MiniMax-M2.7", "MiniMax M2.7 (balanced)", true, 3, 15, 0.3, 3.75, 200000, 64000},
    {"MiniMax-M2.7-pro", "MiniMax M2.7 Pro (powerful)", true, 15, 75, 1.5, 18.75, 200000, 64000},
};

// Whole prices are integers in the file, except the one the catalogue writes as 10.0.
json price(double value, bool keep_fraction = false) {
  if (!keep_fraction && value == static_cast<double>(static_cast<long long>(value))) {
    return static_cast<long long>(value);
  }
  return value;
}

json catalog() {
  json models = json::array();
  for (const CatalogEntry& e : kCatalog) {
    const bool ten_point_zero = std::string_view(e.id) == "gemini-3.1-pro";
    models.push_back({{"id", e.id},
                      {"name", e.name},
                      {"reasoning", e.reasoning},
                      {"input", {"text", "image"}},
                      {"cost",
                       {{"input", price(e.input)},
                        {"output", price(e.output, ten_point_zero)},
                        {"cacheRead", price(e.cache_read)},
                        {"cacheWrite", price(e.cache_write)}}},
                      {"contextWindow", e.context_window},
                      {"maxTokens", e.max_tokens}});
  }
  return models;
}

json cloud_entry(const std::string& base_url, const std::optional<std::string>& token) {
  return {{"baseUrl", base_url},
          {"api", "openai-completions"},
          {"apiKey", token ? *token : std::string("GLIMMERBOX_API_KEY")},
          {"authHeader", true},
          {"models", catalog()}};
}

json settings_model(const std::string& model, std::int64_t max_tokens) {
  return {{"id", model},
          {"name", model},
          {"input", {"text", "image"}},
          {"maxTokens", max_tokens},
          {"cost", {{"input", 0}, {"output", 0}, {"cacheRead", 0}, {"cacheWrite", 0}}}};
}

json provider_entry(const std::string& base_url, const char* api, const std::string& api_key, const json& model) {
  return {{"baseUrl", base_url}, {"api", api}, {"apiKey", api_key}, {"models", json::array({model})}};
}

json load_models(const fs::path& file) {
  json fresh = {{"providers", json::object()}};
  std::error_code ec;
  if (!fs::exists(file, ec)) return fresh;
  auto value = parse_json_lenient(read_text_file(file).value_or(""));
  return value ? *value : fresh;
}

// Puts the cloud entry in; a document without an object "providers" is replaced by one.
void put_cloud(json& doc, json entry) {
  if (doc.is_object() && doc.contains("providers") && doc["providers"].is_object()) {
    doc["providers"]["glimmerbox"] = std::move(entry);
  } else {
    doc = {{"providers", {{"glimmerbox", std::move(entry)}}}};
  }
}

// Puts a provider entry in when "providers" is an object; otherwise the entry is dropped.
void put_provider(json& doc, const std::string& key, json entry) {
  if (doc.is_object() && doc.contains("providers") && doc["providers"].is_object()) {
    doc["providers"][key] = std::move(entry);
  }
}

base::Result<void> write_auth_token(const fs::path& dir, const std::string& token) {
  const fs::path file = dir / "auth.json";
  json doc = json::object();
  std::error_code ec;
  if (fs::exists(file, ec)) {
    doc = parse_json_lenient(read_text_file(file).value_or("")).value_or(json::object());
  }
  if (doc.is_object()) doc["glimmerbox"] = token;
  return write_json_file(file, doc, 0600);
}

}  // namespace

std::vector<std::string> cloud_model_ids() {
  std::vector<std::string> ids;
  for (const CatalogEntry& e : kCatalog) ids.emplace_back(e.id);
  return ids;
}

std::string cloud_model_catalog_json() { return dump_sorted(catalog()); }

base::Result<void> merge_pi_models_config(const fs::path& config_dir, const std::optional<std::string>& user_token,
                                          const std::string& cloud_base_url,
                                          const std::optional<std::string>& provider, const std::string& model,
                                          const std::optional<std::string>& base_url) {
  const auto log = base::logger(kAgentLogTarget);
  std::lock_guard lock(config_mutex());
  if (auto r = base::create_private_dir(config_dir); !r) return r;
  const fs::path models_file = config_dir / "models.json";
  json doc = load_models(models_file);

  bool wrote_cloud = false;
  if (!provider || *provider == "pi" || *provider == "glimmerbox" || *provider == "glimmerbox-cloud") {
    put_cloud(doc, cloud_entry(cloud_base_url, user_token));
    wrote_cloud = true;
  }
  // "pi" and "glimmerbox-cloud" name the cloud, which the entry above already serves; an
  // extra custom entry under those names would only point the agent at an empty endpoint.
  if (provider && *provider != "glimmerbox" && *provider != "pi" && *provider != "glimmerbox-cloud") {
    const std::string& p = *provider;
    const json m = settings_model(model, 4096);
    std::string key;
    json entry;
    if (p == "ollama") {
      key = "ollama";
      entry = provider_entry(base_url.value_or(kOllamaBase), "openai-completions", "ollama", m);
    } else if (p == "openai") {
      key = "openai-byok";
      entry = provider_entry(base_url.value_or(kOpenAiBase), "openai-completions", "OPENAI_API_KEY", m);
    } else if (p == "anthropic") {
      key = "anthropic-byok";
      entry = provider_entry(base_url.value_or(kAnthropicBase), "anthropic-messages", "ANTHROPIC_API_KEY", m);
    } else if (p == "openai-chatgpt") {
      key = "openai-chatgpt";
      entry = provider_entry(kChatGptBase, "openai-codex-responses", "OPENAI_CHATGPT_TOKEN", m);
    } else {
      key = p;
      entry = provider_entry(base_url.value_or(""), "openai-completions", "CUSTOM_API_KEY", m);
    }
    put_provider(doc, key, std::move(entry));
    log->info("pi config: added provider '{}' with model '{}'", key, model);
  }
  if (auto r = write_json_file(models_file, doc, 0600); !r) return r;
  if (user_token && wrote_cloud) {
    if (auto r = write_auth_token(config_dir, *user_token); !r) return r;
  }
  log->debug("pi config merged at {}", models_file.string());
  return {};
}

base::Result<void> write_pi_chat_models_config(const fs::path& config_dir,
                                               const std::optional<std::string>& user_token,
                                               const std::optional<PiProviderConfig>& config) {
  const auto log = base::logger(kAgentLogTarget);
  std::lock_guard lock(config_mutex());
  if (auto r = base::create_private_dir(config_dir); !r) {
    return base::fail(r.error().code, "Failed to create pi config dir: " + r.error().message);
  }
  const fs::path models_file = config_dir / "models.json";
  json doc = load_models(models_file);
  std::string backend = "http://localhost:8081/api/llm";
  if (const char* env = std::getenv("BRINDLEWOOD_BACKEND_URL"); env != nullptr && base::is_valid_utf8(env)) {
    backend = env;
  }
  put_cloud(doc, cloud_entry(backend, user_token));
  if (config) {
    const json m = settings_model(config->model, config->max_tokens);
    const std::string& p = config->provider;
    const std::string& url = config->url;
    if (p == "openai") {
      put_provider(doc, "openai-byok", provider_entry(url, "openai-completions", "OPENAI_API_KEY", m));
    } else if (p == "custom") {
      put_provider(doc, "custom", provider_entry(url, "openai-completions", "CUSTOM_API_KEY", m));
    } else if (p == "anthropic") {
      put_provider(doc, "anthropic-byok",
                   provider_entry(url.empty() ? kAnthropicBase : url, "anthropic-messages", "ANTHROPIC_API_KEY", m));
    } else if (p == "native-ollama") {
      put_provider(doc, "ollama", provider_entry(url.empty() ? kOllamaBase : url, "openai-completions", "ollama", m));
    } else if (p == "openai-chatgpt") {
      put_provider(doc, "openai-chatgpt",
                   provider_entry(kChatGptBase, "openai-codex-responses", "OPENAI_CHATGPT_TOKEN", m));
    }
  }
  if (auto r = write_json_file(models_file, doc, 0600); !r) {
    return base::fail(r.error().code, "Failed to write pi models config: " + r.error().message);
  }
  if (user_token) {
    if (auto r = write_auth_token(config_dir, *user_token); !r) {
      return base::fail(r.error().code, "Failed to write pi auth: " + r.error().message);
    }
  }
  log->info("Pi config merged at {}", models_file.string());
  return {};
}

std::string resolve_pipe_cloud_model(const std::string& model, const std::string& provider) {
  if (provider != "glimmerbox") return model;
  const auto ids = cloud_model_ids();
  for (const auto& id : ids) {
    if (id == model) return model;
  }
  const std::string base = model.substr(0, model.find('@'));
  for (const auto& id : ids) {
    if (id == base) {
      base::logger(kAgentLogTarget)->warn("model '{}' not in cloud list, resolved to '{}'", model, base);
      return base;
    }
  }
  return model;
}

std::string resolve_chat_cloud_model(const std::string& model, const std::string& provider) {
  if (provider != "glimmerbox") return model;
  const auto log = base::logger(kAgentLogTarget);
  const auto ids = cloud_model_ids();
  for (const auto& id : ids) {
    if (id == model) return model;
  }
  std::string base = model.substr(0, model.find('@'));
  auto is_digits = [](std::string_view s) {
    for (char c : s) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  };
  if (base.size() >= 10 && base[base.size() - 9] == '-' && is_digits(std::string_view(base).substr(base.size() - 8))) {
    base.resize(base.size() - 9);
  }
  for (const auto& id : ids) {
    if (id.substr(0, id.find('@')) == base) {
      log->info("resolved model '{}' -> '{}' (stripped date suffix)", model, id);
      return id;
    }
  }
  for (const auto& id : ids) {
    if (id.rfind(base, 0) == 0) {
      log->info("resolved model '{}' -> '{}' (prefix match)", model, id);
      return id;
    }
  }
  std::string listed;
  for (const auto& id : ids) listed += (listed.empty() ? "\"" : ", \"") + id + "\"";
  log->warn("could not resolve model '{}' against available models: [{}]", model, listed);
  return model;
}

}  // namespace glimmerbox::core::agents
