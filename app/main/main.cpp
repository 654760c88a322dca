// The desktop application (desktop_main.h).
//
//   glimmerbox-app [brindlewood://...]

#include <string>
#include <vector>

#include "glimmerbox/app/desktop_main.h"

int main(int argc, char** argv) { return glimmerbox::app::run_desktop_app(std::vector<std::string>(argv, argv + argc)); }
