// One instance per user: a second start hands its arguments over, a folder that is not private
// is refused, and another user's connection is dropped unread.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/app/single_instance.h"
#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::app {
namespace {

using namespace std::chrono_literals;

struct Inbox {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<SecondInstance> received;

  std::function<void(SecondInstance)> sink() {
    return [this](SecondInstance second) {
      std::lock_guard lock(mutex);
      received.push_back(std::move(second));
      arrived.notify_all();
    };
  }
  std::size_t wait_for(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    arrived.wait_for(lock, timeout, [&] { return received.size() >= count; });
    return received.size();
  }
};

TEST(SingleInstance, ASecondStartHandsItsArgumentsToTheFirst) {
  test::TempDir dir("gb-instance");
  const SingleInstanceOptions options{.folder = dir.path() / "run", .name = "app"};
  Inbox inbox;
  auto first = SingleInstance::acquire(options, {"first"}, inbox.sink());
  ASSERT_TRUE(first && *first) << (first ? "handed over" : first.error().message);
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700U);

  auto second = SingleInstance::acquire(options, {"--open", "brindlewood://frame/7"}, {});
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(*second, nullptr) << "the second start must not become an instance";
  ASSERT_EQ(inbox.wait_for(1, 5s), 1U);
  EXPECT_EQ(inbox.received[0].args, (std::vector<std::string>{"--open", "brindlewood://frame/7"}));
  EXPECT_FALSE(inbox.received[0].cwd.empty());

  // Once the first is gone, the next start is the instance again.
  first->reset();
  auto third = SingleInstance::acquire(options, {}, {});
  ASSERT_TRUE(third && *third);
}

TEST(SingleInstance, RefusesAFolderOthersCanReach) {
  test::TempDir dir("gb-instance");
  const auto shared = dir.path() / "shared";
  std::filesystem::create_directories(shared);
  ::chmod(shared.c_str(), 0777);
  auto refused = SingleInstance::acquire({.folder = shared, .name = "app"}, {}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, base::ErrorCode::kPermissionDenied) << refused.error().message;
}

TEST(SingleInstance, AnotherUsersConnectionIsDroppedUnread) {
  GLIMMERBOX_REQUIRE_PRESENT(::geteuid() == 0, "root (needed to connect as another user)");
  test::TempDir dir("gb-instance");
  const SingleInstanceOptions options{.folder = dir.path() / "run", .name = "app"};
  Inbox inbox;
  auto first = SingleInstance::acquire(options, {}, inbox.sink());
  ASSERT_TRUE(first && *first);
  // Open the way on purpose, so that only the peer check stands between the user and us.
  ::chmod(dir.path().c_str(), 0755);
  ::chmod((dir.path() / "run").c_str(), 0755);
  ::chmod((*first)->socket_path().c_str(), 0777);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, (*first)->socket_path().c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
    const char message[] = R"({"args":["from another user"],"cwd":"/"})";
    // We may be refused and dropped before this goes out: no SIGPIPE for that.
    (void)::send(fd, message, sizeof message - 1, MSG_NOSIGNAL);
    ::close(fd);
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the other user could not even connect";
  EXPECT_EQ(inbox.wait_for(1, 500ms), 0U);
}

}  // namespace
}  // namespace glimmerbox::app
