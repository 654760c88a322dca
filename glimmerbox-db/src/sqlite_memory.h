#pragma once
// Counting what SQLite allocates for one piece of work: SQLite's allocator is wrapped once,
// before SQLite starts, by one that passes every call through to SQLite's own and, on a thread
// that has an account attached (ChargeSqliteMemory), tells that account of each allocation,
// resize and free. The account may refuse an allocation; SQLite then fails the statement with
// SQLITE_NOMEM, which it is built to survive. Threads without an account pay one thread-local
// read per call.
//
// The account is called inside SQLite's allocator, with SQLite's global memory mutex held: it
// must not block, wait or call SQLite. An account belongs to one thread at a time.

#include <cstdint>

namespace glimmerbox::db::detail {

class SqliteMemoryAccount {
 public:
  virtual ~SqliteMemoryAccount() = default;
  // `bytes` more are about to be allocated; false refuses them.
  [[nodiscard]] virtual bool grow(std::int64_t bytes) noexcept = 0;
  // What was allocated or freed changed by `delta` bytes (either sign); never refused.
  virtual void charge(std::int64_t delta) noexcept = 0;
};

// Charges SQLite's allocations on this thread to `account` while it lives (scopes nest; the
// outer account is back once the inner one ends).
class ChargeSqliteMemory {
 public:
  explicit ChargeSqliteMemory(SqliteMemoryAccount& account);
  ~ChargeSqliteMemory();
  ChargeSqliteMemory(const ChargeSqliteMemory&) = delete;
  ChargeSqliteMemory& operator=(const ChargeSqliteMemory&) = delete;

 private:
  SqliteMemoryAccount* previous_;
};

// Puts the counting allocator under SQLite, once per process; called before anything of ours
// starts SQLite. True when it is in place: false when SQLite had been started before (by a
// library or a test opening a database first), and then nothing is ever counted.
bool install_sqlite_memory_counting();

}  // namespace glimmerbox::db::detail
