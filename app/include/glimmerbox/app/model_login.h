#pragma once
// Sign-in to the ChatGPT chat-model provider: the OAuth 2.0 authorization-code grant with PKCE
// (S256) in the user's browser, the redirect taken by a one-shot listener on 127.0.0.1 (port
// 1455, or one the system picks when that is taken), and the tokens kept in
// "chatgpt-oauth.json" in the data folder (mode 0600 in a 0700 folder, rewritten through
// ".tmp" and rename), refreshed when they expire within 60 s. The coding agent and the pipes
// read the same file, so its name, place and members are fixed.
//
// Token values are never logged. Every function blocks (files, sockets, HTTP); they are safe to
// call from any thread. Two refreshes at once both write the file; the last one wins.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "glimmerbox/app/command_dispatcher.h"
#include "glimmerbox/base/error.h"

namespace glimmerbox::core::agents {
class ChatGptTokenSource;
}

namespace glimmerbox::app {

// Where the provider is and how long each wait lasts. Empty texts take the settings: the
// environment variables GLIMMERBOX_CHATGPT_ISSUER and GLIMMERBOX_CHATGPT_API_BASE (defaults:
// the provider's public auth and API hosts) and GLIMMERBOX_CHATGPT_CLIENT_ID (no default: the
// sign-in says it is not configured). Addresses must be https (or loopback http), since
// tokens travel to them.
struct ModelLoginServices {
  std::string issuer;     // authorization server: issuer + "/oauth/authorize", "/oauth/token"
  std::string api_base;   // API: api_base + "/v1/models"
  std::string client_id;  // the public OAuth client id
  std::uint16_t callback_port = 1455;
  std::chrono::milliseconds callback_deadline{120'000};
  std::chrono::milliseconds token_timeout{30'000};   // token exchange and refresh
  std::chrono::milliseconds models_timeout{15'000};
  // The folder of the token file; empty: the default data folder (GLIMMERBOX_DATA_DIR, else
  // ~/.brindlewood).
  std::function<std::filesystem::path()> data_dir;
};

struct OAuthTokens {
  std::string access_token;
  std::string refresh_token;
  std::optional<std::uint64_t> expires_at;  // seconds since 1970 (UTC); none: never expires

  friend bool operator==(const OAuthTokens&, const OAuthTokens&) = default;
};

using LoginResult = std::expected<std::string, std::string>;

// The token file's path, creating its folder; "failed to create .brindlewood dir: {}".
[[nodiscard]] std::expected<std::filesystem::path, std::string> oauth_tokens_path(const ModelLoginServices& services);
// The saved sign-in; none for a missing or unreadable file (an object with the three members,
// or an array of three; a duplicate member or trailing text reads as none).
[[nodiscard]] std::optional<OAuthTokens> load_oauth_tokens(const ModelLoginServices& services);
[[nodiscard]] std::expected<void, std::string> save_oauth_tokens(const ModelLoginServices& services,
                                                                 const OAuthTokens& tokens);
// Whether `expires_at` is within 60 s of `now_secs` (or past).
[[nodiscard]] bool oauth_needs_refresh(const OAuthTokens& tokens, std::uint64_t now_secs);
// The refresh grant; saves and answers the new tokens (an answer without refresh_token keeps
// the old one).
[[nodiscard]] std::expected<OAuthTokens, std::string> refresh_chatgpt_token(const ModelLoginServices& services,
                                                                            const std::string& refresh_token);
// A valid access token, refreshed first when needed; "not logged in to ChatGPT" without a file.
[[nodiscard]] LoginResult get_chatgpt_access_token(const ModelLoginServices& services);

// PKCE: the S256 challenge of `verifier` (URL-safe base64 of its SHA-256, no padding).
[[nodiscard]] std::string pkce_challenge(std::string_view verifier);
// application/x-www-form-urlencoded: letters, digits and * - . _ kept, space as '+'.
[[nodiscard]] std::string form_urlencode(std::string_view text);

// The whole browser sign-in: listener, browser, callback (state checked), token exchange,
// saved tokens. Answers nothing on success or the error text.
[[nodiscard]] std::expected<void, std::string> chatgpt_oauth_login_flow(
    const ModelLoginServices& services, const std::function<base::Result<void>(const std::string& url)>& open_url);

// The coding agent's source of the token: get_chatgpt_access_token on `services`.
[[nodiscard]] std::shared_ptr<core::agents::ChatGptTokenSource> chatgpt_token_source(ModelLoginServices services);

// chatgpt_oauth_login, chatgpt_oauth_get_token, chatgpt_oauth_status, chatgpt_oauth_logout and
// chatgpt_oauth_models, on the blocking pool.
void add_model_login_commands(CommandDispatcher& dispatcher, ModelLoginServices services,
                              std::function<base::Result<void>(const std::string& url)> open_url);

}  // namespace glimmerbox::app
