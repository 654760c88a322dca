#pragma once
// The built-in texts of the agent's working folder: three TypeScript extensions for the agent's
// extension interface and two skills (Markdown with YAML front matter).

#include <string_view>

namespace glimmerbox::core::agents::texts {

extern const std::string_view kContextPruning;
extern const std::string_view kWebSearch;
extern const std::string_view kPermissions;
extern const std::string_view kApiSkill;
extern const std::string_view kCliSkill;

}  // namespace glimmerbox::core::agents::texts
