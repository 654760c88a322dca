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

# One GoogleTest executable per test source of a component; each test is registered with CTest
# under the given label (unit, integration or e2e). Every test links the shared test support
# (test-support/).
function(glimmerbox_add_tests component label)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;DEFINITIONS" ${ARGN})
  foreach(src IN LISTS ARG_SOURCES)
    get_filename_component(name ${src} NAME_WE)
    add_executable(${component}_${name} ${src})
    glimmerbox_project_target(${component}_${name})
    target_link_libraries(${component}_${name} PRIVATE ${ARG_LIBS} glimmerbox::test_support GTest::gmock
                                                       GTest::gtest_main)
    target_compile_definitions(${component}_${name} PRIVATE ${ARG_DEFINITIONS})
    gtest_discover_tests(${component}_${name}
      TEST_PREFIX "${component}_${name}."
      PROPERTIES LABELS ${label}
      DISCOVERY_TIMEOUT 60)
  endforeach()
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
