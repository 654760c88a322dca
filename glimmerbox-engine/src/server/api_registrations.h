#pragma once
// The engine's own registrations for the API description (api_schemas.cpp and
// api_operations.cpp), called by register_api_documentation().

namespace glimmerbox::engine::server {

void register_engine_api_schemas();
void register_engine_api_operations();

}  // namespace glimmerbox::engine::server
