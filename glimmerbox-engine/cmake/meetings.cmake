# Meetings (src/meetings/): the persister, the watcher and speaker naming. The end-to-end test
# focuses copies of the accessibility component's GTK test window under Xvfb, so it must be
# built first; the test targets are declared after this file, hence the deferred call.
function(glimmerbox_engine_meetings_e2e_dependencies)
  glimmerbox_test_target(_tests engine e2e)
  if(TARGET ${_tests} AND TARGET a11y_gtk_test_window)
    add_dependencies(${_tests} a11y_gtk_test_window)
  endif()
endfunction()
cmake_language(DEFER CALL glimmerbox_engine_meetings_e2e_dependencies)
