#pragma once
// The engine's own registrations for the API description, called by
// register_api_documentation().

namespace glimmerbox::engine::server {

void register_engine_api_schemas();
void register_engine_api_operations();
// The control routes' (api_control_operations.cpp).
void register_control_api_schemas();
void register_control_api_operations();

}  // namespace glimmerbox::engine::server
