#include "glimmerbox/base/process.h"
#include "glimmerbox/base/process_env.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::base {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

ProcessOptions shell(std::string script, std::vector<std::string> extra_args = {}) {
  ProcessOptions options;
  options.program = "/bin/sh";
  options.args = {"-c", std::move(script), "sh"};
  for (auto& arg : extra_args) options.args.push_back(std::move(arg));
  return options;
}

Deadline in(std::chrono::milliseconds ms) { return Clock::now() + ms; }

using test::read_file;
using test::TempDir;

// True once pid is neither running nor stopped. A grandchild reparented to init counts as
// gone while it waits there as a zombie.
bool process_gone(pid_t pid, std::chrono::milliseconds patience = 3000ms) {
  auto until = Clock::now() + patience;
  while (true) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!stat || !std::getline(stat, line)) return true;
    auto paren = line.rfind(')');
    if (paren != std::string::npos && paren + 2 < line.size() &&
        (line[paren + 2] == 'Z' || line[paren + 2] == 'X')) {
      return true;
    }
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

TEST(RunProcess, StdinIsDevNullUnlessGivenData) {
  // A child that reads stdin must see end of file at once, not hang on our terminal or pipe.
  auto output = run_process(shell("readlink /proc/self/fd/0; cat; echo end"), 5000ms);
  ASSERT_TRUE(output.has_value()) << output.error().message;
  EXPECT_EQ(output->out, "/dev/null\nend\n");
  EXPECT_TRUE(output->status.success());

  auto fed = run_process(shell("cat; echo end"), 5000ms, "input\n");
  ASSERT_TRUE(fed.has_value()) << fed.error().message;
  EXPECT_EQ(fed->out, "input\nend\n");
}

TEST(SpawnProcess, ChildInheritsNoDescriptorOfOurs) {
  // Descriptors opened without O_CLOEXEC (by us or a library) must not reach the child: a
  // leaked pipe end keeps another child's stdin open, a leaked socket keeps a port busy.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  int leaked_high = ::dup2(leaked, 57);
  ASSERT_EQ(leaked_high, 57);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);

  // No pipeline in the shell: while it sets one up, the shell itself holds pipe ends, which
  // `ls` would list when it runs first.
  auto output = run_process(shell("ls /proc/$$/fd"), 5000ms);
  ::close(leaked);
  ::close(leaked_high);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  ASSERT_TRUE(output.has_value()) << output.error().message;
  EXPECT_EQ(output->out, "0\n1\n2\n");
}

TEST(SpawnProcess, ChildGetsDefaultSignalStateAndOptionalOwnGroup) {
  // Our process may block or ignore signals (SIGPIPE is commonly ignored); a child must not
  // inherit that, or ffmpeg would ignore SIGPIPE and a blocked SIGTERM would make it unkillable.
  struct sigaction ignore {};
  struct sigaction old_action {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_action), 0);
  sigset_t block;
  sigset_t old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);

  ProcessOptions options;
  options.program = "grep";
  options.args = {"-E", "^Sig(Blk|Ign)", "/proc/self/status"};
  auto output = run_process(options, 5000ms);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_action, nullptr);
  ASSERT_TRUE(output.has_value()) << output.error().message;
  unsigned long long blocked = 0;
  unsigned long long ignored = 0;
  ASSERT_EQ(std::sscanf(output->out.c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2)
      << output->out;
  EXPECT_EQ(blocked, 0u);
  // Signals 1-31 only: glibc's posix_spawn itself leaves its two internal real-time signals
  // (32, 33) ignored in the child, and nothing can ask it otherwise.
  EXPECT_EQ(ignored & 0x7fffffffu, 0u) << output->out;

  for (bool own_group : {false, true}) {
    ProcessOptions sleeper;
    sleeper.program = "sleep";
    sleeper.args = {"10"};
    sleeper.new_process_group = own_group;
    auto child = spawn_process(sleeper);
    ASSERT_TRUE(child.has_value()) << child.error().message;
    EXPECT_EQ(::getpgid(child->pid()), own_group ? child->pid() : ::getpgrp()) << own_group;
  }
}

