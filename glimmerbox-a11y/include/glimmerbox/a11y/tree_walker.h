#pragma once
// The accessibility tree walker: reads the tree of the window in front and turns it into the
// text of a frame (one line per element with readable text), the flat list of AxNode records
// stored beside the frame, the URL of a browser document and two hashes for de-duplication.
// It also decides which windows must never be read: password managers and shell hosts,
// private browsing windows, and the user's ignored and included window lists.
//
// A walker serves one walk and is used by one thread; walks of different monitors may run at
// the same time with walkers of their own on the same platform.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "glimmerbox/a11y/accessibility_platform.h"
#include "glimmerbox/a11y/element_tree.h"
#include "glimmerbox/db/accessibility_tree.h"

namespace glimmerbox::a11y {

struct TreeWalkerConfig {
  std::vector<std::string> ignored_windows;   // substrings of the lower-cased app name or title
  std::vector<std::string> included_windows;  // when not empty, only matching windows are walked
  std::chrono::milliseconds walk_budget{250};  // no tree read starts once this much has passed
  std::size_t max_depth = 30;                  // deepest level (root = 0) that yields text
  std::size_t max_nodes = 5000;                // most elements read for one tree
  std::size_t max_text_length = 50000;         // byte limit of the frame text
  bool skip_private_windows = true;
};

struct TreeSnapshot {
  std::string app_name;
  std::string window_name;  // may be empty
  std::string text;         // element texts joined by line feeds, at most max_text_length bytes
  std::vector<db::AxNode> nodes;
  std::optional<std::string> browser_url;
  std::chrono::nanoseconds walk_duration{0};
  std::size_t node_count = 0;  // elements read, root included
  std::uint64_t content_hash = 0;
  std::uint64_t simhash = 0;
};

enum class SkipReason { kIncognitoOrPrivate, kExcludedApp, kIgnoredWindow, kNotIncluded };

// "incognito/private browsing", "excluded app", "user-configured ignored window",
// "not in included windows list".
std::string_view skip_reason_text(SkipReason reason);

struct TreeWalkFound {
  TreeSnapshot snapshot;
};
struct TreeWalkNoWindow {};
struct TreeWalkSkipped {
  SkipReason reason;
};
struct TreeWalkFailed {
  std::string message;
};
using TreeWalkResult = std::variant<TreeWalkFound, TreeWalkNoWindow, TreeWalkSkipped, TreeWalkFailed>;

// What the walk of one window decides before reading its tree; nullopt lets it through.
// `app_name_lower` is the lower-cased application name, `title` the unchanged window title.
std::optional<SkipReason> window_skip_reason(const TreeWalkerConfig& config, std::string_view app_name_lower,
                                             std::string_view title);

// The text and records of a tree, depth first, parent before children. `monitor` normalises
// the bounds to fractions of the monitor; without it records carry no bounds.
struct CollectedText {
  std::string text;
  std::vector<db::AxNode> nodes;
  std::optional<std::string> browser_url;
};
CollectedText collect_text_and_nodes(const UiaNode& root, std::size_t max_depth,
                                     const std::optional<ScreenRect>& monitor);

// `text` cut to at most `max_bytes`, moved back to the nearest UTF-8 character boundary.
std::string_view truncate_utf8(std::string_view text, std::size_t max_bytes);

// SipHash-1-3 (keys 0) of the UTF-8 bytes followed by one 0xFF byte.
std::uint64_t text_content_hash(std::string_view text);
// 64-bit simhash over runs of up to three consecutive white-space separated words; 0 for a
// text without words.
std::uint64_t text_simhash(std::string_view text);

class TreeWalker {
 public:
  using Sleep = std::function<void(std::chrono::milliseconds)>;
  using Now = std::function<std::chrono::steady_clock::time_point()>;

  // `platform` must outlive the walker. `sleep` and `now` default to the real ones.
  TreeWalker(AccessibilityPlatform& platform, TreeWalkerConfig config, Sleep sleep = {}, Now now = {});

  // One walk, blocking; run it on the blocking pool.
  TreeWalkResult walk_focused_window();

 private:
  AccessibilityPlatform& platform_;
  TreeWalkerConfig config_;
  Sleep sleep_;
  Now now_;
};

}  // namespace glimmerbox::a11y
