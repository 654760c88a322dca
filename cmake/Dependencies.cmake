# The dependencies that Debian does not package, as scripts/install-deps.sh
# left them in the cache folder outside the clone. Included by the root
# CMakeLists.txt after project(); the Debian libraries (Boost, spdlog, ...)
# are found there, not here.
#
# Gives:
#   glimmerbox::onnxruntime  shared library (ONNX Runtime C/C++ API)
#   glimmerbox::whisper      static whisper.cpp with its static ggml (CPU only,
#                            no OpenMP) and the thread library
#   glimmerbox::webrtc_vad   static WebRTC voice activity detector
#                            (#include "webrtc/common_audio/vad/include/webrtc_vad.h")
#   glimmerbox::cppjieba     header-only Chinese word segmenter
# and the path variables of deps.cmake: GLIMMERBOX_SQLITE_VEC_PATH,
# GLIMMERBOX_JIEBA_INCLUDE_DIRS, GLIMMERBOX_JIEBA_DICT_DIR,
# GLIMMERBOX_ONNXRUNTIME_INCLUDE_DIR, GLIMMERBOX_ONNXRUNTIME_LIBRARY,
# GLIMMERBOX_WHISPER_PREFIX, GLIMMERBOX_WHISPER_INCLUDE_DIR,
# GLIMMERBOX_WHISPER_LIBRARIES, GLIMMERBOX_WEBRTC_VAD_INCLUDE_DIR,
# GLIMMERBOX_WEBRTC_VAD_LIBRARY, GLIMMERBOX_BUN, GLIMMERBOX_SILERO_MODEL,
# GLIMMERBOX_SILERO_MODEL_SHA256, and GLIMMERBOX_NPM_TEST_MODULES (the npm
# packages tests use as oracles; optional, checked by the tests that use them).
#
# Note for users of whisper: this version turns flash attention on by
# default in whisper_context_default_params(); set
# whisper_context_params.flash_attn explicitly.

include_guard(GLOBAL)

if(DEFINED ENV{GLIMMERBOX_DEPS_DIR} AND NOT "$ENV{GLIMMERBOX_DEPS_DIR}" STREQUAL "")
  set(_glimmerbox_deps_default "$ENV{GLIMMERBOX_DEPS_DIR}")
else()
  set(_glimmerbox_deps_default "/var/cache/glimmerbox-deps")
endif()
set(GLIMMERBOX_DEPS_DIR "${_glimmerbox_deps_default}" CACHE PATH
    "Cache folder filled by scripts/install-deps.sh")
unset(_glimmerbox_deps_default)

set(_glimmerbox_deps_file "${GLIMMERBOX_DEPS_DIR}/deps.cmake")
if(NOT EXISTS "${_glimmerbox_deps_file}")
  message(FATAL_ERROR
    "${_glimmerbox_deps_file} does not exist.\n"
    "Run scripts/install-deps.sh (as root) to install the dependencies, "
    "with GLIMMERBOX_DEPS_DIR set in the environment if the cache folder is "
    "not /var/cache/glimmerbox-deps, then configure again.")
endif()
# include() also makes the file a configure dependency: a new run of the
# script that changes it re-runs CMake.
include("${_glimmerbox_deps_file}")

# A cache folder that was half deleted, or written by an older script,
# should fail here with the name of what is missing, not at link time.
set(_glimmerbox_missing "")
foreach(_var IN ITEMS
    GLIMMERBOX_SQLITE_VEC_PATH GLIMMERBOX_JIEBA_INCLUDE_DIRS GLIMMERBOX_JIEBA_DICT_DIR
    GLIMMERBOX_ONNXRUNTIME_INCLUDE_DIR GLIMMERBOX_ONNXRUNTIME_LIBRARY
    GLIMMERBOX_WHISPER_PREFIX GLIMMERBOX_WHISPER_INCLUDE_DIR GLIMMERBOX_WHISPER_LIBRARIES
    GLIMMERBOX_WEBRTC_VAD_INCLUDE_DIR GLIMMERBOX_WEBRTC_VAD_LIBRARY
    GLIMMERBOX_BUN GLIMMERBOX_SILERO_MODEL)
  if(NOT DEFINED ${_var} OR "${${_var}}" STREQUAL "")
    list(APPEND _glimmerbox_missing "${_var} (not set)")
    continue()
  endif()
  foreach(_path IN LISTS ${_var})
    if(NOT EXISTS "${_path}")
      list(APPEND _glimmerbox_missing "${_var}: ${_path}")
    endif()
  endforeach()
