// Callers beside a set-up of the accessibility connection that is slow but not stuck (a loaded
// machine, a main loop slow to pause): the set-up holds the service for longer than a caller
// waits for a lock held by anything else, and the callers that ask meanwhile wait for it and
// then get the tree, instead of being told that the service is busy.

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "atspi/setup_hold.h"
#include "desktop_session.h"
#include "glimmerbox/a11y/accessibility_platform.h"

namespace glimmerbox::a11y {
namespace {

// Only a bus not there yet is tried again: "busy" ends the tries.
bool not_there_yet(const base::Error& error) { return error.code == base::ErrorCode::kUnavailable; }

TEST_F(DesktopTest, CallersBesideASlowSetUpWaitForItAndGetTheTree) {
  // Each set-up holds the service 5.5 s: past the 5 s a caller waits for a lock that a read holds.
  std::atomic<int> entered{0};
  std::atomic<bool> holding{false};
  detail::hold_setups_for_testing([&] {
    holding.store(true);
    entered.fetch_add(1);
    std::this_thread::sleep_for(5500ms);
    holding.store(false);
  });
  const auto wait_for_set_up = [&](int count) {
    for (int i = 0; i < 3000 && entered.load() < count; ++i) std::this_thread::sleep_for(10ms);
    return entered.load() >= count;
  };

  // The first capture starts the set-up of the process's connection; a second one asks while
  // it runs.
  auto first = make_atspi_platform();
  auto second = make_atspi_platform();
  base::Result<void> first_connected = base::fail(base::ErrorCode::kInternal, "not run");
  std::thread starter([&] { first_connected = connect_once_the_bus_is_up(*first, &not_there_yet); });
  ASSERT_TRUE(wait_for_set_up(1));
  EXPECT_TRUE(holding.load());
  const base::Result<void> second_connected = connect_once_the_bus_is_up(*second, &not_there_yet);
  starter.join();
  EXPECT_TRUE(first_connected) << first_connected.error().message;
  ASSERT_TRUE(second_connected) << second_connected.error().message;
  const auto window = second->foreground_window();
  ASSERT_TRUE(window.has_value());
  const auto tree = second->read_element_tree(*window, 1000);
  ASSERT_TRUE(tree.has_value());
  EXPECT_NE(find_named(*tree, kLabel), nullptr);

  // A third capture connects while the others walk (each walk connects, then reads): its
  // set-up (a check of the registry, the process being connected already) holds the service
  // as long, and they wait for it.
  auto third = make_atspi_platform();
  const int before = entered.load();
  base::Result<void> third_connected = base::fail(base::ErrorCode::kInternal, "not run");
  std::thread joiner([&] { third_connected = third->connect(); });
  ASSERT_TRUE(wait_for_set_up(before + 1));
  EXPECT_TRUE(holding.load());
  std::optional<UiaNode> read_beside;
  std::thread reader([&] { read_beside = first->read_element_tree(*window, 1000); });
  const base::Result<void> again = second->connect();
  reader.join();
  joiner.join();
  detail::hold_setups_for_testing({});
  EXPECT_TRUE(read_beside.has_value()) << "a tree read beside the set-up came back empty";
  EXPECT_TRUE(again) << again.error().message;
  EXPECT_TRUE(third_connected) << third_connected.error().message;
}

}  // namespace
}  // namespace glimmerbox::a11y
