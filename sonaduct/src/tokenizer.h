#pragma once
// Byte-level BPE as GPT-2-style vocabularies define it: every byte of the text stands for one
// printable character, adjacent symbols are merged by the lowest rank of merges.txt, and the
// final symbols are looked up in vocab.json. The whole text is one word (no pre-splitting) and
// special tokens in the text are not recognised. Immutable after load; reads are thread-safe.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "glimmerbox/base/error.h"

namespace glimmerbox::sonaduct {

class Tokenizer {
 public:
  // Reads vocab.json, and merges.txt from the same folder when it is there (without it every
  // byte stays its own token). Fails when vocab.json cannot be read ("cannot open <path>").
  [[nodiscard]] static base::Result<Tokenizer> load(const std::string& vocab_path);

  // The ids of `text`; empty for an empty text; an error when a final symbol has no id.
  [[nodiscard]] base::Result<std::vector<int>> encode(std::string_view text) const;
  // The raw bytes of token `id`; empty for an id out of range or without entry.
  [[nodiscard]] const std::string& decode(int id) const;
  [[nodiscard]] bool has_merges() const { return !merge_ranks_.empty(); }

 private:
  std::vector<std::string> bytes_;                    // by id
  std::unordered_map<std::string, int> ids_;          // token text -> id
  std::unordered_map<std::string, int> merge_ranks_;  // "left right" -> rank
};

}  // namespace glimmerbox::sonaduct
