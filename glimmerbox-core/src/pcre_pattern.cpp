#include "pcre_pattern.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdlib>
#include <string>

#include "glimmerbox/base/log.h"

namespace glimmerbox::core::detail {

namespace {

constexpr std::string_view kPcrePatternLogTarget = "glimmerbox_core::pii_removal";

std::string pcre_error_text(int code) {
  PCRE2_UCHAR buffer[256];
  const int n = pcre2_get_error_message(code, buffer, sizeof(buffer));
  if (n < 0) return "PCRE2 error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

// Scratch of one thread's searches. A JIT stack must not be used by two searches at once, and
// a search never re-enters another on the same thread, so one per thread is enough.
struct ThreadScratch {
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;
  // Three pairs: the whole match and groups 1 and 2 (the most any pattern here has).
  pcre2_match_data* match_data = nullptr;
  bool ok = false;

  ThreadScratch() {
    context = pcre2_match_context_create(nullptr);
    match_data = pcre2_match_data_create(3, nullptr);
    if (context == nullptr || match_data == nullptr) return;
    pcre2_set_match_limit(context, kMatchLimit);
    pcre2_set_depth_limit(context, kMatchLimit);
    pcre2_set_heap_limit(context, kHeapLimitKib);
    // Without a stack of our own the JIT uses 32 KiB on the machine stack, which deep
    // backtracking over a long text exhausts; a missing stack only costs the JIT fallback.
    jit_stack = pcre2_jit_stack_create(32 * 1024, kJitStackMax, nullptr);
    if (jit_stack != nullptr) pcre2_jit_stack_assign(context, nullptr, jit_stack);
    ok = true;
  }
  ~ThreadScratch() {
    pcre2_match_data_free(match_data);
    pcre2_jit_stack_free(jit_stack);
    pcre2_match_context_free(context);
  }
  ThreadScratch(const ThreadScratch&) = delete;
  ThreadScratch& operator=(const ThreadScratch&) = delete;
};

ThreadScratch& scratch() {
  thread_local ThreadScratch s;
  return s;
}

// One search from `offset`; > 0 or 0 (ovector too small, still a match) on a match,
// PCRE2_ERROR_NOMATCH, or another negative error. A JIT stack overflow is retried by the
// interpreter, which backtracks on the heap under the heap limit.
int run_match(pcre2_code* code, std::string_view text, std::size_t offset, ThreadScratch& s) {
  if (!s.ok) return PCRE2_ERROR_NOMEMORY;
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  int rc = pcre2_match(code, subject, text.size(), offset, 0, s.match_data, s.context);
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
    rc = pcre2_match(code, subject, text.size(), offset, PCRE2_NO_JIT, s.match_data, s.context);
  }
  return rc;
}

}  // namespace

CompiledPattern::CompiledPattern(std::string_view pattern) : source_(pattern) {
  int error = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source_.data()), source_.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &error_offset, nullptr);
  if (code == nullptr) {
    base::logger(kPcrePatternLogTarget)
        ->critical("pattern \"{}\" does not compile at offset {}: {}", source_, error_offset, pcre_error_text(error));
    base::flush_logs();
    std::abort();
  }
  // The JIT can be unavailable (no executable memory allowed); the interpreter gives the same
  // answers, only slower.
  jit_ = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
  code_ = code;
}

CompiledPattern::~CompiledPattern() { pcre2_code_free(code_); }

CompiledPattern::Search CompiledPattern::search(std::string_view text) const {
  const int rc = run_match(code_, text, 0, scratch());
  if (rc >= 0) return Search::kMatch;
  if (rc == PCRE2_ERROR_NOMATCH) return Search::kNoMatch;
  return Search::kFailed;
}

std::string CompiledPattern::replace_all(std::string_view text, std::string_view replacement, bool keep_group1,
                                         std::string_view label) const {
  pcre2_code* code = code_;
  ThreadScratch& s = scratch();
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;  // text before this is in `out`
  std::size_t offset = 0;  // where the next search starts
  while (offset <= text.size()) {
    const int rc = run_match(code, text, offset, s);
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) {
      base::logger(kPcrePatternLogTarget)->warn("redaction of {} stopped at byte {} of {}: {}", label, offset, text.size(),
                                     pcre_error_text(rc));
      break;
    }
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(s.match_data);
    const std::size_t start = ovector[0];
    const std::size_t end = ovector[1];
    out.append(text.substr(copied, start - copied));
    if (keep_group1 && rc >= 2 && ovector[2] != PCRE2_UNSET) {
      out.append(text.substr(ovector[2], ovector[3] - ovector[2]));
    }
    out.append(replacement);
    copied = end;
    offset = end;
    if (start == end) {
      // An empty match: step over one character so the next search makes progress.
      if (offset == text.size()) break;
      ++offset;
      while (offset < text.size() && (static_cast<unsigned char>(text[offset]) & 0xC0) == 0x80) ++offset;
    }
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace glimmerbox::core::detail
