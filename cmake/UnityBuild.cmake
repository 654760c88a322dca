# Unity builds: each target's sources are compiled in batches of eight, one compiler run per
# batch. Most of our compile time is code generation for the same template and coroutine
# instantiations (Asio, nlohmann/json, GoogleTest), which every unit emitted again; a batch
# emits them once. Six route tests took 93 CPU-seconds apart and 25 together; two batches of
# eight of the engine's sources took 118 CPU-seconds apart and 92 as one batch of sixteen, two of
# the database tests 91 and 50. A batch of sixteen peaks at about 1.7 GB of compiler memory, so the default stays at eight
# (a build on every core of a machine with less memory than cores times that would swap);
# -DGLIMMERBOX_UNITY_BATCH_SIZE=16 takes the saving where memory allows.
#
# The files of one batch share a translation unit, so two files of a target must not define the
# same file-local name (a helper in an anonymous namespace, a static function, a macro). Files
# that still do are compiled on their own, listed in cmake/UnityApart.cmake;
# scripts/unity_collisions.py finds such names. GLIMMERBOX_UNITY=OFF compiles every file on its
# own, e.g. to check that a file includes what it uses.
option(GLIMMERBOX_UNITY "Compile the sources of each target in batches (unity build)" ON)
if(GLIMMERBOX_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(GLIMMERBOX_UNITY_BATCH_SIZE 8 CACHE STRING "Sources compiled together in one unity batch")
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${GLIMMERBOX_UNITY_BATCH_SIZE})
  # The engine's sources (the server, its routes and their types, over Beast, Asio and JSON)
  # share the most instantiations of all: its library in batches of sixteen took 320
  # CPU-seconds against 396 in batches of eight, where the application's, the database's, the
  # audio's and the core's took the same or more. Its batches of sixteen peak at about 1.7 GB,
  # so they are the default only where the machine has 2 GB for each of the build's parallel
  # compiler runs (ninja's default: a run for each core the build may use, and two more).
  if(NOT DEFINED CACHE{GLIMMERBOX_UNITY_LARGE_BATCH_SIZE})
    execute_process(COMMAND nproc OUTPUT_VARIABLE _cores OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _failed)
    if(_failed OR NOT _cores MATCHES "^[0-9]+$")
      cmake_host_system_information(RESULT _cores QUERY NUMBER_OF_LOGICAL_CORES)
    endif()
    cmake_host_system_information(RESULT _memory_mb QUERY TOTAL_PHYSICAL_MEMORY)
    math(EXPR _per_run "${_memory_mb} / (${_cores} + 2)")
    set(_large ${GLIMMERBOX_UNITY_BATCH_SIZE})
    if(_per_run GREATER_EQUAL 2048)
      set(_large 16)
    endif()
    set(GLIMMERBOX_UNITY_LARGE_BATCH_SIZE ${_large} CACHE STRING
        "Sources compiled together in one unity batch of the engine's library (16 where memory allows)")
  endif()
  # Test executables (glimmerbox_add_tests) take batches twice the libraries' large ones: their
  # code is compiled at -Og, so a batch of sixteen test files takes about the compiler memory of
  # a library batch of eight (1.0 to 1.5 GB), and one of thirty-two about that of the engine's
  # batch of sixteen (1.5 to 1.9 GB for the engine's, the application's and the database's unit
  # tests). Sixteen took 0.77x to 0.79x the CPU of the two batches of eight they replaced;
  # thirty-two, 0.68x to 0.80x that of the batches of sixteen (the five test executables with
  # more than sixteen files: 280 against 372 CPU-seconds).
  math(EXPR _test_batch "2 * ${GLIMMERBOX_UNITY_LARGE_BATCH_SIZE}")
  set(GLIMMERBOX_TEST_UNITY_BATCH_SIZE ${_test_batch} CACHE STRING "Test sources compiled together in one unity batch")
  # g++ takes every source a batch includes for a header, and warns about each class of one that
  # holds a type from its anonymous namespace, which is harmless when the file is one unit.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()

# Compiles the named sources of `target` (paths from the project's root) on their own, outside
# its batches. Targets not configured in this build (no GTK, no ONNX Runtime, ...) are skipped.
function(glimmerbox_unity_apart target)
  glimmerbox_mark_sources(${target} SKIP_UNITY_BUILD_INCLUSION ${ARGN})
endfunction()

# Compiles `target` in batches of GLIMMERBOX_UNITY_LARGE_BATCH_SIZE (see above).
function(glimmerbox_unity_large_batches target)
  if(GLIMMERBOX_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD_BATCH_SIZE ${GLIMMERBOX_UNITY_LARGE_BATCH_SIZE})
  endif()
endfunction()
