# The schema migrations: one SQL script per migration in migrations/, named
# <version>_<description>.sql, the description written with "_" for each blank (so
# "20250219212616_add-browser_url-column.sql" is version 20250219212616, description
# "add-browser url-column"). At build time the scripts are embedded into a generated C++ source
# that defines glimmerbox::db::embedded_migrations(), in version order.
#
# Line ends are normalised to CRLF while embedding. Each database records the SHA-384 of the
# embedded text of every migration it ran, so that text must not depend on how the files were
# checked out (a checkout with LF line ends would otherwise change every checksum).
#
# Included by CMakeLists.txt this file sets GLIMMERBOX_DB_GENERATED_SOURCES; run as a script
# (cmake -DMIGRATIONS_DIR=... -DOUTPUT=... -P migrations.cmake) it writes the source.

if(CMAKE_SCRIPT_MODE_FILE)
  file(GLOB _files LIST_DIRECTORIES false "${MIGRATIONS_DIR}/*.sql")
  list(SORT _files)
  if(NOT _files)
    message(FATAL_ERROR "no migration scripts in ${MIGRATIONS_DIR}")
  endif()

  set(_scripts "")
  set(_entries "")
  set(_index 0)
  set(_previous "")
  foreach(_file IN LISTS _files)
    get_filename_component(_name "${_file}" NAME)
    if(NOT _name MATCHES "^([0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9])_([^\"\\\\]+)\\.sql$")
      message(FATAL_ERROR "${_file}: a migration script is named <14-digit version>_<description>.sql")
    endif()
    set(_version "${CMAKE_MATCH_1}")
    string(REPLACE "_" " " _description "${CMAKE_MATCH_2}")
    # Same length, so text order is number order; a repeated version would make two
    # migrations share one row of schema_migrations.
    if(_previous AND NOT _version STRGREATER _previous)
      message(FATAL_ERROR "${_file}: version ${_version} is used twice")
    endif()
    set(_previous "${_version}")

    file(READ "${_file}" _hex HEX)
    if(_hex STREQUAL "")
      message(FATAL_ERROR "${_file} is empty")
    endif()
    # One "\xNN" escape per byte (a following escape cannot extend a hex escape), then
    # CRLF and lone LF both become CRLF.
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" _escaped "${_hex}")
    string(REPLACE "\\x0d\\x0a" "\\x0a" _escaped "${_escaped}")
    string(REPLACE "\\x0a" "\\x0d\\x0a" _escaped "${_escaped}")

    string(APPEND _scripts "// ${_name}\nconstexpr char kScript${_index}[] =\n    \"${_escaped}\";\n")
    string(APPEND _entries "    {${_version}, \"${_description}\", {kScript${_index}, sizeof(kScript${_index}) - 1}},\n")
    math(EXPR _index "${_index} + 1")
  endforeach()

  set(_source "// Generated from glimmerbox-db/migrations/ by glimmerbox-db/migrations.cmake: do not edit.

#include <span>

#include \"glimmerbox/db/migrator.h\"

namespace glimmerbox::db {

namespace {

${_scripts}
constexpr Migration kMigrations[] = {
${_entries}};

}  // namespace

std::span<const Migration> embedded_migrations() { return kMigrations; }

}  // namespace glimmerbox::db
")
  file(WRITE "${OUTPUT}" "${_source}")
  return()
endif()

file(GLOB _glimmerbox_migration_scripts CONFIGURE_DEPENDS
  "${CMAKE_CURRENT_SOURCE_DIR}/migrations/*.sql")
set(_glimmerbox_migrations_source "${CMAKE_CURRENT_BINARY_DIR}/generated/embedded_migrations.cpp")
add_custom_command(
  OUTPUT "${_glimmerbox_migrations_source}"
  COMMAND "${CMAKE_COMMAND}"
          "-DMIGRATIONS_DIR=${CMAKE_CURRENT_SOURCE_DIR}/migrations"
          "-DOUTPUT=${_glimmerbox_migrations_source}"
          -P "${CMAKE_CURRENT_LIST_FILE}"
  DEPENDS ${_glimmerbox_migration_scripts} "${CMAKE_CURRENT_LIST_FILE}"
  COMMENT "Embedding the database migrations"
  VERBATIM)
set(GLIMMERBOX_DB_GENERATED_SOURCES "${_glimmerbox_migrations_source}")
unset(_glimmerbox_migration_scripts)
unset(_glimmerbox_migrations_source)
