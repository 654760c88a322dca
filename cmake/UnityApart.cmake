# Sources compiled outside their target's unity batches (see cmake/UnityBuild.cmake).

# The encoder and the decoder of the speech engine each name the tensors of their own layers.
glimmerbox_unity_apart(sonaduct
  sonaduct/src/encoder.cpp)

# Check that a record header does not bring nlohmann/json.hpp with it: in a batch an earlier
# file may have included it already, and the tests' precompiled header holds it.
glimmerbox_unity_apart(engine_unit_tests glimmerbox-engine/tests/api_query_test.cpp)
glimmerbox_unity_apart(db_unit_tests glimmerbox-db/tests/record_types_test.cpp)
glimmerbox_without_precompiled_headers(engine_unit_tests glimmerbox-engine/tests/api_query_test.cpp)
glimmerbox_without_precompiled_headers(db_unit_tests glimmerbox-db/tests/record_types_test.cpp)

# Xlib's private header defines `min` and `max` as macros, which break the standard headers of
# every file after it in a batch.
glimmerbox_unity_apart(glimmerbox_screen glimmerbox-screen/src/xlib_private.cpp)

# Beast's library source defines BOOST_BEAST_SOURCE, which no file after it in a batch may see.
glimmerbox_unity_apart(glimmerbox_base glimmerbox-base/src/beast_impl.cpp)
