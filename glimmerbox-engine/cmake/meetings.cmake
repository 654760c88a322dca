# Meetings (src/meetings/): the persister, the watcher and speaker naming. The end-to-end test
# focuses copies of the accessibility component's GTK test window under Xvfb, so it must be
# built first; the test targets are declared after this file, hence the deferred call.
function(glimmerbox_engine_meetings_e2e_dependencies)
  glimmerbox_test_target(_tests engine e2e)
  if(TARGET ${_tests} AND TARGET a11y_gtk_test_window)
    add_dependencies(${_tests} a11y_gtk_test_window)
  endif()
  # The calendar naming's end-to-end test reads an ICS text with the desktop side's parser.
  if(TARGET ${_tests})
    target_link_libraries(${_tests} PRIVATE glimmerbox::connect)
  endif()
endfunction()
cmake_language(DEFER CALL glimmerbox_engine_meetings_e2e_dependencies)

# The calendar bridge reads the desktop side's calendar records. Only its unit sees the
# connect headers: an include path added to every unit of the engine would change all their
# compile lines and miss the compiler cache everywhere.
target_link_libraries(glimmerbox_engine PRIVATE $<LINK_ONLY:glimmerbox::connect>)
set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/src/meetings/calendar_bridge.cpp APPEND PROPERTY INCLUDE_DIRECTORIES
             $<TARGET_PROPERTY:glimmerbox_connect,INTERFACE_INCLUDE_DIRECTORIES>)
