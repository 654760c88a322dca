# The HTTP and WebSocket server (src/server/) and the engine harness executable.
target_link_libraries(glimmerbox_engine PUBLIC Boost::headers)
if(TARGET glimmerbox_events)
  # /ws/events relays the in-process event bus; without the bus component the route is absent.
  target_link_libraries(glimmerbox_engine PUBLIC glimmerbox::events)
  target_compile_definitions(glimmerbox_engine PRIVATE GLIMMERBOX_ENGINE_HAS_EVENTS)
  list(APPEND GLIMMERBOX_ENGINE_TEST_DEFINITIONS GLIMMERBOX_ENGINE_HAS_EVENTS)
endif()

# Runs the server on a database in a data folder until SIGINT or SIGTERM; the desktop
# application replaces it later.
add_executable(glimmerbox_engine_harness ${CMAKE_CURRENT_SOURCE_DIR}/harness/main.cpp)
set_target_properties(glimmerbox_engine_harness PROPERTIES OUTPUT_NAME glimmerbox-engine-harness)
glimmerbox_project_target(glimmerbox_engine_harness)
target_link_libraries(glimmerbox_engine_harness PRIVATE glimmerbox::engine)

# Tests reach the harness and the npm WebSocket client script.
list(APPEND GLIMMERBOX_ENGINE_TEST_DEFINITIONS
  "GLIMMERBOX_ENGINE_HARNESS=\"$<TARGET_FILE:glimmerbox_engine_harness>\""
  "GLIMMERBOX_ENGINE_TEST_SCRIPTS=\"${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e/support\""
  # The engine's own sources, which a test reads for every cache class it declares.
  "GLIMMERBOX_ENGINE_SOURCE_DIR=\"${CMAKE_CURRENT_SOURCE_DIR}\""
  # The stock sqlite3 shell reads db.sqlite only with the vector and tokenizer extensions.
  "GLIMMERBOX_SQLITE_VEC_PATH=\"${GLIMMERBOX_SQLITE_VEC_PATH}\""
  "GLIMMERBOX_SQLITE_EXT_PATH=\"$<TARGET_FILE:glimmerbox_sqlite_ext>\"")

# The end-to-end tests start the harness, so it must be built first. The test targets are
# declared after this file; defer until they exist.
function(glimmerbox_engine_server_e2e_dependencies)
  glimmerbox_test_target(_tests engine e2e)
  if(TARGET ${_tests})
    add_dependencies(${_tests} glimmerbox_engine_harness glimmerbox_sqlite_ext)
  endif()
endfunction()
cmake_language(DEFER CALL glimmerbox_engine_server_e2e_dependencies)

# The API document as a file, for the interface pages' types (app-ui/): written at build time
# by a small program over the route table, the same document an engine serving every area
# answers as /openapi.json.
add_executable(glimmerbox_write_api_doc ${CMAKE_CURRENT_SOURCE_DIR}/tools/write_api_doc.cpp)
set_target_properties(glimmerbox_write_api_doc PROPERTIES OUTPUT_NAME glimmerbox-write-api-doc)
glimmerbox_project_target(glimmerbox_write_api_doc)
target_link_libraries(glimmerbox_write_api_doc PRIVATE glimmerbox::engine)
set(GLIMMERBOX_API_DOC_FILE "${PROJECT_BINARY_DIR}/glimmerbox-engine/openapi.json" CACHE INTERNAL "the engine's API document")
add_custom_command(
  OUTPUT ${GLIMMERBOX_API_DOC_FILE}
  COMMAND glimmerbox_write_api_doc ${GLIMMERBOX_API_DOC_FILE}
  DEPENDS glimmerbox_write_api_doc
  COMMENT "Writing the engine's API document")
add_custom_target(glimmerbox_api_doc DEPENDS ${GLIMMERBOX_API_DOC_FILE})
