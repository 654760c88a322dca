#pragma once
// Redaction of personal data and secrets in text: every match of a fixed, ordered table of
// labelled patterns is replaced by its label in square brackets ("[EMAIL]", "[CREDIT_CARD]").
//
// Patterns are Perl-style with Unicode-aware \d, \s, \S and \b; matching is leftmost-first and
// non-overlapping. Each pattern is compiled (and JIT-compiled where the machine allows it) once
// per process by its first user; concurrent first users wait, and nothing is ever rebuilt.
//
// Matching is bounded: each search has a step limit, so a pathological text costs a bounded
// amount of work per pass instead of running away. A search that hits a limit or fails in any
// other way ends that pattern's pass: the text up to the failing search keeps the replacements
// already made, the rest of the text is left as it was for that pattern only, and every later
// pattern still runs over the whole text. The failure is logged (label and error, never the
// text) under "glimmerbox_core::pii_removal". So redaction never fails and never loses text.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace glimmerbox::core {

namespace detail {
class CompiledPattern;  // the PCRE2 code, in pcre_pattern.h
}  // namespace detail

// One row of the redaction table: an upper-case label (not unique) and its compiled pattern.
// Immutable once built; every member is safe to call from any number of threads at once.
class PiiPattern {
 public:
  // Compiles `pattern`; the table's patterns are fixed, so a failure is a broken invariant
  // and aborts the process.
  PiiPattern(std::string_view label, std::string_view pattern);
  PiiPattern(PiiPattern&&) noexcept;
  PiiPattern& operator=(PiiPattern&&) noexcept;
  ~PiiPattern();

  std::string_view label() const { return label_; }
  // The pattern's source text, as compiled.
  std::string_view pattern() const;

  // Whether the pattern matches anywhere in `text`. A search that fails (a limit hit) counts
  // as a match: callers black out what they cannot check rather than show it.
  bool is_match(std::string_view text) const;

  // `text` with every match replaced by `replacement`, taken literally (no group references).
  // Never fails; see the file comment for what a failing search leaves.
  std::string replace_all(std::string_view text, std::string_view replacement) const;

 private:
  std::string label_;
  std::unique_ptr<detail::CompiledPattern> compiled_;
};

// The shared redaction table, 39 rows in the order they are applied, built on first use.
// The PASSWORD_CONTEXT row is for word-by-word checks (it has no capture groups); remove_pii
// applies its own form of that rule first and skips the row.
const std::vector<PiiPattern>& init_pii_patterns();

// `text` with personal data replaced by labels. First the password-context rule keeps a
// keyword such as "password:" with its separator and blanks and replaces the value after it by
// "[PASSWORD]"; then each table row in order (PASSWORD_CONTEXT skipped) replaces its matches in
// the result of the rows before it by "[" + label + "]", so earlier rows win where patterns
// overlap. Never fails; invalid UTF-8 is allowed (such bytes never match) and kept as is.
// Thread-safe.
std::string remove_pii(std::string_view text);

}  // namespace glimmerbox::core