TEST(RunProcess, DrainsBothStreamsConcurrently) {
  // Whichever stream the child fills first, reading the other one to its end first would leave
  // the child blocked on a full pipe and us waiting for it for ever.
  for (const char* script : {"head -c 10000000 /dev/zero >&2; head -c 10000000 /dev/zero",
                             "head -c 10000000 /dev/zero; head -c 10000000 /dev/zero >&2"}) {
    auto output = run_process(shell(script), 20000ms);
    ASSERT_TRUE(output.has_value()) << script << ": " << output.error().message;
    EXPECT_EQ(output->out.size(), 10000000u) << script;
    EXPECT_EQ(output->err.size(), 10000000u) << script;
    EXPECT_FALSE(output->out_truncated || output->err_truncated);
  }
}

TEST(RunProcess, LargeInputAndOutputThroughCatDoNotDeadlock) {
  // cat echoes as it reads: writing all input before reading any output would fill both pipes.
  std::string input;
  input.reserve(8 << 20);
  for (int i = 0; input.size() < (8u << 20); ++i) input += std::to_string(i) + '\n';
  ProcessOptions cat;
  cat.program = "cat";
  auto output = run_process(cat, 20000ms, input);
  ASSERT_TRUE(output.has_value()) << output.error().message;
  EXPECT_TRUE(output->out == input) << "output of " << output->out.size() << " bytes differs";

  // A child that stops reading early is not an error, and its EPIPE must not raise SIGPIPE in
  // us (this test would die of it).
  ProcessOptions head;
  head.program = "head";
  head.args = {"-c", "10"};
  auto partial = run_process(head, 20000ms, input);
  ASSERT_TRUE(partial.has_value()) << partial.error().message;
  EXPECT_EQ(partial->out, input.substr(0, 10));
  EXPECT_TRUE(partial->status.success());
}

TEST(RunProcess, CapsCapturedOutputAndKeepsDraining) {
  // Past the cap the output is dropped, but still read: the child must run to completion.
  auto options = shell("head -c 1000000 /dev/zero; echo done >&2");
  options.max_output_bytes = 1000;
  auto output = run_process(options, 10000ms);
  ASSERT_TRUE(output.has_value()) << output.error().message;
  EXPECT_EQ(output->out.size(), 1000u);
  EXPECT_TRUE(output->out_truncated);
  EXPECT_EQ(output->err, "done\n");
  EXPECT_FALSE(output->err_truncated);
  EXPECT_TRUE(output->status.success());
}

TEST(RunProcess, TimeoutKillsTheWholeGroup) {
  // The grandchild holds the output pipes open; killing only the shell would leave it running
  // (and, without the group kill, leave us waiting for the pipes to close).
  struct Case {
    const char* name;
    const char* script;
  };
  const Case cases[] = {
      {"plain", "sleep 100 & echo $! > \"$1\"; sleep 100"},
      // The shell's ignored SIGTERM is inherited by the sleeps: only SIGKILL ends them.
      {"ignores SIGTERM", "trap '' TERM; sleep 100 & echo $! > \"$1\"; sleep 100"},
  };
  for (const Case& c : cases) {
    // The limit must strike after the shell started its grandchild; on a loaded machine the
    // shell may not get that far in 300 ms, so a run whose shell wrote nothing yet proves
    // nothing and is tried again with a longer limit.
    bool checked = false;
    for (auto limit : {300ms, 1000ms, 3000ms}) {
      TempDir dir;
      auto pid_file = dir.path() / "grandchild.pid";
      auto options = shell(c.script, {pid_file.string()});
      options.new_process_group = true;
      options.kill_grace = 300ms;
      auto start = Clock::now();
      auto output = run_process(options, limit);
      auto elapsed = Clock::now() - start;

      ASSERT_FALSE(output.has_value()) << c.name;
      EXPECT_EQ(output.error().code, ErrorCode::kTimeout) << c.name;
      EXPECT_EQ(output.error().message, "/bin/sh timed out after " + std::to_string(limit.count()) + " ms")
          << c.name;
      EXPECT_LT(elapsed, limit + 3s) << c.name;
      std::string pid_text = std::filesystem::exists(pid_file) ? read_file(pid_file) : "";
      if (pid_text.empty() || pid_text.back() != '\n') continue;
      EXPECT_TRUE(process_gone(std::stoi(pid_text))) << c.name << ": grandchild survived";
      checked = true;
      break;
    }
    EXPECT_TRUE(checked) << c.name << ": the shell never started its grandchild";
  }
}

