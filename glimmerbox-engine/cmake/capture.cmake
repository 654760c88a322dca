# The screen capture pipeline (src/capture/): the capture loop, capture decision and paired
# capture read the focused window's accessibility tree, and the tests drive every platform layer
# through the screen and accessibility fakes.
target_link_libraries(glimmerbox_engine PUBLIC glimmerbox::a11y)
list(APPEND GLIMMERBOX_ENGINE_TEST_LIBS glimmerbox::screen_fakes glimmerbox::a11y_fakes)

# The capture pipeline's integration test reads the GTK test window of the accessibility
# component through a real desktop session (Xvfb, a private session bus).
if(TARGET a11y_gtk_test_window)
  list(APPEND GLIMMERBOX_ENGINE_TEST_DEFINITIONS
    "GLIMMERBOX_A11Y_TEST_WINDOW=\"$<TARGET_FILE:a11y_gtk_test_window>\"")
  # The window-names end-to-end test shows the same window to the engine harness.
  function(glimmerbox_engine_capture_integration_dependencies)
    foreach(label integration e2e)
      glimmerbox_test_target(_tests engine ${label})
      if(TARGET ${_tests})
        add_dependencies(${_tests} a11y_gtk_test_window)
        target_include_directories(${_tests} PRIVATE ${PROJECT_SOURCE_DIR}/glimmerbox-a11y/tests/integration)
      endif()
    endforeach()
  endfunction()
  cmake_language(DEFER CALL glimmerbox_engine_capture_integration_dependencies)
endif()
