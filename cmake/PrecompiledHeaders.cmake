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

# Every unit is compiled with -pthread, which only defines _REENTRANT (glibc and libstdc++ do
# not read it): the GLib, GTK and AT-SPI packages add it to the targets that use them, and GCC
# takes a precompiled header only in units whose macros match the ones it was built with.
add_compile_options(-pthread)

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

# The tests' precompiled header adds GoogleTest and GoogleMock. Tests are compiled with other
# optimisation than the libraries, so they have one of their own, built by the first test
# executable and reused by the others.
set(GLIMMERBOX_PCH_TEST_HEADERS ${GLIMMERBOX_PCH_COMMON_HEADERS} <gtest/gtest.h> <gmock/gmock.h>)

# Precompiles GLIMMERBOX_PCH_COMMON_HEADERS for `target`, whose sources are all C++ (CMake
# would build a C precompiled header of the same list for C sources). The precompiled header is
# built with the target's own flags, sanitizers included, as GCC requires. Every library is
# compiled with the same flags, so the first one (the foundation's) builds it and the others
# reuse it: building it took about 11 CPU-seconds per library, more than it saved in the ones
# with few batches. The definitions and include folders that differ between libraries do not
# reach these headers (GCC rejects a precompiled header whose macros the unit defines
# differently, and -Winvalid-pch would say so).
# KIND test precompiles GLIMMERBOX_PCH_TEST_HEADERS for a test executable.
function(glimmerbox_precompile_headers target)
  cmake_parse_arguments(ARG "" "KIND" "" ${ARGN})
  if(NOT GLIMMERBOX_PCH)
    return()
  endif()
  if(ARG_KIND STREQUAL "test")
    set(headers ${GLIMMERBOX_PCH_TEST_HEADERS})
  else()
    set(ARG_KIND library)
    set(headers ${GLIMMERBOX_PCH_COMMON_HEADERS})
  endif()
  get_property(owner GLOBAL PROPERTY GLIMMERBOX_PCH_OWNER_${ARG_KIND})
  if(owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  else()
    target_precompile_headers(${target} PRIVATE ${headers})
    set_property(GLOBAL PROPERTY GLIMMERBOX_PCH_OWNER_${ARG_KIND} ${target})
  endif()
  glimmerbox_pch_warnings(${target})
endfunction()

# With the headers read from a precompiled header, g++ 12 reports buffer overruns falsely
# (-Warray-bounds, -Wstringop-overflow, -Wrestrict) inside libstdc++'s std::string
# concatenation (operator+ inlined into our code) in units that are clean without it, which
# would fail -Werror builds. Builds with GLIMMERBOX_PCH=OFF keep these checks.
function(glimmerbox_pch_warnings target)
  target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow -Wno-restrict)
endfunction()

# Compiles the named sources of `target` (paths from the project's root) without the precompiled
# header, for a file that checks what its own includes bring with them.
function(glimmerbox_without_precompiled_headers target)
  glimmerbox_mark_sources(${target} SKIP_PRECOMPILE_HEADERS ${ARGN})
endfunction()

# Sets `property` ON for the named sources of `target` (paths from the project's root). Targets
# not configured in this build (no GTK, no ONNX Runtime, ...) are skipped.
function(glimmerbox_mark_sources target property)
  if(NOT TARGET ${target})
    return()
  endif()
  list(TRANSFORM ARGN PREPEND "${PROJECT_SOURCE_DIR}/")
  set_source_files_properties(${ARGN} TARGET_DIRECTORY ${target} PROPERTIES ${property} ON)
endfunction()
