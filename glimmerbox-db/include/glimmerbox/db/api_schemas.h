#pragma once
// The database layer's components of the API description: one per record or enumeration it
// hands out. Registered explicitly (static initialisers in a static library would be dropped
// by the linker); call once at start, before the first description is built.

namespace glimmerbox::db {

void register_api_schemas();

}  // namespace glimmerbox::db
