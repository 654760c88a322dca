# The search, keyword search, on-demand OCR and content import routes (src/routes/).
# Their end-to-end tests start the engine harness, so it must be built first. The test
# targets are declared after this file; defer until they exist.
function(glimmerbox_engine_routes_search_e2e_dependencies)
  foreach(name content_search_e2e_test)
    if(TARGET engine_${name})
      add_dependencies(engine_${name} glimmerbox_engine_harness glimmerbox_sqlite_ext)
    endif()
  endforeach()
endfunction()
cmake_language(DEFER CALL glimmerbox_engine_routes_search_e2e_dependencies)
