#pragma once
// How the engine's process keeps its resident memory near what it uses. The engine's capture
// loops allocate and free whole screen images (megabytes each) on many threads; with the C
// allocator's defaults each thread's arena then keeps its largest freed image resident, and
// the threshold above which blocks go straight back to the system grows with every such image.
// Both functions are process-wide and thread-safe.

#include <chrono>

#include "glimmerbox/base/task.h"

namespace glimmerbox::engine::host {

// Fixes the allocator's settings for a long-running engine: a few arenas shared by all
// threads, and blocks of 256 KiB and more mapped on their own so that freeing them returns
// them at once (fixed values also stop the allocator from raising these limits by itself).
// Call it first thing in main, before any thread exists; later arenas follow it too.
void limit_allocator_retention();

// Hands the allocator's free pages back to the system, in every arena.
void release_free_memory();

// Calls release_free_memory once after `first` and then every `period`, until cancelled.
base::Task<void> release_free_memory_periodically(std::chrono::milliseconds first, std::chrono::milliseconds period);

}  // namespace glimmerbox::engine::host