TEST(RunProcess, ReportsExitCodesAndSignals) {
  struct Case {
    const char* script;
    ExitStatus status;
    const char* failure;  // check_success's message; empty for success
  };
  const Case cases[] = {
      {"exit 0", {0, 0}, ""},
      {"echo one >&2; exit 3", {3, 0}, "sh exited with status 3: one"},
      {"kill -KILL $$", {0, SIGKILL}, "sh was killed by signal 9 (Killed)"},
      // Only the last lines of stderr are worth a log line.
      {"for i in 1 2 3 4 5 6 7; do echo line$i >&2; done; exit 1",
       {1, 0},
       "sh exited with status 1: line3\nline4\nline5\nline6\nline7"},
  };
  for (const Case& c : cases) {
    auto output = run_process(shell(c.script), 5000ms);
    ASSERT_TRUE(output.has_value()) << c.script << ": " << output.error().message;
    EXPECT_EQ(output->status, c.status) << c.script;
    auto checked = check_success("sh", *output);
    if (*c.failure == '\0') {
      EXPECT_TRUE(checked.has_value()) << c.script;
    } else {
      ASSERT_FALSE(checked.has_value()) << c.script;
      EXPECT_EQ(checked.error().message, c.failure);
      EXPECT_EQ(checked.error().code, ErrorCode::kIo);
    }
  }
}

TEST(SpawnProcess, IdlePriorityChildStartsAtNice19UnderSchedIdle) {
  // Fields 19 (nice) and 41 (policy) of /proc/self/stat as the child itself sees them, and the
  // same for a grandchild, which must inherit both; SCHED_IDLE is policy 5.
  // The test itself may run niced (a shared build machine): compare with where we started.
  const int own_priority = ::getpriority(PRIO_PROCESS, 0);
  auto fields = [](bool idle) {
    ProcessOptions options = shell(
        "for f in /proc/self/stat /proc/$$/stat; do cut -d')' -f2- $f | awk '{print $17, $39}'; done");
    options.idle_priority = idle;
    // An idle-priority child runs only on a CPU nothing else wants: on a busy machine (tests
    // run side by side) it may wait a long time for its first slice.
    auto out = run_process(options, 60000ms);
    EXPECT_TRUE(out.has_value()) << out.error().message;
    return out ? out->out : std::string();
  };
  EXPECT_EQ(fields(true), "19 5\n19 5\n");
  // Without the option nothing changes, and our own thread keeps its priority.
  const std::string normal = fields(false);
  EXPECT_THAT(normal, Not(HasSubstr("19 5")));
  EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), own_priority);
}

TEST(SpawnProcess, FailsToStartWithTheProgramNamed) {
  TempDir dir;
  auto not_executable = dir.path() / "data.txt";
  std::ofstream(not_executable) << "#!/bin/sh\n";
  struct Case {
    ProcessOptions options;
    ErrorCode code;
    std::string message;
  };
  ProcessOptions missing;
  missing.program = "gb-no-such-program";
  ProcessOptions missing_path;
  missing_path.program = "/nonexistent/ffmpeg";
  ProcessOptions denied;
  denied.program = not_executable.string();
  ProcessOptions bad_folder;
  bad_folder.program = "true";
  bad_folder.working_dir = dir.path() / "absent";
  const Case cases[] = {
      {missing, ErrorCode::kNotFound,
       "failed to start gb-no-such-program: No such file or directory"},
      {missing_path, ErrorCode::kNotFound,
       "failed to start /nonexistent/ffmpeg: No such file or directory"},
      {denied, ErrorCode::kPermissionDenied,
       "failed to start " + not_executable.string() + ": Permission denied"},
      {bad_folder, ErrorCode::kNotFound,
       "failed to start true: working folder " + (dir.path() / "absent").string() +
           ": No such file or directory"},
  };
  for (const Case& c : cases) {
    auto child = spawn_process(c.options);
    ASSERT_FALSE(child.has_value()) << c.message;
    EXPECT_EQ(child.error().code, c.code) << c.message;
    EXPECT_EQ(child.error().message, c.message);
  }
}

