# Build-wide options: compiler cache, linker, warnings and sanitizers.

find_program(GLIMMERBOX_CCACHE ccache)
if(GLIMMERBOX_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${GLIMMERBOX_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${GLIMMERBOX_CCACHE})
endif()

find_program(GLIMMERBOX_MOLD mold)
if(GLIMMERBOX_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

# CI turns warnings into errors; a developer's local build only shows them.
if(DEFINED ENV{CI} AND NOT "$ENV{CI}" STREQUAL "" AND NOT "$ENV{CI}" STREQUAL "false")
  set(_werror_default ON)
else()
  set(_werror_default OFF)
endif()
option(GLIMMERBOX_WERROR "Treat warnings in project code as errors" ${_werror_default})

# Debug information sized to its use. Full debug information (-g) was about a third of the
# compile time, mostly for template and coroutine instantiations nobody steps through; line
# tables and function names (-g1) keep backtraces, profiles and sanitizer reports readable.
# Debug builds, where someone steps through code, keep full information.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(_debug_info_default full)
else()
  set(_debug_info_default lines)
endif()
set(GLIMMERBOX_DEBUG_INFO ${_debug_info_default} CACHE STRING
    "Debug information of our code and tests: lines (-g1) or full (-g)")
set_property(CACHE GLIMMERBOX_DEBUG_INFO PROPERTY STRINGS lines full)
if(GLIMMERBOX_DEBUG_INFO STREQUAL "lines")
  # Comes after the build type's -g on the command line, and the last -g level wins.
  add_compile_options(-g1)
endif()

# Source paths that the code itself holds (__FILE__ in GoogleTest's and the log's macros) are
# written relative to the clone. Absolute, they differ between clones, so every test unit of a
# second clone of the same commit missed the compiler cache.
add_compile_options(-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)

set(SANITIZE "" CACHE STRING "Sanitizers to build with, e.g. address;undefined")
if(SANITIZE)
  list(JOIN SANITIZE "," _sanitizers)
  add_compile_options(-fsanitize=${_sanitizers} -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=${_sanitizers})
endif()

# Warnings apply to our own targets only, never to third-party code built alongside.
function(glimmerbox_project_target target)
  # g++ 12 reports maybe-uninitialized falsely for nested std::optional and std::expected
  # (inside libstdc++'s own headers), and mismatched-new-delete falsely for Asio's coroutine
  # frames, which would make code using them fail under -Werror.
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers -Wno-maybe-uninitialized
                                           -Wno-mismatched-new-delete)
  if(GLIMMERBOX_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# The tests of a component with one label (unit, integration or e2e) are linked into one
# GoogleTest executable, named by glimmerbox_test_target; each test in it is registered with
# CTest under that label and runs in a process of its own, as before. Every test links the
# shared test support (test-support/). One executable per test
# source linked the component's libraries and listed its tests once per source: about 130 links
# and discoveries that cost more than they gave.
#
# Test code is compiled with -Og: it runs once per test run and does little work of its own
# (the libraries it calls keep the build type's optimisation), and -Og halves the compile time
# of a test unit against -O2 while keeping it debuggable. Set GLIMMERBOX_TEST_OPTIMIZE to
# another level (or empty, for the build type's) to compare.
set(GLIMMERBOX_TEST_OPTIMIZE "-Og" CACHE STRING "Optimisation of test code, e.g. -Og; empty for the build type's")

# Sets `out` to the name of the test executable of `component`'s tests labelled `label`.
function(glimmerbox_test_target out component label)
  if(component MATCHES "_${label}$")
    set(${out} ${component}_tests PARENT_SCOPE)
  else()
    set(${out} ${component}_${label}_tests PARENT_SCOPE)
  endif()
endfunction()

# PROCESSORS N counts each test of the executable as N cores' worth of ctest's parallel slots,
# for tests that run whole programs (the application with its engine and its browser
# processes): on a machine with many cores, the test command's two slots a core
# (scripts/run-tests.sh) would otherwise start two dozen of them at once and starve them of the
# timers they wait for. Each core has two slots, so such a test takes 2 * N of them. Machines
# with fewer than 4 * N cores count them as one slot: a two-core machine runs four of them at
# once, which its whole suite passes (they wait far more than they compute). The cores are
# those this process may run on (nproc, as scripts/run-tests.sh counts them for ctest -j): a
# build pinned to two cores of a large machine counted all of them, gave these tests more slots
# than ctest had, and so ran each of them alone.
function(glimmerbox_add_tests component label)
  cmake_parse_arguments(ARG "" "PROCESSORS" "SOURCES;LIBS;DEFINITIONS" ${ARGN})
  if(NOT ARG_SOURCES)
    return()
  endif()
  glimmerbox_test_target(target ${component} ${label})
  add_executable(${target} ${ARG_SOURCES})
  glimmerbox_project_target(${target})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} glimmerbox::test_support GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE ${ARG_DEFINITIONS})
  if(GLIMMERBOX_TEST_OPTIMIZE)
    target_compile_options(${target} PRIVATE ${GLIMMERBOX_TEST_OPTIMIZE})
  endif()
  glimmerbox_precompile_headers(${target} KIND test)
  if(GLIMMERBOX_TEST_UNITY_BATCH_SIZE)
    set_target_properties(${target} PROPERTIES UNITY_BUILD_BATCH_SIZE ${GLIMMERBOX_TEST_UNITY_BATCH_SIZE})
  endif()
  set(processors 1)
  if(ARG_PROCESSORS)
    execute_process(COMMAND nproc OUTPUT_VARIABLE cores OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
    if(failed OR NOT cores MATCHES "^[0-9]+$")
      cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
    endif()
    math(EXPR enough "4 * ${ARG_PROCESSORS}")
    if(cores GREATER_EQUAL enough)
      math(EXPR processors "2 * ${ARG_PROCESSORS}")
    endif()
  endif()
  gtest_discover_tests(${target}
    TEST_PREFIX "${target}."
    PROPERTIES LABELS ${label} PROCESSORS ${processors}
    DISCOVERY_TIMEOUT 120)
endfunction()

# glimmerbox_start_tests_early(<component> <label> <test>...): the named tests of that test
# executable (Suite.Name) start among the first of a parallel ctest run instead of in
# definition order. A fresh folder has no record of earlier runs' times, so ctest starts the
# tests in the order they are defined, save those with a COST; each executable's tests are
# listed together, and the whole-application tests are defined last: one that takes a minute
# or two (waiting for a recording to become searchable, checking the built package) started in
# the suite's last minutes and set its end alone. Call it after glimmerbox_add_tests in the same
# folder: ctest reads this file after the one that defines the tests.
function(glimmerbox_start_tests_early component label)
  glimmerbox_test_target(target ${component} ${label})
  if(NOT TARGET ${target})
    return()
  endif()
  set(file "${CMAKE_CURRENT_BINARY_DIR}/${target}_early.cmake")
  set(content "")
  foreach(name IN LISTS ARGN)
    # Below the costs of the background builders and the browser suites (500 to 1000), above
    # every other test's (none).
    string(APPEND content "set_tests_properties([=[${target}.${name}]=] PROPERTIES COST 300)\n")
  endforeach()
  file(WRITE "${file}" "${content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
endfunction()

# Stands in for tests that cannot be built because a library they need was not found at
# configure time: one CTest test named `name` that says what is missing and fails under CI (CI
# set to anything but empty or "false" when ctest runs), or is reported skipped elsewhere.
function(glimmerbox_add_missing_test name label what)
  add_test(NAME ${name}
    COMMAND sh -c "echo \"$1 not found when the build was configured\"; case \"$CI\" in ''|false) exit 77;; *) exit 1;; esac"
            sh "${what}")
  set_tests_properties(${name} PROPERTIES LABELS ${label} SKIP_RETURN_CODE 77)
endfunction()
