// A GCC plugin that loads AFL++'s instrumentation plugin on behalf of the compiler.
//
// Debian's afl++ plugin was built against an earlier revision of the same GCC (12.2.0): the
// source and the plugin interface are the same, only the recorded configure line (package
// revision and build path) differs, and the plugin refuses to load on that difference. This
// shim is built here against the installed plugin headers, so GCC accepts it; it then hands
// AFL++'s plugin a copy of the compiler's version record in which only the configure line is
// the one AFL++'s plugin was built with (AFL_PLUGIN_CONFIGURE, read from that plugin by
// tests/fuzz/run.sh). Every other field must still match, so a real version change is still
// refused.
//
// Built and used only by the fuzzing campaign build (tests/fuzz/run.sh), never by the project.

#include <dlfcn.h>

#include <cstdio>

#include "gcc-plugin.h"
#include "plugin-version.h"

#ifndef AFL_REAL_PLUGIN
#error "AFL_REAL_PLUGIN must name AFL++'s afl-gcc-pass.so"
#endif
#ifndef AFL_PLUGIN_CONFIGURE
#error "AFL_PLUGIN_CONFIGURE must hold the configure line AFL++'s plugin was built with"
#endif

int plugin_is_GPL_compatible = 1;

int plugin_init(struct plugin_name_args* info, struct plugin_gcc_version* version) {
  void* real = dlopen(AFL_REAL_PLUGIN, RTLD_NOW | RTLD_GLOBAL);
  if (real == nullptr) {
    std::fprintf(stderr, "afl plugin shim: cannot load %s: %s\n", AFL_REAL_PLUGIN, dlerror());
    return 1;
  }
  auto* real_init = reinterpret_cast<plugin_init_func>(dlsym(real, "plugin_init"));
  if (real_init == nullptr) {
    std::fprintf(stderr, "afl plugin shim: %s has no plugin_init\n", AFL_REAL_PLUGIN);
    return 1;
  }
  if (!plugin_default_version_check(version, &gcc_version)) {
    std::fprintf(stderr, "afl plugin shim: built for another compiler than this one\n");
    return 1;
  }
  plugin_gcc_version as_built = *version;
  as_built.configuration_arguments = AFL_PLUGIN_CONFIGURE;
  return real_init(info, &as_built);
}
