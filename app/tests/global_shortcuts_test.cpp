// The seven global shortcuts on the fake shell: parsing, the registration pass with its
// switched-off list and early stop, the actions, and the three commands.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "fake_shell.h"
#include "glimmerbox/app/command_dispatcher.h"
#include "glimmerbox/app/global_shortcuts.h"
#include "glimmerbox/app/kv_store.h"
#include "glimmerbox/app/settings.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::app {
namespace {

using fakes::FakeShell;
using Json = nlohmann::ordered_json;
using Texts = std::vector<std::string>;

class GlobalShortcutsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("GLIMMERBOX_DATA_DIR", data_.path().c_str(), 1);
    add_global_shortcut_commands(dispatcher_, shell_);
    dispatcher_.install();
    ASSERT_TRUE(shell_.create_window({.label = "home", .url = "app://localhost/home"}));
  }

  void store_settings(const std::function<void(SettingsStore&)>& change) {
    SettingsStore s = SettingsStore::defaults();
    change(s);
    (*get_store())->set("settings", s.to_json());
  }
  bool received(std::string_view event) const {
    for (const auto& e : shell_.page_events("home")) {
      if (e.name == event) return true;
    }
    return false;
  }

  test::TempDir data_{"gb-shortcuts"};
  FakeShell shell_;
  base::Runtime runtime_;
  CommandDispatcher dispatcher_{shell_, runtime_};
};

TEST_F(GlobalShortcutsTest, ParsingSpellingsAndErrors) {
  struct Case {
    std::string text;
    std::string canonical_or_error;
  };
  for (const Case& c : std::vector<Case>{
           {"alt+shift+u", "Alt+Shift+u"},
           {"ALT+SHIFT+U", "Alt+Shift+u"},
           {"Control+Option+Cmd+F12", "Ctrl+Alt+Super+f12"},
           {"F9", "f9"},
           {"Ctrl+Esc", "Ctrl+escape"},
           {" Alt+S", "Unknown modifier:  Alt"},
           {"Alt+S ", "Unsupported key: S "},
           {"Alt+", "Unsupported key: "},
           {"Alt+F13", "Unsupported key: F13"},
           {"Alt+Home", "Unsupported key: Home"},
           {"Hyper+K", "Unknown modifier: Hyper"},
       }) {
    auto parsed = parse_shortcut(c.text);
    EXPECT_EQ(parsed ? parsed->canonical() : parsed.error(), c.canonical_or_error) << c.text;
  }
}

TEST_F(GlobalShortcutsTest, PassRegistersEveryEnabledRowItCanAndNamesTheOneItCannot) {
  store_settings([](SettingsStore& s) {
    s.search_shortcut = "";              // no shortcut, no error
    s.start_audio_shortcut = "  ";       // blank: the audio default
    s.disabled_shortcuts = {"showChatShortcut", "Show"};  // "Show" is not "show"
  });
  ASSERT_TRUE(initialize_global_shortcuts(shell_));
  EXPECT_EQ(shell_.shortcuts(), (Texts{"Alt+Shift+a", "Alt+Shift+u", "Alt+Shift+x", "Alt+Shift+z", "Alt+s"}));

  // One row that does not parse (a recorder of old wrote such texts) is left out; every other
  // row stays registered, now and at the next start.
  store_settings([](SettingsStore& s) { s.stop_recording_shortcut = "CTRL+%"; });
  const auto unparsable = initialize_global_shortcuts(shell_);
  ASSERT_FALSE(unparsable);
  EXPECT_EQ(unparsable.error(), "stopRecordingShortcut: Unsupported key: %");
  EXPECT_EQ(shell_.shortcuts(), (Texts{"Alt+Shift+a", "Alt+Shift+u", "Alt+Shift+z", "Alt+k", "Alt+l", "Alt+s"}));

  store_settings([](SettingsStore&) {});
  shell_.take_by_other_program("Alt+L");
  const auto taken = initialize_global_shortcuts(shell_);
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().find("already registered"), std::string::npos) << taken.error();
  EXPECT_EQ(shell_.shortcuts().size(), 6u) << "the six free rows are registered";
}

