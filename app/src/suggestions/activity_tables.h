#pragma once
// The application and title tables of the activity modes and templates: lower-case names,
// compared in order (names exactly, title markers as substrings of the lower-cased title).

#include <algorithm>
#include <array>
#include <string_view>

namespace glimmerbox::app::suggestions {

inline constexpr std::array<std::string_view, 18> kCodingApps = {
    "wezterm", "iterm2", "terminal", "alacritty", "kitty", "warp", "hyper", "vscode", "visual studio code",
    "code", "zed", "xcode", "intellij idea", "webstorm", "pycharm", "cursor", "neovim", "vim"};
inline constexpr std::array<std::string_view, 8> kBrowserApps = {
    "arc", "google chrome", "chrome", "safari", "firefox", "brave browser", "microsoft edge", "opera"};
inline constexpr std::array<std::string_view, 9> kMeetingApps = {
    "zoom.us", "zoom", "microsoft teams", "teams", "google meet", "slack huddle", "facetime", "webex", "discord"};
inline constexpr std::array<std::string_view, 10> kWritingApps = {
    "obsidian", "notion", "notes", "bear", "ulysses", "typora", "ia writer", "google docs", "microsoft word", "pages"};
inline constexpr std::array<std::string_view, 9> kCommunicationApps = {
    "slack", "messages", "telegram", "whatsapp", "signal", "mail", "gmail", "outlook", "thunderbird"};
inline constexpr std::array<std::string_view, 6> kVideoEditingApps = {
    "adobe premiere", "adobe premiere pro 2025", "final cut pro", "davinci resolve", "imovie", "capcut"};
inline constexpr std::array<std::string_view, 8> kCommunicationSiteWords = {
    "whatsapp", "discord", "slack", "gmail", "mail", "messenger", "telegram", "linkedin messaging"};
inline constexpr std::array<std::string_view, 3> kMeetingSiteDomains = {"meet.google.com", "zoom.us",
                                                                        "teams.microsoft.com"};

template <std::size_t N>
bool holds(const std::array<std::string_view, N>& table, std::string_view lower_name) {
  return std::find(table.begin(), table.end(), lower_name) != table.end();
}
template <std::size_t N>
bool mentions_any(const std::array<std::string_view, N>& markers, std::string_view lower_title) {
  return std::any_of(markers.begin(), markers.end(),
                     [&](std::string_view m) { return lower_title.find(m) != std::string_view::npos; });
}

}  // namespace glimmerbox::app::suggestions
