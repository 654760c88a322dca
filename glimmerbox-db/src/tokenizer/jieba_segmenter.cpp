// The jieba dictionary: checking, loading and cutting.
//
// cppjieba stops the process (XCHECK, then abort()) on a file it cannot open, a dictionary line
// without exactly three fields, an empty dictionary or a malformed model line; jieba_dict takes
// its folder from SQL, so every such condition is checked here first, with cppjieba's own line
// reading and splitting, and reported as an error. The user dictionary is read here rather than
// by cppjieba, which would split the path at ';' and '|' (legal in a Linux folder name) and
// keep the '\r' of CRLF files in single-word lines.

#include "tokenizer/jieba_segmenter.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <utility>

#include "cppjieba/DictTrie.hpp"
#include "cppjieba/HMMModel.hpp"
#include "cppjieba/MixSegment.hpp"
#include "cppjieba/Unicode.hpp"
#include "limonp/StringUtil.hpp"

namespace glimmerbox::db::tokenizer {
namespace {

using base::ErrorCode;
using base::fail;
using base::Result;

constexpr const char* kDictFile = "jieba.dict.utf8";
constexpr const char* kModelFile = "hmm_model.utf8";
constexpr const char* kUserDictFile = "user.dict.utf8";
constexpr const char* kIdfFile = "idf.utf8";
constexpr const char* kStopWordsFile = "stop_words.utf8";

// States of the segmentation model (B, E, M, S): the start line and each transition line hold
// this many numbers, and four emission lines follow.
constexpr std::size_t kModelStates = 4;

struct UserWord {
  std::string word;
  std::string tag;
  int frequency = 0;  // 0: the dictionary's median weight
};

std::string line_error(const char* file, std::size_t line, const std::string& what) {
  return std::string(file) + " line " + std::to_string(line) + ": " + what;
}

bool is_utf8(const std::string& text) {
  cppjieba::RuneStrArray runes;
  return cppjieba::DecodeUTF8RunesInString(text, runes);
}

Result<std::ifstream> open_file(const std::filesystem::path& path, const char* name) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    return fail(ErrorCode::kNotFound, std::string(name) + " is missing");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return fail(ErrorCode::kIo, std::string("cannot open ") + name);
  return in;
}

Result<void> check_read(const std::ifstream& in, const char* name) {
  if (in.bad()) return fail(ErrorCode::kIo, std::string("cannot read ") + name);
  return {};
}

// The main dictionary: "word frequency tag" on every line, no line excepted.
Result<void> check_dictionary(const std::filesystem::path& path) {
  auto in = open_file(path, kDictFile);
  if (!in) return fail(in.error());
  std::string line;
  std::vector<std::string> fields;
  std::size_t count = 0;
  double total = 0;
  while (std::getline(*in, line)) {
    ++count;
    limonp::Split(line, fields, " ");
    if (fields.size() != 3) {
      return fail(ErrorCode::kInvalidInput,
                  line_error(kDictFile, count, "expected a word, a frequency and a tag"));
    }
    if (!is_utf8(fields[0])) {
      return fail(ErrorCode::kInvalidInput, line_error(kDictFile, count, "word is not UTF-8"));
    }
    total += std::atof(fields[1].c_str());
  }
  if (auto read = check_read(*in, kDictFile); !read) return read;
  if (count == 0 || !(total > 0)) {
    return fail(ErrorCode::kInvalidInput, std::string(kDictFile) + " holds no word frequencies");
  }
  return {};
}

// One emission line: "char:probability" pairs separated by commas.
bool is_emission_line(const std::string& line) {
  if (line.empty()) return false;
  for (const std::string& pair : limonp::Split(line, ",")) {
    const std::vector<std::string> parts = limonp::Split(pair, ":");
    if (parts.size() != 2) return false;
    cppjieba::Unicode characters;
    if (!cppjieba::DecodeUTF8RunesInString(parts[0], characters) || characters.size() != 1) {
      return false;
    }
  }
  return true;
}

// The model: after blank and '#' lines are dropped, one start line and four transition lines
// of four numbers each, then four emission lines.
Result<void> check_model(const std::filesystem::path& path) {
  auto in = open_file(path, kModelFile);
  if (!in) return fail(in.error());
  std::string line;
  std::size_t count = 0;
  std::size_t entry = 0;  // index of the next meaningful line
  while (entry < 1 + kModelStates + kModelStates && std::getline(*in, line)) {
    ++count;
    limonp::Trim(line);
    if (line.empty() || line.front() == '#') continue;
    if (entry < 1 + kModelStates) {
      if (limonp::Split(line, " ").size() != kModelStates) {
        return fail(ErrorCode::kInvalidInput,
                    line_error(kModelFile, count, "expected four probabilities"));
      }
    } else if (!is_emission_line(line)) {
      return fail(ErrorCode::kInvalidInput,
                  line_error(kModelFile, count, "malformed emission probabilities"));
    }
    ++entry;
  }
  if (auto read = check_read(*in, kModelFile); !read) return read;
  if (entry < 1 + kModelStates + kModelStates) {
    return fail(ErrorCode::kInvalidInput, std::string(kModelFile) + " ends early");
  }
  return {};
}

// The user dictionary: "word", "word tag" or "word frequency tag" a line; blank lines skipped.
Result<std::vector<UserWord>> read_user_dictionary(const std::filesystem::path& path) {
  auto in = open_file(path, kUserDictFile);
  if (!in) return fail(in.error());
  std::vector<UserWord> words;
  std::string line;
  std::vector<std::string> fields;
  std::size_t count = 0;
  while (std::getline(*in, line)) {
    ++count;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    limonp::Split(line, fields, " ");
    if (fields.empty() || fields.size() > 3 || fields[0].empty() || !is_utf8(fields[0])) {
      return fail(
          ErrorCode::kInvalidInput,
          line_error(kUserDictFile, count, "expected a word, then a tag or a frequency and a tag"));
    }
    UserWord word{fields[0], fields.size() >= 2 ? fields.back() : std::string(), 0};
    if (fields.size() == 3) word.frequency = std::max(0, std::atoi(fields[1].c_str()));
    words.push_back(std::move(word));
  }
  if (auto read = check_read(*in, kUserDictFile); !read) return fail(read.error());
  return words;
}

std::mutex g_load_mutex;                               // serialises loading
std::atomic<const JiebaSegmenter*> g_loaded{nullptr};  // published once, never cleared
std::string g_loaded_folder;                           // written before g_loaded is published
std::string g_deferred_folder;                         // loaded by the first loaded_or_deferred()
std::optional<std::string> g_deferred_failure;         // why that load failed, once tried

}  // namespace

