// The bridge rules and the command dispatcher, through the fake shell: what a page may call,
// how arguments are refused, where events go.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "fake_shell.h"
#include "glimmerbox/app/command_dispatcher.h"
#include "glimmerbox/base/runtime.h"

namespace glimmerbox::app {
namespace {

using fakes::FakeShell;
using Json = nlohmann::ordered_json;

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dispatcher_.add(Command{.name = "echo", .sync = [](const CommandContext& ctx) -> CommandResult {
                              auto text = ctx.arg<std::string>("text");
                              if (!text) return std::unexpected(text.error());
                              auto times = ctx.optional_arg<int>("times");
                              if (!times) return std::unexpected(times.error());
                              std::string out;
                              for (int i = 0; i < times->value_or(1); ++i) out += *text;
                              return Json(out);
                            }});
    dispatcher_.add(Command{.name = "slow_fail", .async = [this](CommandContext ctx) -> base::Task<CommandResult> {
                              async_ran_on_main_ = ctx.shell().is_main_thread();
                              co_return std::unexpected(std::string("failed to do it: disk full"));
                            }});
    dispatcher_.add(Command{.name = "nothing", .sync = [](const CommandContext&) -> CommandResult { return Json(); }});
    dispatcher_.install();
    ASSERT_TRUE(shell_.create_window({.label = "main", .url = "app://localhost/index.html"}));
  }

  FakeShell shell_;
  base::Runtime runtime_;
  CommandDispatcher dispatcher_{shell_, runtime_};
  std::atomic<bool> async_ran_on_main_{true};
};

TEST_F(ShellTest, AnswersAndArgumentErrorsFollowTheFixedForms) {
  struct Case {
    const char* cmd;
    const char* args;
    CommandAnswer expected;
  };
  const std::vector<Case> cases = {
      {"echo", R"({"text":"ab","times":2})", CommandAnswer(R"("abab")")},
      {"echo", R"({"text":"ab","times":null,"other":1})", CommandAnswer(R"("ab")")},
      {"nothing", "{}", CommandAnswer("null")},
      {"echo", "{}", std::unexpected("invalid args `text` for command `echo`: command echo missing required key text")},
      {"echo", "[]", std::unexpected("invalid args `text` for command `echo`: command echo missing required key text")},
      {"echo", R"({"text":5})",
       std::unexpected("invalid args `text` for command `echo`: invalid type: integer `5`, expected a string")},
      {"echo", R"({"text":null})",
       std::unexpected("invalid args `text` for command `echo`: invalid type: null, expected a string")},
      {"echo", R"({"text":"a","times":"2"})",
       std::unexpected(R"(invalid args `times` for command `echo`: invalid type: string "2", expected i32)")},
      // Names match byte for byte: no case folding, no trimming.
      {"Echo", R"({"text":"a"})", std::unexpected("Command Echo not found")},
      {"echo ", R"({"text":"a"})", std::unexpected("Command echo  not found")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shell_.invoke("main", c.cmd, c.args), c.expected) << c.cmd << " " << c.args;
  }
}

TEST_F(ShellTest, AsynchronousCommandsRunOffTheMainThreadAndRejectWithTheirText) {
  EXPECT_EQ(shell_.invoke("main", "slow_fail"), CommandAnswer(std::unexpected("failed to do it: disk full")));
  EXPECT_FALSE(async_ran_on_main_);
}

TEST_F(ShellTest, OnlyApplicationPagesReachTheCommands) {
  // A pipe's page on a loopback port and a sign-in page: no bridge at all.
  ASSERT_TRUE(shell_.create_window({.label = "pipe", .url = "http://localhost:3031/"}));
  ASSERT_TRUE(shell_.create_window({.label = "lookalike", .url = "app://localhost.evil.example/"}));
  EXPECT_FALSE(shell_.window("pipe")->bridge);
  EXPECT_FALSE(shell_.window("lookalike")->bridge);
  EXPECT_FALSE(shell_.invoke("pipe", "nothing").has_value());

  // A bridged window that navigated away keeps its handler, but its calls are refused.
  shell_.navigate("main", "https://example.com/");
  EXPECT_EQ(shell_.invoke("main", "nothing"), CommandAnswer(std::unexpected("Command nothing not allowed by ACL")));
  EXPECT_FALSE(shell_.page_emit("main", "x", "1").has_value());
}