TEST(SpawnProcess, AppliesEnvironmentChangesAndSearchesTheChildsPath) {
  ASSERT_EQ(::setenv("GB_FROM_PARENT", "parent", 1), 0);
  ASSERT_EQ(::setenv("GB_TO_REMOVE", "present", 1), 0);
  auto options = shell("echo \"$GB_FROM_PARENT|${GB_TO_REMOVE-unset}|$GB_ADDED\"");
  options.env_changes = {{"GB_TO_REMOVE", std::nullopt}, {"GB_ADDED", "a=b c"}};
  auto inherited = run_process(options, 5000ms);
  ASSERT_TRUE(inherited.has_value()) << inherited.error().message;
  EXPECT_EQ(inherited->out, "parent|unset|a=b c\n");

  // A replaced environment holds exactly what was set, and the program is looked up on the
  // PATH the child will have, not ours.
  TempDir dir;
  auto tool = dir.path() / "gb-tool";
  std::ofstream(tool) << "#!/bin/sh\nenv | sort\n";
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  ProcessOptions replaced;
  replaced.program = "gb-tool";
  replaced.inherit_env = false;
  replaced.env_changes = {{"PATH", dir.path().string() + ":/usr/bin:/bin"}, {"ONLY", "1"}};
  auto isolated = run_process(replaced, 5000ms);
  ::unsetenv("GB_FROM_PARENT");
  ::unsetenv("GB_TO_REMOVE");
  ASSERT_TRUE(isolated.has_value()) << isolated.error().message;
  EXPECT_THAT(isolated->out, HasSubstr("ONLY=1\n"));
  EXPECT_THAT(isolated->out, HasSubstr("PATH=" + dir.path().string() + ":/usr/bin:/bin\n"));
  EXPECT_THAT(isolated->out, Not(HasSubstr("GB_FROM_PARENT")));

  ProcessOptions bad_name;
  bad_name.program = "true";
  bad_name.env_changes = {{"A=B", "x"}};
  auto refused = spawn_process(bad_name);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, ErrorCode::kInvalidInput);
}

// Values decided once threads run are never written into the environment (a setenv can free
// the array a getenv on another thread is walking), yet our readers and every child see them.
TEST(ProcessEnv, KeptBesideTheEnvironmentAndGivenToEveryChild) {
  ASSERT_EQ(::setenv("GB_HIDDEN", "parent", 1), 0);
  char** const environment = ::environ;
  set_process_env("GB_DECIDED_LATER", "later value");
  set_process_env("GB_HIDDEN", std::nullopt);
  set_process_env("GB_CHANGED_TWICE", "first");
  set_process_env("GB_CHANGED_TWICE", "second");

  EXPECT_EQ(::environ, environment) << "the environment's array was replaced";
  EXPECT_EQ(std::getenv("GB_DECIDED_LATER"), nullptr);
  EXPECT_STREQ(std::getenv("GB_HIDDEN"), "parent");
  EXPECT_EQ(process_env("GB_DECIDED_LATER"), "later value");
  EXPECT_EQ(process_env("GB_HIDDEN"), std::nullopt);
  EXPECT_EQ(process_env("GB_CHANGED_TWICE"), "second");
  EXPECT_EQ(process_env("HOME"), std::string(std::getenv("HOME"))) << "falls back to the environment";

  auto child = run_process(shell("echo \"$GB_DECIDED_LATER|${GB_HIDDEN-unset}|$GB_CHANGED_TWICE\""), 5000ms);
  ASSERT_TRUE(child.has_value()) << child.error().message;
  EXPECT_EQ(child->out, "later value|unset|second\n");
  // The caller's own changes come last.
  auto options = shell("echo \"$GB_DECIDED_LATER\"");
  options.env_changes = {{"GB_DECIDED_LATER", "the caller's"}};
  auto overridden = run_process(options, 5000ms);
  ASSERT_TRUE(overridden.has_value()) << overridden.error().message;
  EXPECT_EQ(overridden->out, "the caller's\n");

  set_process_env("GB_DECIDED_LATER", std::nullopt);
  set_process_env("GB_HIDDEN", "parent");
  set_process_env("GB_CHANGED_TWICE", std::nullopt);
  ::unsetenv("GB_HIDDEN");
}

