# The API description writes its YAML form itself (src/server/api_doc_writer.cpp); the tests
# read it back with yaml-cpp.
find_package(yaml-cpp 0.7 REQUIRED)
list(APPEND GLIMMERBOX_ENGINE_TEST_LIBS yaml-cpp)

# The end-to-end check of the served document: a database made by the synthetic generator,
# and the npm judges (@redocly/cli, @apidevtools/swagger-parser) from the test clients folder.
if(NOT GLIMMERBOX_NPM_TEST_MODULES)
  set(GLIMMERBOX_NPM_TEST_MODULES "${GLIMMERBOX_DEPS_DIR}/npm-test-clients/node_modules")
endif()
# generate_db is declared later (bench/), so its file is named by a generator expression and
# the dependency is added once every target exists.
list(APPEND GLIMMERBOX_ENGINE_TEST_DEFINITIONS
  "GLIMMERBOX_GENERATE_DB=\"$<TARGET_FILE:generate_db>\""
  "GLIMMERBOX_API_DOC_NPM_MODULES=\"${GLIMMERBOX_NPM_TEST_MODULES}\""
  "GLIMMERBOX_API_DOC_TEST_DIR=\"${CMAKE_CURRENT_SOURCE_DIR}/tests/e2e/openapi\"")
function(glimmerbox_engine_api_doc_e2e_dependencies)
  glimmerbox_test_target(_tests engine e2e)
  if(TARGET ${_tests} AND TARGET generate_db)
    add_dependencies(${_tests} generate_db)
  endif()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL glimmerbox_engine_api_doc_e2e_dependencies)