// A recorded combination replaces the set only if the whole set registers: a text the shell
// cannot read, or a combination another program holds, leaves the previous set registered.
TEST_F(GlobalShortcutsTest, ARefusedReplacementKeepsThePreviousSet) {
  store_settings([](SettingsStore&) {});
  ASSERT_TRUE(initialize_global_shortcuts(shell_));
  const Texts before = shell_.shortcuts();
  ASSERT_EQ(before.size(), 7u);
  const auto args = [](const std::string& show) {
    return R"({"showShortcut":")" + show + R"(","startShortcut":"Alt+Shift+U","stopShortcut":"Alt+Shift+X",)"
           R"("startAudioShortcut":"Alt+Shift+A","stopAudioShortcut":"Alt+Shift+Z","profileShortcuts":{},)"
           R"("showChatShortcut":"Ctrl+Alt+L","searchShortcut":"Alt+K","disabledShortcuts":[]})";
  };
  const auto unreadable = shell_.invoke("home", "update_global_shortcuts", args("Alt+,"));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), "showGlimmerboxShortcut: Unsupported key: ,");
  EXPECT_EQ(shell_.shortcuts(), before);

  shell_.take_by_other_program("Ctrl+Alt+L");
  const auto taken = shell_.invoke("home", "update_global_shortcuts", args("Alt+J"));
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().find("already registered"), std::string::npos) << taken.error();
  EXPECT_EQ(shell_.shortcuts(), before);
  EXPECT_EQ(shell_.invoke("home", "get_global_shortcuts")->substr(0, 42), R"({"showGlimmerboxShortcut":"Alt+S","startRe)");

  // Registered, the chat row the page named is the one the shell holds and answers.
  const auto done = shell_.invoke("home", "update_global_shortcuts", R"({"showShortcut":"Alt+J","startShortcut":"","stopShortcut":"",)"
                                  R"("startAudioShortcut":"","stopAudioShortcut":"","profileShortcuts":{},"showChatShortcut":"Super+L",)"
                                  R"("searchShortcut":"","disabledShortcuts":["showGlimmerboxShortcut"]})");
  ASSERT_EQ(done, CommandAnswer("null"));
  EXPECT_EQ(shell_.shortcuts(), (Texts{"Super+l"}));
  EXPECT_EQ(shell_.invoke("home", "get_global_shortcuts"), CommandAnswer(R"({"showChatShortcut":"Super+L"})"));
}

TEST_F(GlobalShortcutsTest, ActionsOnPressOnly) {
  store_settings([](SettingsStore& s) { s.overlay_mode = "window"; });
  (*get_store())->set("onboarding", Json{{"isCompleted", true}});
  ASSERT_TRUE(initialize_global_shortcuts(shell_));

  ASSERT_TRUE(shell_.press("Alt+Shift+U", KeyState::kReleased));
  EXPECT_FALSE(received("shortcut-start-recording")) << "a release does nothing";
  ASSERT_TRUE(shell_.press("Alt+Shift+U"));
  EXPECT_TRUE(received("shortcut-start-recording"));

  ASSERT_TRUE(shell_.press("Alt+Shift+Z"));
  EXPECT_EQ((*get_store())->get("disableAudio"), Json(true));
  EXPECT_TRUE(received("shortcut-stop-audio"));
  const Json on_disk = Json::parse(test::read_file(data_.path() / "store.bin"));
  EXPECT_EQ(on_disk["disableAudio"], true) << "saved at once";

  // Show toggles the main window: created, hidden when visible, shown again.
  ASSERT_TRUE(shell_.press("Alt+S"));
  EXPECT_FALSE(shell_.window("main-window")) << "window actions wait for the main thread";
  shell_.run_pending();
  ASSERT_TRUE(shell_.window("main-window"));
  EXPECT_TRUE(shell_.window("main-window")->visible);
  EXPECT_TRUE(received("shortcut-show"));
  ASSERT_TRUE(shell_.press("Alt+S"));
  shell_.run_pending();
  EXPECT_FALSE(shell_.window("main-window")->visible);
  ASSERT_TRUE(shell_.press("Alt+S"));
  shell_.run_pending();
  EXPECT_TRUE(shell_.window("main-window")->visible);

  // Chat opens, then hides on the next press.
  ASSERT_TRUE(shell_.press("Alt+L"));
  shell_.run_pending();
  ASSERT_TRUE(shell_.window("chat"));
  ASSERT_TRUE(shell_.press("Alt+L"));
  shell_.run_pending();
  EXPECT_FALSE(shell_.window("chat")->visible);
}

TEST_F(GlobalShortcutsTest, CommandsUpdateSuspendAndResume) {
  const auto updated = shell_.invoke("home", "update_global_shortcuts",
                                     R"({"showShortcut":"Alt+J","startShortcut":"","stopShortcut":"Alt+Shift+X",
                                         "startAudioShortcut":"","stopAudioShortcut":"Alt+Shift+Z","profileShortcuts":{}})");
  ASSERT_EQ(updated, CommandAnswer("null"));
  EXPECT_EQ(shell_.shortcuts(), (Texts{"Alt+Shift+x", "Alt+Shift+z", "Alt+j", "Alt+k", "Alt+l"}))
      << "empty arguments register nothing; chat and search come from the settings";

  const auto missing = shell_.invoke("home", "update_global_shortcuts", R"({"showShortcut":"Alt+J"})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("invalid args `startShortcut`"), std::string::npos) << missing.error();

  ASSERT_EQ(shell_.invoke("home", "suspend_global_shortcuts"), CommandAnswer("null"));
  EXPECT_TRUE(shell_.shortcuts().empty());
  EXPECT_FALSE(shell_.press("Alt+J"));
  ASSERT_EQ(shell_.invoke("home", "resume_global_shortcuts"), CommandAnswer("null"));
  EXPECT_EQ(shell_.shortcuts().size(), 7u) << "resume registers from the settings again";
}

}  // namespace
}  // namespace glimmerbox::app
