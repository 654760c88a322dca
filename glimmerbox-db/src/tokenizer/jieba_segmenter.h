#pragma once
// Word segmentation of Chinese text with the jieba dictionary, for jieba_query. The index never
// depends on it: documents are indexed character by character whether a dictionary is loaded
// or not.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "glimmerbox/base/error.h"

namespace glimmerbox::db::tokenizer {

// The process-wide segmenter. The dictionary (about 12 MB of files, a few seconds to load) is
// loaded at most once per process, by the first successful load(), and then shared by every
// connection; it is never replaced or unloaded. Thread-safe: concurrent first callers of
// load() wait for one load, and cut() is const.
class JiebaSegmenter {
 public:
  // Loads the five dictionary files from `folder` unless a dictionary is loaded already, and
  // returns the folder of the loaded dictionary (the earlier one, when there was one). The
  // files are checked before the segmenter reads them: it aborts the process on a malformed
  // file, where this returns kNotFound (a missing folder or file) or kInvalidInput (a line
  // that does not parse) naming the file and line.
  static base::Result<std::string> load(const std::string& folder);

  // Names the folder that the first loaded_or_deferred() call loads, unless a dictionary is
  // loaded or named already. Reading the dictionary takes over a second and its tables take
  // tens of megabytes, while only callers' own jieba_query calls ever use it: the engine
  // names it at start and pays for it on first use.
  static void load_on_first_use(const std::string& folder);

  // The loaded segmenter; otherwise loads the folder named by load_on_first_use (tried once:
  // the failure is kept and returned again); nullptr when no folder was named.
  static base::Result<const JiebaSegmenter*> loaded_or_deferred();

  // The words of `text` in order (dictionary words, with unknown stretches cut by the hidden
  // Markov model); they concatenate to `text`. `text` must be valid UTF-8.
  std::vector<std::string> cut(std::string_view text) const;

  ~JiebaSegmenter();

 private:
  struct Impl;  // the cppjieba dictionary trie, model and segmenter, in jieba_segmenter.cpp
  explicit JiebaSegmenter(std::unique_ptr<Impl> impl);
  // load() with the load mutex held.
  static base::Result<std::string> load_locked(const std::string& folder);
  std::unique_ptr<Impl> impl_;
};

}  // namespace glimmerbox::db::tokenizer
