# The "simple" full-text tokenizer (src/tokenizer/, include/glimmerbox/db/tokenizer.h).
#
# Gives:
#   glimmerbox_tokenizer    static library: the FTS5 tokenizer `simple`, simple_query,
#                           jieba_query, jieba_dict; entry point glimmerbox_tokenizer_init
#   glimmerbox_sqlite_ext   loadable extension libglimmerbox_sqlite_ext.so for the sqlite3
#                           shell (entry point sqlite3_glimmerboxsqliteext_init); it also
#                           loads sqlite-vec from GLIMMERBOX_SQLITE_VEC_PATH
# and, at the end of this directory, the extension's path and the jieba dictionary folder as
# compile definitions of the db tests.
#
# The pinyin of Han characters comes from the pinyin dictionary of Debian's
# golang-github-mozillazg-go-pinyin-dev (MIT licence; data of the pinyin-data project, MIT),
# turned into a C++ table at build time by tools/gen_pinyin_table.py.

find_package(SQLite3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc)
# The system Python: the generator needs only its standard library.
find_program(GLIMMERBOX_PYTHON3 NAMES python3 HINTS /usr/bin REQUIRED)

set(GLIMMERBOX_PINYIN_DICT
  "/usr/share/gocode/src/github.com/mozillazg/go-pinyin/pinyin_dict.go"
  CACHE FILEPATH "Pinyin dictionary (Go source) the tokenizer's pinyin table is built from")
if(NOT EXISTS "${GLIMMERBOX_PINYIN_DICT}")
  message(FATAL_ERROR
    "${GLIMMERBOX_PINYIN_DICT} does not exist.\n"
    "Install it with: apt-get install golang-github-mozillazg-go-pinyin-dev\n"
    "(scripts/install-deps.sh installs it), then configure again.")
endif()

set(_glimmerbox_pinyin_table "${CMAKE_CURRENT_BINARY_DIR}/generated/tokenizer/pinyin_table.cpp")
add_custom_command(
  OUTPUT "${_glimmerbox_pinyin_table}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_CURRENT_BINARY_DIR}/generated/tokenizer"
  COMMAND "${GLIMMERBOX_PYTHON3}" "${CMAKE_CURRENT_SOURCE_DIR}/tools/gen_pinyin_table.py"
          "${GLIMMERBOX_PINYIN_DICT}" "${_glimmerbox_pinyin_table}"
  DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tools/gen_pinyin_table.py" "${GLIMMERBOX_PINYIN_DICT}"
  COMMENT "Generating the tokenizer's pinyin table"
  VERBATIM)

# The part without SQLite (tokens, pinyin, query expressions, jieba), compiled once,
# position-independent, for both the static library and the extension.
add_library(glimmerbox_tokenizer_core OBJECT
  src/tokenizer/text_tokens.cpp
  src/tokenizer/pinyin.cpp
  src/tokenizer/query_builder.cpp
  src/tokenizer/jieba_segmenter.cpp
  "${_glimmerbox_pinyin_table}")
glimmerbox_project_target(glimmerbox_tokenizer_core)
set_target_properties(glimmerbox_tokenizer_core PROPERTIES
  POSITION_INDEPENDENT_CODE ON
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
# Only the header-only parts of the base library (error.h): the extension must not link it.
# cppjieba comes from an imported target, so its headers are SYSTEM and warn nothing.
target_include_directories(glimmerbox_tokenizer_core PRIVATE
  src $<TARGET_PROPERTY:glimmerbox_base,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(glimmerbox_tokenizer_core PRIVATE glimmerbox::cppjieba ICU::uc)

# The program's library: SQLITE_CORE, calls go straight to the linked SQLite.
add_library(glimmerbox_tokenizer STATIC
  $<TARGET_OBJECTS:glimmerbox_tokenizer_core>
  src/tokenizer/fts5_tokenizer.cpp
  src/tokenizer/register_tokenizer.cpp)
glimmerbox_project_target(glimmerbox_tokenizer)
target_compile_definitions(glimmerbox_tokenizer PRIVATE SQLITE_CORE)
target_include_directories(glimmerbox_tokenizer PUBLIC include PRIVATE src)
target_link_libraries(glimmerbox_tokenizer
  PUBLIC glimmerbox::base SQLite::SQLite3
  PRIVATE ICU::uc)

# The loadable extension: no SQLITE_CORE, every SQLite call goes through the host's routine
# table; --no-undefined proves that no sqlite3_* symbol is linked directly, and the version
# script exports the entry points alone.
add_library(glimmerbox_sqlite_ext MODULE
  $<TARGET_OBJECTS:glimmerbox_tokenizer_core>
  src/tokenizer/fts5_tokenizer.cpp
  src/tokenizer/extension_entry.cpp)
glimmerbox_project_target(glimmerbox_sqlite_ext)
set_target_properties(glimmerbox_sqlite_ext PROPERTIES
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON)
target_compile_definitions(glimmerbox_sqlite_ext PRIVATE
  GLIMMERBOX_SQLITE_VEC_PATH="${GLIMMERBOX_SQLITE_VEC_PATH}")
target_include_directories(glimmerbox_sqlite_ext PRIVATE
  include src ${SQLite3_INCLUDE_DIRS}
  $<TARGET_PROPERTY:glimmerbox_base,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(glimmerbox_sqlite_ext PRIVATE ICU::uc ${CMAKE_DL_LIBS})
set(_glimmerbox_ext_map "${CMAKE_CURRENT_SOURCE_DIR}/src/tokenizer/extension.map")
target_link_options(glimmerbox_sqlite_ext PRIVATE
  -Wl,--no-undefined "-Wl,--version-script=${_glimmerbox_ext_map}")
set_property(TARGET glimmerbox_sqlite_ext APPEND PROPERTY LINK_DEPENDS "${_glimmerbox_ext_map}")
