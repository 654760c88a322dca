// The walk of the window in front: window filters, one tree read, then text and records.

#include "glimmerbox/a11y/tree_walker.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <cmath>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "glimmerbox/base/log.h"
#include "glimmerbox/db/text_position.h"

namespace glimmerbox::a11y {
namespace {

constexpr std::string_view kTreeWalkerLogTarget = "glimmerbox_a11y::tree::walker";

// Lower-case substrings of application names that are never read: password managers, and the
// shell's sign-in, lock and picker hosts.
constexpr std::string_view kBuiltinExcludedApps[] = {
    "1password", "bitwarden", "lastpass",  "dashlane",           "keepassxc",  "credential manager",
    "logonui",   "lockapp",   "searchhost", "shellexperiencehost", "pickerhost", "snippingtool"};

// Private-browsing markers matched in the lower-cased title (A and B) ...
constexpr std::string_view kPrivateMarkersLower[] = {
    "incognito", "inprivate", "private browsing", "private window", "private mode", "- private", "(private)",
    "brave private",
    "inkognito", "privater modus", "privates fenster", "navigation privée", "navigation privee", "incógnito",
    "navegación privada", "navegacion privada", "navegação privada", "navegacao privada", "anônima", "anonima",
    "navigazione anonima", "incognitovenster", "privévenster", "privevenster", "przeglądanie prywatne",
    "przegladanie prywatne", "gizli sekme", "gizli gezinme", "инкогнито", "приватное окно", "інкогніто",
    "приватне вікно", "تصفح متخفي", "تصفح خاص", "गुप्त", "ไม่ระบุตัวตน", "ẩn danh", "anonymní",
    "soukromé prohlížení", "navigare privată", "inkognitó", "privát böngészés", "inkognitofönster",
    "privat surfning", "inkognitovindu", "privat nettlesing", "inkognitovindue", "privat browsing",
    "incognito-ikkuna", "yksityinen selaus", "ανώνυμη περιήγηση", "ιδιωτική περιήγηση", "גלישה בסתר",
    "גלישה פרטית"};
// ... and in the unchanged title (scripts without case).
constexpr std::string_view kPrivateMarkersExact[] = {
    "シークレット", "プライベートブラウジング", "无痕", "隐身", "隐私浏览", "無痕", "隱私瀏覽", "시크릿", "사생활 보호"};

// An element of these types yields nothing, and neither does its subtree.
constexpr std::string_view kSkippedControlTypes[] = {"ScrollBar", "Image",       "Separator",
                                                                  "Thumb",     "ToolTip", "ProgressBar"};
constexpr std::string_view kTextControlTypes[] = {
    "Text",     "Edit",     "Document",    "Button",   "MenuItem", "TabItem",    "Hyperlink", "ComboBox", "CheckBox",
    "RadioButton", "ListItem", "TreeItem", "DataItem", "Header",   "HeaderItem", "StatusBar", "TitleBar"};

static_assert(std::size(kBuiltinExcludedApps) == 12);
static_assert(std::size(kPrivateMarkersLower) == 8 + 46);
static_assert(std::size(kPrivateMarkersExact) == 9);
static_assert(std::size(kSkippedControlTypes) == 6);
static_assert(std::size(kTextControlTypes) == 17);

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

template <std::size_t N>
bool in_list(const std::string_view (&list)[N], std::string_view control_type) {
  return std::any_of(std::begin(list), std::end(list), [&](std::string_view t) { return ascii_iequals(t, control_type); });
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Present and not blank: the trimmed text, else nullopt.
std::optional<std::string_view> usable(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string_view trimmed = db::trim_white_space(*value);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

struct Collector {
  std::size_t max_depth;
  const std::optional<ScreenRect>& monitor;
  CollectedText out;

  std::optional<db::AxBounds> normalised(const UiaNode& node) const {
    if (!node.bounds || !monitor) return std::nullopt;
    const ScreenRect& b = *node.bounds;
    const double x = (b.left - monitor->left) / monitor->width;
    const double w = b.width / monitor->width;
    const double y = (b.top - monitor->top) / monitor->height;
    const double h = b.height / monitor->height;
    if (x + w < 0 || y + h < 0 || x > 1 || y > 1) return std::nullopt;
    return db::AxBounds{static_cast<float>(x), static_cast<float>(y), static_cast<float>(w), static_cast<float>(h)};
  }

  void add(const UiaNode& node, std::size_t depth, std::string_view text) {
    if (!out.text.empty()) out.text.push_back('\n');
    out.text.append(text);
    db::AxNode record;
    record.role = node.control_type;
    record.text = std::string(text);
    record.depth = static_cast<std::uint8_t>(std::min<std::size_t>(depth, 255));
    record.bounds = normalised(node);
    record.automation_id = node.automation_id;
    record.class_name = node.class_name;
    record.value = node.value;
    record.help_text = node.help_text;
    record.accelerator_key = node.accelerator_key;
    record.access_key = node.access_key;
    record.role_description = node.localized_control_type;
    record.is_enabled = node.is_enabled;
    record.is_focused = node.has_keyboard_focus;
    record.is_keyboard_focusable = node.is_keyboard_focusable;
    record.is_password = node.is_password;
    out.nodes.push_back(std::move(record));
  }

  void visit(const UiaNode& node, std::size_t depth) {
    if (depth > max_depth) return;
    const std::string_view type = node.control_type;
    if (in_list(kSkippedControlTypes, type)) return;
    if (in_list(kTextControlTypes, type)) {
      const auto value = usable(node.value);
      if ((type == "Edit" || type == "ComboBox") && value) {
        add(node, depth, *value);
        return;  // the value is the field's text; its children repeat it
      }
      if (ascii_iequals(type, "Document")) {
        // A document's value is its URL in browsers: it becomes the frame's URL, not text.
        if (value) {
          if (starts_with(*value, "http://") || starts_with(*value, "https://")) {
            if (!out.browser_url) out.browser_url = std::string(*value);
          } else {
            add(node, depth, *value);
          }
        }
      } else if (const auto name = usable(node.name)) {
        add(node, depth, *name);
      }
    } else if (ascii_iequals(type, "Group") || ascii_iequals(type, "Pane") || ascii_iequals(type, "Custom")) {
      if (const auto value = usable(node.value)) {
        add(node, depth, *value);
      } else if (!node.value && ascii_iequals(type, "Custom")) {
        if (const auto name = usable(node.name)) add(node, depth, *name);
      }
    }
    for (const UiaNode& child : node.children) visit(child, depth + 1);
  }
};

}  // namespace

std::size_t count_nodes(const UiaNode& root) {
  std::size_t n = 1;
  for (const UiaNode& child : root.children) n += count_nodes(child);
  return n;
}

std::string_view skip_reason_text(SkipReason reason) {
  switch (reason) {
    case SkipReason::kIncognitoOrPrivate: return "incognito/private browsing";
    case SkipReason::kExcludedApp: return "excluded app";
    case SkipReason::kIgnoredWindow: return "user-configured ignored window";
    case SkipReason::kNotIncluded: return "not in included windows list";
  }
  return "unknown";
}

std::optional<SkipReason> window_skip_reason(const TreeWalkerConfig& config, std::string_view app_name_lower,
                                             std::string_view title) {
  for (std::string_view app : kBuiltinExcludedApps) {
    if (contains(app_name_lower, app)) return SkipReason::kExcludedApp;
  }
  const std::string title_lower = db::lowercase_text(title);
  if (config.skip_private_windows && !title.empty()) {
    for (std::string_view marker : kPrivateMarkersLower) {
      if (contains(title_lower, marker)) return SkipReason::kIncognitoOrPrivate;
    }
    for (std::string_view marker : kPrivateMarkersExact) {
      if (contains(title, marker)) return SkipReason::kIncognitoOrPrivate;
    }
  }
  auto matches = [&](const std::string& pattern) {
    const std::string lower = db::lowercase_text(pattern);
    return contains(app_name_lower, lower) || contains(title_lower, lower);
  };
  for (const std::string& pattern : config.ignored_windows) {
    if (matches(pattern)) return SkipReason::kIgnoredWindow;
  }
  if (!config.included_windows.empty() &&
      std::none_of(config.included_windows.begin(), config.included_windows.end(), matches)) {
    return SkipReason::kNotIncluded;
  }
  return std::nullopt;
}

CollectedText collect_text_and_nodes(const UiaNode& root, std::size_t max_depth,
                                     const std::optional<ScreenRect>& monitor) {
  Collector collector{max_depth, monitor, {}};
  collector.out.text.reserve(4096);
  collector.out.nodes.reserve(256);
  collector.visit(root, 0);
  return std::move(collector.out);
}

std::string_view truncate_utf8(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t cut = max_bytes;
  // A continuation byte (10xxxxxx) never starts a character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

TreeWalker::TreeWalker(AccessibilityPlatform& platform, TreeWalkerConfig config, Sleep sleep, Now now)
    : platform_(platform), config_(std::move(config)), sleep_(std::move(sleep)), now_(std::move(now)) {
  if (!sleep_) sleep_ = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

TreeWalkResult TreeWalker::walk_focused_window() {
  const auto start = now_();
  const auto log = base::logger(kTreeWalkerLogTarget);

  // Connecting to the accessibility service may fail for a moment: a few attempts with growing
  // pauses (1, 2, 4 s) before the walk gives up. Not when waiting cannot help, since every
  // capture waits for its walk: a service that did not answer in time would only be waited for
  // again, one that is not there (refused) is remembered by the platform, which tries it again
  // after a back-off of its own while frames take their text from OCR, and a stopping capture
  // waits for nothing.
  constexpr int kAttempts = 4;
  for (int attempt = 1;; ++attempt) {
    auto connected = platform_.connect();
    if (connected) break;
    const auto code = connected.error().code;
    if (attempt == kAttempts) return TreeWalkFailed{"UIA init failed after 4 attempts: " + connected.error().message};
    if (code == base::ErrorCode::kTimeout || code == base::ErrorCode::kUnavailable ||
        code == base::ErrorCode::kCancelled) {
      return TreeWalkFailed{"UIA init failed: " + connected.error().message};
    }
    const std::chrono::seconds delay(1 << (attempt - 1));
    log->warn("UIA lazy-init attempt {} failed: {}, retrying in {}s", attempt, connected.error().message,
              delay.count());
    sleep_(delay);
  }

  const auto window = platform_.foreground_window();
  if (!window) return TreeWalkNoWindow{};

  const std::string app_name = app_name_of(*window, platform_);
  const std::string app_lower = db::lowercase_text(app_name);
  if (auto reason = window_skip_reason(config_, app_lower, window->title)) return TreeWalkSkipped{*reason};

  // The only time check: a tree read that has started is not interrupted.
  if (now_() - start >= config_.walk_budget) return TreeWalkNoWindow{};

  const auto tree = platform_.read_element_tree(*window, config_.max_nodes);
  if (!tree) return TreeWalkNoWindow{};
  const auto monitor = platform_.monitor_rect_for_window(*window);

  CollectedText collected = collect_text_and_nodes(*tree, config_.max_depth, monitor);
  collected.text.resize(truncate_utf8(collected.text, config_.max_text_length).size());

  TreeSnapshot snapshot;
  snapshot.app_name = app_name;
  snapshot.window_name = window->title;
  snapshot.node_count = count_nodes(*tree);
  snapshot.content_hash = text_content_hash(collected.text);
  snapshot.simhash = text_simhash(collected.text);
  snapshot.text = std::move(collected.text);
  snapshot.nodes = std::move(collected.nodes);
  snapshot.browser_url = std::move(collected.browser_url);
  snapshot.walk_duration = now_() - start;
  log->debug("tree walk: app={}, window={}, nodes={}, text_len={}, duration={}", snapshot.app_name,
             snapshot.window_name, snapshot.node_count, snapshot.text.size(),
             std::chrono::duration_cast<std::chrono::microseconds>(snapshot.walk_duration));
  return TreeWalkFound{std::move(snapshot)};
}

}  // namespace glimmerbox::a11y
