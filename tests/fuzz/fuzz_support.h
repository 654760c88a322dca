#pragma once
// Shared pieces of the fuzz harnesses: the libFuzzer entry point they all define, a view of
// the input as text, and the check that turns a broken invariant into a crash the fuzzer (or
// the corpus run) reports.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace glimmerbox::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Aborts with `what` when `ok` is false: a decoder broke a promise of its interface on this
// input. Sanitizers report memory faults on their own; this reports wrong answers.
inline void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz invariant broken: %s\n", what);
  std::abort();
}

}  // namespace glimmerbox::fuzz
