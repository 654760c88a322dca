#include "sqlite_memory.h"

#include <sqlite3.h>

#include <mutex>

namespace glimmerbox::db::detail {

namespace {

// SQLite's own allocator, filled in once by install_sqlite_memory_counting before SQLite uses
// the wrapper, and never changed after.
sqlite3_mem_methods g_base{};

thread_local SqliteMemoryAccount* t_account = nullptr;

void* counting_malloc(int bytes) {
  SqliteMemoryAccount* account = t_account;
  if (account == nullptr) return g_base.xMalloc(bytes);
  const int rounded = g_base.xRoundup(bytes);
  if (!account->grow(rounded)) return nullptr;
  void* p = g_base.xMalloc(bytes);
  if (p == nullptr) {
    account->charge(-rounded);
    return nullptr;
  }
  // The size the allocator reports is what its free will report.
  account->charge(g_base.xSize(p) - rounded);
  return p;
}

void counting_free(void* p) {
  SqliteMemoryAccount* account = t_account;
  if (account != nullptr && p != nullptr) account->charge(-g_base.xSize(p));
  g_base.xFree(p);
}

void* counting_realloc(void* p, int bytes) {
  SqliteMemoryAccount* account = t_account;
  if (account == nullptr) return g_base.xRealloc(p, bytes);
  const int before = g_base.xSize(p);
  const int growth = g_base.xRoundup(bytes) - before;
  if (growth > 0 && !account->grow(growth)) return nullptr;
  void* moved = g_base.xRealloc(p, bytes);
  if (moved == nullptr) {
    if (growth > 0) account->charge(-growth);
    return nullptr;
  }
  account->charge(g_base.xSize(moved) - before - (growth > 0 ? growth : 0));
  return moved;
}

int base_size(void* p) { return g_base.xSize(p); }
int base_roundup(int bytes) { return g_base.xRoundup(bytes); }
int base_init(void*) { return g_base.xInit(g_base.pAppData); }
void base_shutdown(void*) { g_base.xShutdown(g_base.pAppData); }

}  // namespace

ChargeSqliteMemory::ChargeSqliteMemory(SqliteMemoryAccount& account) : previous_(t_account) { t_account = &account; }

ChargeSqliteMemory::~ChargeSqliteMemory() { t_account = previous_; }

bool install_sqlite_memory_counting() {
  static std::once_flag once;
  static bool installed = false;
  std::call_once(once, [] {
    // Both calls are refused (SQLITE_MISUSE) once SQLite has started.
    if (sqlite3_config(SQLITE_CONFIG_GETMALLOC, &g_base) != SQLITE_OK) return;
    const sqlite3_mem_methods counting{counting_malloc, counting_free, counting_realloc, base_size,
                                       base_roundup,    base_init,     base_shutdown,    nullptr};
    installed = sqlite3_config(SQLITE_CONFIG_MALLOC, &counting) == SQLITE_OK;
  });
  return installed;
}

}  // namespace glimmerbox::db::detail
