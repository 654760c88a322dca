# The engine host (src/host/): start and stop of the whole engine, on UI-event capture and the
# UI recorder of the accessibility component besides the screen side. The end-to-end tests of
# the host (tests/e2e/engine_*_test.cpp) start the harness, so it must be built first; the test
# targets are declared after this file, hence the deferred call.
target_link_libraries(glimmerbox_engine PUBLIC glimmerbox::a11y)

function(glimmerbox_engine_host_e2e_dependencies)
  glimmerbox_test_target(_tests engine e2e)
  if(TARGET ${_tests})
    add_dependencies(${_tests} glimmerbox_engine_harness glimmerbox_sqlite_ext)
  endif()
endfunction()
cmake_language(DEFER CALL glimmerbox_engine_host_e2e_dependencies)

# The speech wiring test (tests/integration/host_speech_pipeline_test.cpp) writes stand-in
# speaker models with the audio component's generator, and the built-in engine's known-output
# model with sonaduct's, served by the audio component's loopback hub (its tests/stt fixture,
# which checks digests with libsodium).
function(glimmerbox_engine_host_integration_settings)
  glimmerbox_test_target(_tests engine integration)
  if(TARGET ${_tests})
    target_compile_definitions(${_tests} PRIVATE
      GLIMMERBOX_STAND_IN_MODELS_SCRIPT="${PROJECT_SOURCE_DIR}/testdata/speech/stand_in_models.py"
      GLIMMERBOX_MAKE_QWEN_MODEL="${PROJECT_SOURCE_DIR}/sonaduct/tests/tools/make_model.py")
    target_include_directories(${_tests} PRIVATE ${PROJECT_SOURCE_DIR}/glimmerbox-audio/tests)
    target_link_libraries(${_tests} PRIVATE PkgConfig::GB_MEDIA_DEPS)
  endif()
endfunction()
cmake_language(DEFER CALL glimmerbox_engine_host_integration_settings)
