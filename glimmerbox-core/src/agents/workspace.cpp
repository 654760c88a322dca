#include "glimmerbox/core/agents/workspace.h"

#include <array>
#include <fstream>
#include <system_error>

#include "glimmerbox/base/file_replace.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/core/agents/agent_paths.h"
#include "json_file.h"
#include "workspace_texts.h"

namespace glimmerbox::core::agents {
namespace fs = std::filesystem;
using base::ErrorCode;

namespace {

constexpr const char* kPermissionFile = ".glimmerbox-permissions.json";
constexpr std::array<const char*, 9> kDeprecatedSkills{
    "glimmerbox-analytics", "glimmerbox-connections",   "glimmerbox-elements",
    "glimmerbox-media",     "glimmerbox-pipe-creator",  "glimmerbox-pipes",
    "glimmerbox-retranscribe", "glimmerbox-search", "glimmerbox-qa"};

// Writes one of the agent's files below the working folder `dir`. The folders on the way are
// entered without following links: the agent works in `dir` and may have left a link where
// ".pi" or one of its folders should be, which must not carry our writes elsewhere.
base::Result<void> write_text(const fs::path& dir, const fs::path& file, std::string_view content) {
  if (auto made = base::create_folders(file.parent_path(), dir); !made) return made;
  return replace_if_changed(file, content, 0644, dir);
}

base::Result<void> remove_file(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
  if (ec) return base::fail(ErrorCode::kIo, "failed to remove " + file.string() + ": " + ec.message());
  return {};
}

base::Result<void> write_skills(const fs::path& dir) {
  const auto log = base::logger(kAgentLogTarget);
  const std::array<std::pair<const char*, std::string_view>, 2> skills{
      {{"glimmerbox-api", texts::kApiSkill}, {"glimmerbox-cli", texts::kCliSkill}}};
  for (const auto& [name, text] : skills) {
    const fs::path file = dir / ".pi" / "skills" / name / "SKILL.md";
    if (auto r = write_text(dir, file, text); !r) return r;
    log->debug("{} skill installed at {}", name, file.string());
  }
  return {};
}

}  // namespace

base::Result<void> install_pi_extensions(const fs::path& dir) {
  const fs::path file = dir / ".pi" / "extensions" / "context-pruning.ts";
  if (auto r = write_text(dir, file, texts::kContextPruning); !r) return r;
  base::logger(kAgentLogTarget)->debug("context-pruning extension installed at {}", file.string());
  return {};
}

base::Result<void> sync_web_search_extension(const fs::path& dir, const std::string& provider) {
  const auto log = base::logger(kAgentLogTarget);
  const fs::path file = dir / ".pi" / "extensions" / "web-search.ts";
  if (provider == "glimmerbox" || provider == "glimmerbox-cloud" || provider == "pi") {
    if (auto r = write_text(dir, file, texts::kWebSearch); !r) return r;
    log->debug("web-search extension installed at {}", file.string());
    return {};
  }
  std::error_code ec;
  if (!fs::exists(file, ec)) return {};
  if (auto r = remove_file(file); !r) return r;
  log->info("web-search extension removed (provider {} is not glimmerbox-cloud)", provider);
  return {};
}

base::Result<void> install_pi_skills(const fs::path& dir) {
  const auto log = base::logger(kAgentLogTarget);
  for (const char* name : kDeprecatedSkills) {
    const fs::path old = dir / ".pi" / "skills" / name;
    std::error_code ec;
    if (!fs::exists(old, ec)) continue;
    fs::remove_all(old, ec);
    log->debug("removed deprecated skill dir {}", old.string());
  }
  return write_skills(dir);
}

base::Result<void> install_unfiltered_skills(const fs::path& dir) {
  std::error_code ec;
  if (fs::exists(dir / kPermissionFile, ec)) {
    base::logger(kAgentLogTarget)->debug("permissions file found, skipping unfiltered skill install");
    return {};
  }
  return install_pi_skills(dir);
}

void prepare_pipe_workspace(const fs::path& dir, const pipes::PipePermissions& permissions) {
  const auto log = base::logger(kAgentLogTarget);
  // The permission file carries the run's token as well as its limits, and the extension tells
  // the model to send it: both are written whenever there is either.
  const bool restricted = !permissions.is_unrestricted() || permissions.pipe_token.has_value();
  const fs::path extension = dir / ".pi" / "extensions" / "glimmerbox-permissions.ts";
  std::error_code ec;
  if (!restricted) {
    if (fs::exists(extension, ec)) {
      if (auto r = remove_file(extension); !r) {
        log->warn("failed to install permissions extension: {}", r.error().message);
      } else {
        log->info("glimmerbox-permissions extension removed (no restrictions configured)");
      }
    }
  } else if (auto r = write_text(dir, extension, texts::kPermissions); !r) {
    log->warn("failed to install permissions extension: {}", r.error().message);
  } else {
    log->debug("glimmerbox-permissions extension installed at {}", extension.string());
  }
  if (auto r = install_pi_extensions(dir); !r) {
    log->warn("failed to install context-pruning extension: {}", r.error().message);
  }
  if (auto r = write_skills(dir); !r) log->warn("failed to install filtered skills: {}", r.error().message);
  const fs::path file = dir / kPermissionFile;
  if (!restricted) {
    fs::remove(file, ec);
    return;
  }
  if (auto r = base::replace_file(file, permissions.to_json(), {.mode = 0600, .within = dir}); !r) {
    log->warn("failed to write permissions file: {}", r.error().message);
  }
}

}  // namespace glimmerbox::core::agents
