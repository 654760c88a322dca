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