endforeach()
if(_glimmerbox_missing)
  list(JOIN _glimmerbox_missing "\n  " _glimmerbox_missing)
  message(FATAL_ERROR
    "${_glimmerbox_deps_file} names dependencies that are missing:\n  "
    "${_glimmerbox_missing}\n"
    "Run scripts/install-deps.sh again to repair the cache folder.")
endif()
unset(_glimmerbox_missing)
unset(_glimmerbox_deps_file)

find_package(Threads REQUIRED)

# ONNX Runtime: linked against the SONAME (libonnxruntime.so.1, a symlink
# beside the library), which the build tree finds through its RUNPATH.
add_library(glimmerbox::onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(glimmerbox::onnxruntime PROPERTIES
  IMPORTED_LOCATION "${GLIMMERBOX_ONNXRUNTIME_LIBRARY}"
  IMPORTED_SONAME "libonnxruntime.so.1"
  INTERFACE_INCLUDE_DIRECTORIES "${GLIMMERBOX_ONNXRUNTIME_INCLUDE_DIR}")

# whisper and ggml: one imported archive each, chained so that every
# archive comes before the ones it uses on the link line. Only
# glimmerbox::whisper is meant for use; the ggml ones come along with it.
set(_glimmerbox_whisper_targets
  glimmerbox::whisper glimmerbox::whisper_ggml glimmerbox::whisper_ggml_cpu
  glimmerbox::whisper_ggml_base)
list(LENGTH GLIMMERBOX_WHISPER_LIBRARIES _glimmerbox_n)
if(NOT _glimmerbox_n EQUAL 4)
  message(FATAL_ERROR
    "GLIMMERBOX_WHISPER_LIBRARIES should list 4 archives (whisper, ggml, "
    "ggml-cpu, ggml-base), has: ${GLIMMERBOX_WHISPER_LIBRARIES}\n"
    "Run scripts/install-deps.sh again.")
endif()
set(_glimmerbox_next "")
foreach(_i RANGE 3 0 -1)
  list(GET _glimmerbox_whisper_targets ${_i} _target)
  list(GET GLIMMERBOX_WHISPER_LIBRARIES ${_i} _archive)
  add_library(${_target} STATIC IMPORTED GLOBAL)
  set_target_properties(${_target} PROPERTIES
    IMPORTED_LOCATION "${_archive}"
    IMPORTED_LINK_INTERFACE_LANGUAGES "CXX"
    INTERFACE_INCLUDE_DIRECTORIES "${GLIMMERBOX_WHISPER_INCLUDE_DIR}")
  if(_glimmerbox_next)
    set_property(TARGET ${_target} PROPERTY INTERFACE_LINK_LIBRARIES ${_glimmerbox_next})
  else()
    # ggml-base, last on the line, needs the thread and maths libraries.
    set_property(TARGET ${_target} PROPERTY INTERFACE_LINK_LIBRARIES
      Threads::Threads m ${CMAKE_DL_LIBS})
    if(GLIMMERBOX_WHISPER_OPENMP)
      find_package(OpenMP REQUIRED COMPONENTS CXX)
      set_property(TARGET ${_target} APPEND PROPERTY INTERFACE_LINK_LIBRARIES
        OpenMP::OpenMP_CXX)
    endif()
  endif()
  set(_glimmerbox_next ${_target})
endforeach()
unset(_glimmerbox_next)
unset(_glimmerbox_whisper_targets)
unset(_glimmerbox_n)

add_library(glimmerbox::webrtc_vad STATIC IMPORTED GLOBAL)
set_target_properties(glimmerbox::webrtc_vad PROPERTIES
  IMPORTED_LOCATION "${GLIMMERBOX_WEBRTC_VAD_LIBRARY}"
  # checks.cc is C++: the archive needs the C++ runtime when linked from C.
  IMPORTED_LINK_INTERFACE_LANGUAGES "C;CXX"
  INTERFACE_INCLUDE_DIRECTORIES "${GLIMMERBOX_WEBRTC_VAD_INCLUDE_DIR}")

add_library(glimmerbox::cppjieba INTERFACE IMPORTED GLOBAL)
set_target_properties(glimmerbox::cppjieba PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${GLIMMERBOX_JIEBA_INCLUDE_DIRS}")
