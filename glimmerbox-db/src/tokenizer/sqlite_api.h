#pragma once
// SQLite for the tokenizer's bindings. Those sources are built twice: into the program's
// static library with SQLITE_CORE defined, where sqlite3_* calls go straight to the linked
// SQLite, and into the loadable extension without it, where sqlite3ext.h turns every call into
// one through the routine table the host passed to the entry point (sqlite3_api, defined by
// SQLITE_EXTENSION_INIT1 in extension_entry.cpp and set by SQLITE_EXTENSION_INIT2).

#include <sqlite3ext.h>

SQLITE_EXTENSION_INIT3
