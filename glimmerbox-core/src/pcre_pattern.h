#pragma once
// A compiled PCRE2 pattern for the redaction table, with the matching limits every search runs
// under. Private to this component.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

struct pcre2_real_code_8;  // pcre2_code of the 8-bit library

namespace glimmerbox::core::detail {

// Compiled with UTF, UCP (Unicode-aware \d \s \b and classes) and MATCH_INVALID_UTF (invalid
// UTF-8 in a text never matches instead of failing the search), JIT-compiled when the machine
// allows it. Immutable after construction, so const members may run on many threads at once;
// the per-search scratch (match context, JIT stack, match data) is per thread.
class CompiledPattern {
 public:
  enum class Search { kMatch, kNoMatch, kFailed };

  // Aborts the process when `pattern` does not compile: only fixed patterns are compiled here.
  explicit CompiledPattern(std::string_view pattern);
  ~CompiledPattern();
  CompiledPattern(const CompiledPattern&) = delete;
  CompiledPattern& operator=(const CompiledPattern&) = delete;

  std::string_view source() const { return source_; }
  bool jit_compiled() const { return jit_; }

  Search search(std::string_view text) const;

  // Replaces every match by `replacement`, preceded by capture group 1 of the match when
  // `keep_group1` is set. A failed search ends the pass as pii_removal.h describes; `label`
  // names the pattern in the warning logged then.
  std::string replace_all(std::string_view text, std::string_view replacement, bool keep_group1,
                          std::string_view label) const;

 private:
  std::string source_;
  pcre2_real_code_8* code_ = nullptr;  // owned
  bool jit_ = false;
};

// Steps one search may take before it gives up. Ordinary texts stay far below it; a text
// built to make a pattern backtrack reaches it in tens of milliseconds.
inline constexpr unsigned kMatchLimit = 1'000'000;
// Backtracking memory of the interpreter (KiB) and the largest JIT stack (bytes), per thread.
inline constexpr unsigned kHeapLimitKib = 64 * 1024;
inline constexpr std::size_t kJitStackMax = 4 * 1024 * 1024;

}  // namespace glimmerbox::core::detail