struct JiebaSegmenter::Impl {
  Impl(const std::string& dictionary, const std::string& model)
      : trie(dictionary), hmm(model), segment(&trie, &hmm) {}

  cppjieba::DictTrie trie;
  cppjieba::HMMModel hmm;
  cppjieba::MixSegment segment;  // reads trie and hmm
};

JiebaSegmenter::JiebaSegmenter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
JiebaSegmenter::~JiebaSegmenter() = default;

Result<std::string> JiebaSegmenter::load(const std::string& folder) {
  std::lock_guard lock(g_load_mutex);
  return load_locked(folder);
}

Result<std::string> JiebaSegmenter::load_locked(const std::string& folder) {
  if (g_loaded.load(std::memory_order_acquire) != nullptr) return g_loaded_folder;

  const auto prefix = "failed to load jieba dictionary from " + folder + ": ";
  const std::filesystem::path root(folder);
  std::error_code ec;
  if (folder.empty() || !std::filesystem::is_directory(root, ec)) {
    return fail(ErrorCode::kNotFound, prefix + "no such folder");
  }
  for (const char* name : {kIdfFile, kStopWordsFile}) {
    // Not read for segmentation, but part of the dictionary set the program writes: a folder
    // without them is not a complete dictionary.
    if (!std::filesystem::is_regular_file(root / name, ec)) {
      return fail(ErrorCode::kNotFound, prefix + name + " is missing");
    }
  }
  if (auto checked = check_dictionary(root / kDictFile); !checked) {
    return fail(checked.error().prefixed(prefix));
  }
  if (auto checked = check_model(root / kModelFile); !checked) {
    return fail(checked.error().prefixed(prefix));
  }
  auto user_words = read_user_dictionary(root / kUserDictFile);
  if (!user_words) return fail(user_words.error().prefixed(prefix));

  try {
    auto impl = std::make_unique<Impl>((root / kDictFile).string(), (root / kModelFile).string());
    for (const UserWord& word : *user_words) {
      const bool inserted = word.frequency > 0
                                ? impl->trie.InsertUserWord(word.word, word.frequency, word.tag)
                                : impl->trie.InsertUserWord(word.word, word.tag);
      if (!inserted) {
        return fail(ErrorCode::kInvalidInput,
                    prefix + kUserDictFile + ": cannot add the word " + word.word);
      }
    }
    // Lives for the rest of the process: connections may cut with it until the very end.
    const auto* segmenter = new JiebaSegmenter(std::move(impl));
    g_loaded_folder = folder;
    g_loaded.store(segmenter, std::memory_order_release);
  } catch (const std::exception& e) {
    return fail(ErrorCode::kInternal, prefix + e.what());
  }
  return g_loaded_folder;
}

void JiebaSegmenter::load_on_first_use(const std::string& folder) {
  std::lock_guard lock(g_load_mutex);
  if (g_loaded.load(std::memory_order_acquire) != nullptr || !g_deferred_folder.empty()) return;
  g_deferred_folder = folder;
}

Result<const JiebaSegmenter*> JiebaSegmenter::loaded_or_deferred() {
  if (const JiebaSegmenter* segmenter = g_loaded.load(std::memory_order_acquire)) return segmenter;
  std::lock_guard lock(g_load_mutex);
  if (g_deferred_failure) return fail(ErrorCode::kNotFound, *g_deferred_failure);
  if (g_deferred_folder.empty()) return nullptr;
  // Tried once: a broken dictionary folder is not re-read on every query.
  auto folder = load_locked(g_deferred_folder);
  if (!folder) {
    g_deferred_failure = folder.error().message;
    return fail(ErrorCode::kNotFound, *g_deferred_failure);
  }
  return g_loaded.load(std::memory_order_acquire);
}

std::vector<std::string> JiebaSegmenter::cut(std::string_view text) const {
  std::vector<std::string> words;
  impl_->segment.Cut(std::string(text), words, true);
  return words;
}

}  // namespace glimmerbox::db::tokenizer
