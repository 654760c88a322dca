# The search, keyword search, on-demand OCR and content import routes (src/routes/).
# Their end-to-end tests start the engine harness, so it must be built first. The test
# targets are declared after this file; defer until they exist.
function(glimmerbox_engine_routes_search_e2e_dependencies)
  glimmerbox_test_target(_tests engine e2e)
  if(TARGET ${_tests})
    add_dependencies(${_tests} glimmerbox_engine_harness glimmerbox_sqlite_ext)
  endif()
endfunction()
cmake_language(DEFER CALL glimmerbox_engine_routes_search_e2e_dependencies)
