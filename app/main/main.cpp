// The desktop application (desktop_main.h).
//
//   glimmerbox-app [--help | --version] [brindlewood://...]

#include <string>
#include <vector>

#include "glimmerbox/app/desktop_main.h"

// Whether this is a pre-built release, which updates itself, or a source build, which never
// asks the update server (the build's GLIMMERBOX_PREBUILT_RELEASE setting).
#ifndef GLIMMERBOX_PREBUILT_RELEASE
#define GLIMMERBOX_PREBUILT_RELEASE 0
#endif

int main(int argc, char** argv) {
  glimmerbox::app::DesktopMainHooks hooks;
  hooks.source_build = GLIMMERBOX_PREBUILT_RELEASE == 0;
  return glimmerbox::app::run_desktop_app(std::vector<std::string>(argv, argv + argc), hooks);
}
