// The questions and tags used when no model answer is: fixed English texts of the activity
// mode, filled with names from the snapshot. Pure functions.

#include "activity_tables.h"
#include "glimmerbox/app/suggestions.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/core/unicode_case.h"
#include "suggestion_text.h"

namespace glimmerbox::app::suggestions {
namespace {

inline constexpr std::array<std::string_view, 9> kTemplateEditorApps = {
    "cursor", "code", "zed", "xcode", "intellij idea", "webstorm", "pycharm", "neovim", "vim"};
inline constexpr std::array<std::string_view, 6> kTemplateTerminalApps = {"wezterm", "iterm2", "terminal",
                                                                          "alacritty", "kitty", "warp"};
inline constexpr std::array<std::string_view, 5> kSkippedApps = {"finder", "glimmerbox", "brindlewood", "loginwindow",
                                                                 "systemuiserver"};

std::string lower(std::string_view text) { return core::to_lower_unicode(text); }

// A title worth naming: at least 6 bytes and not a browser's or editor's placeholder.
bool usable_title(const std::string& title) { return title.size() >= 6 && title != "Untitled" && title != "New Tab"; }
std::string short_title(const std::string& title) { return shorten_chars(title, 35, 32); }

// The first name (as recorded) whose lower-cased form is in `table`.
template <std::size_t N>
std::optional<std::string> first_in(const std::vector<std::string>& names, const std::array<std::string_view, N>& table) {
  for (const std::string& name : names) {
    if (holds(table, lower(name))) return name;
  }
  return std::nullopt;
}

std::vector<std::string> coding(const ActivitySnapshot& s) {
  std::vector<std::string> out{"summarize my coding session", "any errors or warnings in my terminal?"};
  if (auto editor = first_in(s.app_names, kTemplateEditorApps)) out.push_back("what files did I edit in " + *editor + "?");
  if (auto terminal = first_in(s.app_names, kTemplateTerminalApps)) {
    out.push_back("what commands did I run in " + *terminal + "?");
  }
  return out;
}

std::vector<std::string> writing(const ActivitySnapshot& s) {
  std::vector<std::string> out{"summarize what I wrote"};
  if (auto app = first_in(s.app_names, kWritingApps)) out.push_back("show my recent notes in " + *app);
  out.emplace_back("what topics was I writing about?");
  return out;
}

bool browser_reading_window(const WindowActivity& w) {
  if (!holds(kBrowserApps, lower(w.app_name))) return false;
  const std::string title = lower(w.window_name);
  return !mentions_any(kCommunicationSiteWords, title) && !mentions_any(kMeetingSiteDomains, title) &&
         usable_title(w.window_name);
}

std::vector<std::string> browsing(const ActivitySnapshot& s) {
  std::vector<std::string> out{"summarize the pages I browsed"};
  int named = 0;
  for (const WindowActivity& w : s.windows) {
    if (named == 2) break;
    if (!browser_reading_window(w)) continue;
    out.push_back("what was I reading on \"" + short_title(w.window_name) + "\"?");
    ++named;
  }
  out.emplace_back("how much time did I spend browsing?");
  return out;
}

std::vector<std::string> communication(const ActivitySnapshot& s) {
  std::vector<std::string> out{"summarize my conversations"};
  std::vector<std::string> used;  // lower-cased
  for (std::size_t i = 0; i < s.windows.size() && i < 10 && used.size() < 2; ++i) {
    const WindowActivity& w = s.windows[i];
    std::string candidate;
    if (holds(kCommunicationApps, lower(w.app_name))) {
      candidate = w.app_name;
    } else if (mentions_any(kCommunicationSiteWords, lower(w.window_name))) {
      candidate = std::string(first_word(w.window_name));
    } else {
      continue;
    }
    if (candidate.empty()) continue;
    std::string key = lower(candidate);
    if (std::find(used.begin(), used.end(), key) != used.end()) continue;
    used.push_back(std::move(key));
    out.push_back("what did I discuss on " + candidate + "?");
  }
  out.emplace_back("any messages I need to reply to?");
  return out;
}

std::vector<std::string> video_editing(const std::vector<std::string>& app_names) {
  std::vector<std::string> out;
  // The mode is chosen only when such an application holds the largest share.
  if (auto app = first_in(app_names, kVideoEditingApps)) out.push_back("how long was my " + *app + " session?");
  out.emplace_back("what project was I editing?");
  out.emplace_back("summarize my editing timeline");
  return out;
}

}  // namespace

std::vector<std::string> generic_suggestions(const std::vector<std::string>& app_names,
                                             const std::vector<WindowActivity>& windows) {
  std::vector<std::string> out{"what did I work on in the last hour?"};
  bool named_app = false;
  for (const std::string& name : app_names) {
    if (holds(kSkippedApps, lower(name))) continue;
    out.push_back("what was I doing in " + name + "?");
    named_app = true;
    break;
  }
  bool named_window = false;
  for (const WindowActivity& w : windows) {
    if (!usable_title(w.window_name) || holds(kSkippedApps, lower(w.app_name))) continue;
    out.push_back("summarize \"" + short_title(w.window_name) + "\"");
    named_window = true;
    break;
  }
  out.emplace_back("summarize my day so far");
  if (!(named_app && named_window)) out.emplace_back("which apps did I use most today?");
  return out;
}

TemplateSuggestions template_suggestions(const ActivitySnapshot& snapshot) {
  TemplateSuggestions result;
  result.tags.emplace_back(mode_text(snapshot.mode));
  for (std::size_t i = 0; i < snapshot.app_names.size() && i < 3; ++i) {
    std::string tag = lower(snapshot.app_names[i]);
    std::replace(tag.begin(), tag.end(), ' ', '-');
    result.tags.push_back(std::move(tag));
  }
  base::logger("brindlewood::suggestions")
      ->info("suggestions: template fallback (mode={}, {} tags)", mode_text(snapshot.mode), result.tags.size());
  switch (snapshot.mode) {
    case ActivityMode::kCoding: result.suggestions = coding(snapshot); break;
    case ActivityMode::kMeeting:
      result.suggestions = {"summarize my last meeting", "what action items came up?", "who said what in the call?",
                            "list the key decisions made"};
      break;
    case ActivityMode::kWriting: result.suggestions = writing(snapshot); break;
    case ActivityMode::kBrowsing: result.suggestions = browsing(snapshot); break;
    case ActivityMode::kCommunication: result.suggestions = communication(snapshot); break;
    case ActivityMode::kVideoEditing: result.suggestions = video_editing(snapshot.app_names); break;
    case ActivityMode::kIdle: result.suggestions = generic_suggestions(snapshot.app_names, snapshot.windows); break;
  }
  return result;
}

}  // namespace glimmerbox::app::suggestions
