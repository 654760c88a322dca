#include "glimmerbox/screen/portal_request.h"

namespace glimmerbox::screen {

std::string portal_request_path(std::string_view unique_name, std::string_view token) {
  if (unique_name.starts_with(':')) unique_name.remove_prefix(1);
  std::string sender(unique_name);
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  return "/org/freedesktop/portal/desktop/request/" + sender + "/" + std::string(token);
}

}  // namespace glimmerbox::screen
