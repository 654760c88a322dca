# The route groups of src/routes/. The range-delete integration test reads the database with the
# stock sqlite3 shell, which needs the project's tokenizer extension built first. The test
# targets are declared after this file; defer until they exist.
function(glimmerbox_engine_routes_test_dependencies)
  glimmerbox_test_target(_tests engine integration)
  if(TARGET ${_tests})
    add_dependencies(${_tests} glimmerbox_sqlite_ext)
  endif()
endfunction()
cmake_language(DEFER CALL glimmerbox_engine_routes_test_dependencies)
# One route test writes a generated recording through the real write path.
list(APPEND GLIMMERBOX_ENGINE_TEST_LIBS glimmerbox::synthetic)

# The /connections routes read the integrations of the connect component; only their unit sees
# its headers (see meetings.cmake).
set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/src/routes/connections_routes.cpp APPEND PROPERTY INCLUDE_DIRECTORIES
             $<TARGET_PROPERTY:glimmerbox_connect,INTERFACE_INCLUDE_DIRECTORIES>)
# Their tests keep secrets in the connect component's memory store, and pair the WhatsApp
# gateway against the stand-in of its library.
list(APPEND GLIMMERBOX_ENGINE_TEST_LIBS glimmerbox::connect_fakes)
list(APPEND GLIMMERBOX_ENGINE_TEST_DEFINITIONS
  GLIMMERBOX_GATEWAY_STUB_DIR="${PROJECT_SOURCE_DIR}/glimmerbox-connect/tests/whatsapp_stub/node_modules")
# The remote-sync end-to-end test copies to the connect component's loopback OpenSSH server.
function(glimmerbox_engine_remote_sync_e2e_support)
  glimmerbox_test_target(_tests engine e2e)
  if(TARGET ${_tests})
    target_include_directories(${_tests} PRIVATE ${PROJECT_SOURCE_DIR}/glimmerbox-connect/tests/support)
  endif()
endfunction()
cmake_language(DEFER CALL glimmerbox_engine_remote_sync_e2e_support)