TEST(Child, ExchangesLinesWithALineOrientedChild) {
  // The shape of a JSON-lines conversation: write a command, read its reply, repeat.
  auto options = shell(
      "while read -r line; do echo \"got $line\"; echo \"note $line\" >&2; done; printf tail");
  options.stdin_mode = StdinMode::kPipe;
  auto child = spawn_process(options);
  ASSERT_TRUE(child.has_value()) << child.error().message;
  for (std::string word : {"a", "b"}) {
    ASSERT_TRUE(child->write_stdin(word + "\n", in(5000ms)).has_value());
    auto line = child->read_line(ChildStream::kStdout, in(5000ms));
    ASSERT_TRUE(line.has_value()) << line.error().message;
    EXPECT_EQ(*line, "got " + word);
  }
  child->close_stdin();
  // A last line without '\n' is still a line; then the end of the stream.
  auto last = child->read_line(ChildStream::kStdout, in(5000ms));
  ASSERT_TRUE(last.has_value()) << last.error().message;
  EXPECT_EQ(*last, "tail");
  auto end = child->read_line(ChildStream::kStdout, in(5000ms));
  ASSERT_TRUE(end.has_value()) << end.error().message;
  EXPECT_EQ(*end, std::nullopt);
  auto status = child->wait(in(5000ms));
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_TRUE(status->success());
  EXPECT_EQ(child->take_output(ChildStream::kStderr), "note a\nnote b\n");
}

TEST(Child, ReleasedPipesAreBlockingAndExitIsPolledWithoutClosingStdin) {
  // A long-lived interactive child read by threads of its own: the pipes leave the Child,
  // which then only watches the exit.
  auto options = shell("read -r line; echo \"got $line\"; echo err >&2; read -r again; exit 3");
  options.stdin_mode = StdinMode::kPipe;
  auto child = spawn_process(options);
  ASSERT_TRUE(child.has_value()) << child.error().message;
  ChildPipes pipes = child->release_pipes();
  ASSERT_TRUE(pipes.stdin_fd.valid() && pipes.stdout_fd.valid() && pipes.stderr_fd.valid());
  EXPECT_EQ(::fcntl(pipes.stdout_fd.get(), F_GETFL) & O_NONBLOCK, 0);
  ASSERT_EQ(write_without_sigpipe(pipes.stdin_fd.get(), "one\n"), 4);
  char buffer[16] = {};
  ASSERT_EQ(::read(pipes.stdout_fd.get(), buffer, sizeof buffer), 8);  // blocks until "got one\n"
  EXPECT_EQ(std::string(buffer, 8), "got one\n");
  // Still waiting for its second line: running, and polling did not close its stdin.
  auto running = child->try_wait();
  ASSERT_TRUE(running.has_value()) << running.error().message;
  EXPECT_EQ(*running, std::nullopt);
  ASSERT_EQ(write_without_sigpipe(pipes.stdin_fd.get(), "two\n"), 4);
  std::optional<ExitStatus> status;
  for (int i = 0; i < 500 && !status; ++i) {
    auto polled = child->try_wait();
    ASSERT_TRUE(polled.has_value()) << polled.error().message;
    status = *polled;
    if (!status) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 3);
  EXPECT_EQ(child->wait(in(1000ms)).value(), *status);  // reaped once, the same status after
  EXPECT_EQ(::read(pipes.stderr_fd.get(), buffer, sizeof buffer), 4);
}

