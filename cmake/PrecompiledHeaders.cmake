# Precompiled headers for the libraries. Nearly every source of ours reaches Asio's awaitable,
# spdlog, fmt and nlohmann/json through the foundation's headers (task.h, log.h, json.h), and
# parsing them again in every unit was about a third of the compile time. Only third-party and
# standard headers go in: a precompiled header of our own would rebuild every unit of a target
# on each edit of it.
#
# GLIMMERBOX_PCH=OFF builds without them, which is also how to check that each file includes
# what it uses: the precompiled header is forced into every unit of its target, so it hides a
# missing #include of anything it contains.
#
# With ccache, the precompiled header is passed with -include (which ccache requires), and
# scripts/build.sh sets the sloppiness ccache needs for it; without that setting ccache simply
# does not cache the units that use it.

option(GLIMMERBOX_PCH "Precompile the heavy third-party headers of the libraries" ON)

# The standard headers most of our files include, and the third-party headers the foundation's
# public headers pull in. Beast is left out: only two units of the engine use it, and it would
# make the file every unit loads much larger.
set(GLIMMERBOX_PCH_COMMON_HEADERS
  <algorithm> <array> <atomic> <chrono> <cmath> <cstddef> <cstdint> <deque> <expected>
  <filesystem> <functional> <list> <map> <memory> <mutex> <optional> <ranges> <source_location>
  <span> <sstream> <string> <string_view> <system_error> <tuple> <unordered_map> <utility>
  <variant> <vector>
  <boost/asio/awaitable.hpp>
  <fmt/format.h>
  <nlohmann/json.hpp>
  <spdlog/logger.h>)

# Precompiles GLIMMERBOX_PCH_COMMON_HEADERS for `target`, whose sources are all C++ (CMake
# would build a C precompiled header of the same list for C sources). The precompiled header is
# built with the target's own flags, sanitizers included, as GCC requires.
function(glimmerbox_precompile_headers target)
  if(NOT GLIMMERBOX_PCH)
    return()
  endif()
  target_precompile_headers(${target} PRIVATE ${GLIMMERBOX_PCH_COMMON_HEADERS})
  # With the headers read from a precompiled header, g++ 12 reports buffer overruns falsely
  # (-Warray-bounds, -Wstringop-overflow, -Wrestrict) inside libstdc++'s std::string
  # concatenation (operator+ inlined into our code) in units that are clean without it, which
  # would fail -Werror builds. Builds with GLIMMERBOX_PCH=OFF keep these checks.
  target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow -Wno-restrict)
endfunction()
