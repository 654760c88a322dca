#pragma once
// The chat assistant: one coding-agent process in RPC mode per chat session (at most four;
// "chat", the default, is never evicted). Commands are JSON lines on the agent's stdin; two
// reader threads per process relay its stdout and stderr to the user interface as pi_* events
// (CR before LF dropped, invalid UTF-8 replaced by U+FFFD, lines capped at 16 MiB) and hand
// "response" lines to the command that waits for them. A reply's waiter is registered before
// its command line is written, so an immediate reply cannot be missed.
//
// Thread safety: every method may be called from any thread. One mutex guards the session
// table; waits for replies and the killing of a stopped process (SIGTERM to its group, a grace
// period, SIGKILL) happen outside it, so one slow agent holds up no other command. The blocking
// methods may block for seconds: the Task forms run them on the blocking pool.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "glimmerbox/base/error.h"
#include "glimmerbox/base/task.h"
#include "glimmerbox/core/agents/agent_paths.h"
#include "glimmerbox/core/agents/app_events.h"
#include "glimmerbox/core/agents/installer.h"
#include "glimmerbox/core/agents/models_config.h"

namespace glimmerbox::core::agents {

// The status of one chat session.
struct PiInfo {
  bool running = false;
  std::optional<std::string> project_dir;
  std::optional<std::uint32_t> pid;
  std::optional<std::string> session_id;  // null only for a session that does not exist
  // {"running":..,"projectDir":..,"pid":..,"sessionId":..}
  [[nodiscard]] std::string to_json() const;
  friend bool operator==(const PiInfo&, const PiInfo&) = default;
};

struct PiImage {
  std::string type;
  std::string mime_type;
  std::string data;
};

struct ChatStart {
  std::string session_id = "chat";
  std::string project_dir;
  std::optional<std::string> user_token;
  std::optional<std::string> device_id;
  std::optional<PiProviderConfig> provider_config;
};

// The access token of the user's ChatGPT sign-in, for the "openai-chatgpt" provider.
class ChatGptTokenSource {
 public:
  virtual ~ChatGptTokenSource() = default;
  virtual base::Result<std::string> access_token() = 0;
};
// Until the model sign-in exists: always "not logged in to ChatGPT".
std::shared_ptr<ChatGptTokenSource> no_chatgpt_sign_in();

struct ChatOptions {
  std::size_t max_sessions = 4;
  std::chrono::milliseconds readiness_wait{2000};
  std::chrono::milliseconds install_wait{60000};  // for a first install still running
  std::chrono::milliseconds reply_timeout{30000};
  std::chrono::milliseconds stop_grace{2000};
  std::size_t max_line_bytes = std::size_t{16} << 20;
};

class PiChatManager {
 public:
  PiChatManager(AgentPaths paths, std::shared_ptr<AppEventSink> events, std::shared_ptr<InstallState> install,
                std::shared_ptr<ChatGptTokenSource> chatgpt, ChatOptions options = {});
  ~PiChatManager();  // stops every session
  PiChatManager(const PiChatManager&) = delete;
  PiChatManager& operator=(const PiChatManager&) = delete;

  // (Re)starts the agent of a session and answers its status once it is up.
  base::Result<PiInfo> start(const ChatStart& start);
  // The settings named another package: later starts look for that one. Sessions running keep
  // the agent they run.
  void set_package(AgentPackage package);
  // The preset changed: restarts "chat" in <data>/pi-chat with the new provider settings.
  base::Result<PiInfo> update_config(const std::optional<std::string>& user_token,
                                     const std::optional<PiProviderConfig>& provider_config);
  // Writes one "prompt" line; the answer arrives as events.
  base::Result<void> prompt(const std::string& session_id, const std::string& message,
                            const std::vector<PiImage>& images);
  // Send "abort" / "new_session" and wait for the reply; kTimeout "Timed out waiting for Pi
  // <name> response" when none comes in time.
  base::Result<void> abort(const std::string& session_id);
  base::Result<void> new_session(const std::string& session_id);
  // Kills the session's process (the record stays) and answers its status.
  PiInfo stop(const std::string& session_id);
  PiInfo info(const std::string& session_id);
  // The application's exit: every session's process.
  void stop_all();

  base::Task<base::Result<PiInfo>> start_async(ChatStart start);
  base::Task<base::Result<void>> abort_async(std::string session_id);
  base::Task<base::Result<void>> new_session_async(std::string session_id);

 private:
  struct Impl;  // session table, processes and readers, in chat_sessions.cpp
  static base::Task<base::Result<void>> command_with_reply_async(std::shared_ptr<Impl> impl, std::string session_id,
                                                                 const char* name);
  std::shared_ptr<Impl> impl_;
};

}  // namespace glimmerbox::core::agents