TEST(Child, TimesOutWithoutLosingPartialOutput) {
  // exec: without a group of its own, only the child itself is signalled.
  auto child = spawn_process(shell("printf 'partial'; exec sleep 100"));
  ASSERT_TRUE(child.has_value()) << child.error().message;
  auto start = Clock::now();
  auto line = child->read_line(ChildStream::kStdout, in(200ms));
  EXPECT_LT(Clock::now() - start, 2s);
  ASSERT_FALSE(line.has_value());
  EXPECT_EQ(line.error().code, ErrorCode::kTimeout);
  auto waited = child->wait(in(100ms));
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().code, ErrorCode::kTimeout);

  auto status = child->terminate(2000ms);
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_EQ(status->signal, SIGTERM);
  auto rest = child->read_some(ChildStream::kStdout, in(1000ms));
  ASSERT_TRUE(rest.has_value()) << rest.error().message;
  EXPECT_EQ(*rest, "partial");
  // Reaped: a later signal must go nowhere, not to whoever reuses the pid.
  EXPECT_TRUE(child->kill(SIGKILL).has_value());
  EXPECT_EQ(::waitpid(child->pid(), nullptr, WNOHANG), -1);
}

TEST(Child, LineLongerThanTheCapIsAnErrorNotAWaitForTheEnd) {
  auto options = shell("printf '%05000d' 0; exec sleep 100");
  options.max_output_bytes = 1000;
  auto child = spawn_process(options);
  ASSERT_TRUE(child.has_value()) << child.error().message;
  auto start = Clock::now();
  auto line = child->read_line(ChildStream::kStdout, in(10000ms));
  EXPECT_LT(Clock::now() - start, 5s);
  ASSERT_FALSE(line.has_value());
  EXPECT_EQ(line.error().code, ErrorCode::kInvalidInput);
  EXPECT_EQ(line.error().message, "line from stdout of /bin/sh is longer than 1000 bytes");
}

TEST(Child, WriteToAChildThatClosedStdinIsClosedNotSigpipe) {
  auto options = shell("exec 0<&-; echo ready; exec sleep 100");
  options.stdin_mode = StdinMode::kPipe;
  auto child = spawn_process(options);
  ASSERT_TRUE(child.has_value()) << child.error().message;
  auto ready = child->read_line(ChildStream::kStdout, in(5000ms));
  ASSERT_TRUE(ready.has_value() && *ready == "ready");
  auto written = child->write_stdin(std::string(1 << 20, 'x'), in(5000ms));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().code, ErrorCode::kClosed);
  EXPECT_EQ(written.error().message, "/bin/sh closed its stdin");
}