TEST_F(ShellTest, EventsReachPagesWithABridgeAndInProcessListeners) {
  ASSERT_TRUE(shell_.create_window({.label = "search", .url = "app://localhost/search"}));
  ASSERT_TRUE(shell_.create_window({.label = "pipe", .url = "http://localhost:3031/"}));
  std::vector<std::string> heard;
  shell_.listen("ping", [&](const std::string& payload) { heard.push_back(payload); });

  shell_.emit("ping", R"({"n":1,"s":"\u2028"})");
  ASSERT_TRUE(shell_.emit_to("search", "ping", "2"));
  EXPECT_FALSE(shell_.emit_to("gone", "ping", "3"));
  // A page's event goes to the other pages and the process, not back to its sender.
  ASSERT_TRUE(shell_.page_emit("main", "ping", "[4]"));
  // Payloads reach pages as pure-ASCII JSON; text that is not JSON becomes null.
  shell_.emit("ping", "not json");
  // A batch keeps its order and is held to the same rules: a raw U+2028 and other non-ASCII
  // text are escaped; almost-JSON and invalid UTF-8 become null.
  shell_.emit_batch({{"ping", "{\"s\":\"\xE2\x80\xA8\xC3\xA9\"}"}, {"ping", R"({"a":1}x)"}, {"ping", "\"\xC3\""}, {"ping", " [5] "}});

  const std::vector<fakes::PageEvent> main = shell_.page_events("main");
  const std::vector<fakes::PageEvent> search = shell_.page_events("search");
  ASSERT_EQ(main.size(), 6U);
  EXPECT_EQ(main[0].payload, R"({"n":1,"s":"\u2028"})");
  EXPECT_EQ(main[1].payload, "null");
  EXPECT_EQ(main[2].payload, R"({"s":"\u2028\u00e9"})");
  EXPECT_EQ(main[3].payload, "null");
  EXPECT_EQ(main[4].payload, "null");
  EXPECT_EQ(main[5].payload, " [5] ");
  ASSERT_EQ(search.size(), 8U);
  EXPECT_EQ(search[1].payload, "2");
  EXPECT_EQ(search[2].payload, "[4]");
  EXPECT_TRUE(shell_.page_events("pipe").empty());
  EXPECT_EQ(heard, (std::vector<std::string>{R"({"n":1,"s":"\u2028"})", "[4]", "null", R"({"s":"\u2028\u00e9"})", "null",
                                             "null", " [5] "}));
}

TEST_F(ShellTest, CloseRequestsMayBeVetoedAndWindowEventsAreReported) {
  std::vector<std::pair<WindowEventKind, std::string>> events;
  shell_.on_window_event([&](const WindowEvent& e) { events.emplace_back(e.kind, e.label); });
  shell_.on_close_requested([](const std::string& label) { return label == "main"; });
  ASSERT_TRUE(shell_.create_window({.label = "chat", .url = "app://localhost/chat"}));

  shell_.user_close("main");
  EXPECT_TRUE(shell_.window("main"));
  shell_.user_close("chat");
  EXPECT_FALSE(shell_.window("chat"));
  EXPECT_FALSE(shell_.show("chat"));
  EXPECT_EQ(shell_.show("chat").error().message, "window not found: chat");

  using K = WindowEventKind;
  EXPECT_EQ(events, (std::vector<std::pair<K, std::string>>{{K::kBlurred, "main"}, {K::kFocused, "chat"},
                                                             {K::kDestroyed, "chat"}}));
}

TEST_F(ShellTest, DelayedJobsRunWhenTheClockReachesThem) {
  std::vector<int> ran;
  shell_.dispatch_after(std::chrono::milliseconds(10), [&] { ran.push_back(10); });
  shell_.dispatch_after(std::chrono::milliseconds(5), [&] { ran.push_back(5); });
  shell_.dispatch([&] { ran.push_back(0); });
  shell_.run_pending();
  EXPECT_EQ(ran, (std::vector<int>{0}));
  shell_.advance(std::chrono::milliseconds(10));
  shell_.run_pending();
  EXPECT_EQ(ran, (std::vector<int>{0, 5, 10}));
}

}  // namespace
}  // namespace glimmerbox::app
