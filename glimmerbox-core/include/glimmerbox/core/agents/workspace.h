#pragma once
// The files the agent finds in its working folder: extensions in .pi/extensions, skills in
// .pi/skills/<name>/SKILL.md and, for a restricted pipe, .glimmerbox-permissions.json beside
// them. The texts are built in and written byte for byte on every run. Blocking file I/O;
// callers that share a folder write the same content for the same inputs.

#include <filesystem>
#include <string>

#include "glimmerbox/base/error.h"
#include "glimmerbox/core/pipes/permissions.h"

namespace glimmerbox::core::agents {

// Writes the context-management extension (context-pruning.ts).
base::Result<void> install_pi_extensions(const std::filesystem::path& dir);

// The web-search tool (web-search.ts) for the cloud provider ("glimmerbox", "glimmerbox-cloud"
// or "pi"); for any other provider an existing file is deleted.
base::Result<void> sync_web_search_extension(const std::filesystem::path& dir, const std::string& provider);

// Deletes the skill folders no longer shipped, then writes both skills.
base::Result<void> install_pi_skills(const std::filesystem::path& dir);

// install_pi_skills, unless a permission file marks the folder as a restricted pipe's.
base::Result<void> install_unfiltered_skills(const std::filesystem::path& dir);

// The file steps before a pipe run: the permission extension (written when `permissions` is
// restricted or carries a token, deleted otherwise), the context extension, both skills, and the
// permission file (written with the record, token included, or deleted). Each failure is logged as a warning and
// the preparation goes on.
void prepare_pipe_workspace(const std::filesystem::path& dir, const pipes::PipePermissions& permissions);

}  // namespace glimmerbox::core::agents