TEST(Child, DroppingARunningChildKillsItsGroupAndReapsIt) {
  pid_t child_pid = 0;
  pid_t grandchild_pid = 0;
  {
    auto options = shell("sleep 100 & echo $!; wait");
    options.new_process_group = true;
    auto child = spawn_process(options);
    ASSERT_TRUE(child.has_value()) << child.error().message;
    child_pid = child->pid();
    auto line = child->read_line(ChildStream::kStdout, in(5000ms));
    ASSERT_TRUE(line.has_value() && line->has_value());
    grandchild_pid = std::stoi(**line);
  }
  // Reaped by the destructor: no zombie of ours remains.
  EXPECT_EQ(::waitpid(child_pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_TRUE(process_gone(grandchild_pid)) << "grandchild survived";
}

TEST(Child, ReadingAStreamThatIsNotPipedIsRefused) {
  ProcessOptions options;
  options.program = "true";
  options.stdout_mode = OutputMode::kDiscard;
  auto child = spawn_process(options);
  ASSERT_TRUE(child.has_value()) << child.error().message;
  auto line = child->read_line(ChildStream::kStdout, in(1000ms));
  ASSERT_FALSE(line.has_value());
  EXPECT_EQ(line.error().code, ErrorCode::kInvalidInput);
  auto status = child->wait(in(5000ms));
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_TRUE(status->success());
}

// A child that must die with us is started by fork and exec instead of posix_spawn; it must be
// set up exactly like any other child.
TEST(SpawnProcess, DieWithParentChildIsSetUpLikeAnyOther) {
  TempDir folder;
  // The shell reads its own signal state itself: a program it started would read it while the
  // shell still blocks every signal around starting it, which shows on a loaded machine.
  ProcessOptions options = shell(
      "ls /proc/$$/fd; pwd; cat; "
      "while read -r line; do case $line in SigBlk*|SigIgn*) echo \"$line\";; esac; done < /proc/$$/status; exit 3");
  options.die_with_parent = true;
  options.working_dir = folder.path();
  options.stdin_mode = StdinMode::kPipe;
  sigset_t block;
  sigset_t old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  auto output = run_process(options, 5000ms, "from stdin\n");
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ASSERT_TRUE(output.has_value()) << output.error().message;
  EXPECT_EQ(output->status.code, 3);
  const std::string expected_start =
      "0\n1\n2\n" + std::filesystem::canonical(folder.path()).string() + "\nfrom stdin\nSigBlk:\t0000000000000000\n";
  EXPECT_EQ(output->out.substr(0, expected_start.size()), expected_start);
  EXPECT_THAT(output->out, ::testing::HasSubstr("SigIgn:\t0000000000000000"));

  for (bool own_group : {false, true}) {
    ProcessOptions sleeper;
    sleeper.program = "sleep";
    sleeper.args = {"10"};
    sleeper.new_process_group = own_group;
    sleeper.die_with_parent = true;
    auto child = spawn_process(sleeper);
    ASSERT_TRUE(child.has_value()) << child.error().message;
    EXPECT_EQ(::getpgid(child->pid()), own_group ? child->pid() : ::getpgrp()) << own_group;
  }
}

TEST(SpawnProcess, DieWithParentChildIsKilledWhenItsStartingThreadEnds) {
  std::optional<Child> child;
  std::thread starter([&child] {
    ProcessOptions sleeper;
    sleeper.program = "sleep";
    sleeper.args = {"30"};
    sleeper.die_with_parent = true;
    auto started = spawn_process(sleeper);
    if (started) child.emplace(std::move(*started));
  });
  starter.join();
  ASSERT_TRUE(child.has_value());
  auto status = child->wait(in(5000ms));
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_EQ(status->signal, SIGKILL);

  // Without the option the same child outlives the thread.
  std::optional<Child> survivor;
  std::thread other([&survivor] {
    ProcessOptions sleeper;
    sleeper.program = "sleep";
    sleeper.args = {"30"};
    auto started = spawn_process(sleeper);
    if (started) survivor.emplace(std::move(*started));
  });
  other.join();
  ASSERT_TRUE(survivor.has_value());
  auto still = survivor->wait(in(300ms));
  EXPECT_FALSE(still.has_value());
}

TEST(SpawnProcess, DieWithParentRefusesIdlePriorityAndReportsAFailedExec) {
  ProcessOptions both = shell("true");
  both.die_with_parent = true;
  both.idle_priority = true;
  auto refused = spawn_process(both);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, ErrorCode::kInvalidInput);

  // A named file without execute permission: exec itself fails in the child, and the start
  // reports it rather than a child that exits with 127.
  TempDir folder;
  const auto script = folder.path() / "not-executable";
  { std::ofstream(script) << "#!/bin/sh\n"; }
  ProcessOptions options;
  options.program = script.string();
  options.die_with_parent = true;
  auto failed = spawn_process(options);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().message, ::testing::HasSubstr("failed to start"));
}

}  // namespace
}  // namespace glimmerbox::base
