#pragma once
// Child processes (ffmpeg, tesseract, the coding agent, ...), with a blocking interface: the
// runtime calls these from its blocking pool.
//
// Every child starts with stdin on /dev/null unless asked otherwise, inherits no descriptor of
// ours beyond 0-2, and gets the default signal dispositions and an empty signal mask whatever
// this process has set. A child asked to run in its own process group is killed as a tree.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "glimmerbox/base/owned_fd.h"
#include "glimmerbox/base/deadline.h"
#include "glimmerbox/base/error.h"

namespace glimmerbox::base {

enum class StdinMode {
  kNull,  // /dev/null: a child reading stdin sees end of file at once
  kPipe,  // written through Child::write_stdin
};

enum class OutputMode {
  kPipe,     // captured, readable through Child
  kDiscard,  // /dev/null
};

// The two output streams of a child.
enum class ChildStream { kStdout, kStderr };

struct ProcessOptions {
  // Looked up on PATH (the child's PATH when env_changes set one) unless it contains a '/'.
  // A relative path with a '/' is taken relative to working_dir when that is set.
  std::string program;
  // Arguments after the program name; argv[0] is the program as given.
  std::vector<std::string> args;
  // Folder the child starts in; unset means ours.
  std::optional<std::filesystem::path> working_dir;
  // Start from our environment with the values set since through set_process_env (true) or
  // from an empty one (false), then apply env_changes in order: a value sets the variable,
  // nullopt removes it.
  bool inherit_env = true;
  std::vector<std::pair<std::string, std::optional<std::string>>> env_changes;
  StdinMode stdin_mode = StdinMode::kNull;
  OutputMode stdout_mode = OutputMode::kPipe;
  OutputMode stderr_mode = OutputMode::kPipe;
  // Run in a process group of its own, so that kill() reaches its descendants too.
  bool new_process_group = false;
  // Start at idle priority (nice 19 and SCHED_IDLE), which the child's threads and children
  // inherit: for background work such as encoders that must not slow the machine's user down.
  bool idle_priority = false;
  // The child is killed (SIGKILL) when the thread that started it ends, including when our
  // process is killed without a chance to stop it: for helpers such as a private X server
  // that must not outlive us. Start such a child from a thread that lives as long as it
  // should (the main thread); not combinable with idle_priority, whose spawn runs on a
  // short-lived thread. The child is started by fork and exec instead of posix_spawn.
  bool die_with_parent = false;
  // Bytes held per output stream and not yet read; the rest is read and dropped, and the
  // stream is marked truncated, so a child never blocks on a full pipe.
  std::size_t max_output_bytes = std::size_t{64} << 20;
  // After a time-out, the time between SIGTERM and SIGKILL (run_process).
  std::chrono::milliseconds kill_grace{2000};
};

// How a child ended: an exit code, or the signal that terminated it.
struct ExitStatus {
  int code = 0;    // exit code; meaningful when signal == 0
  int signal = 0;  // terminating signal, 0 when the child exited by itself

  [[nodiscard]] bool success() const { return signal == 0 && code == 0; }
  // "exited with status 1" or "was killed by signal 9 (Killed)".
  [[nodiscard]] std::string describe() const;

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// The pipe ends of a child taken over by their caller (Child::release_pipes), in blocking
// mode: for a long-lived interactive child whose streams are read by threads of their own.
struct ChildPipes {
  OwnedFd stdin_fd;   // invalid unless StdinMode::kPipe
  OwnedFd stdout_fd;  // invalid unless OutputMode::kPipe
  OwnedFd stderr_fd;
};

// A running (or finished, not yet dropped) child process. Move-only; not thread-safe: one
// thread at a time uses a Child. While any call below waits, it keeps reading both output pipes
// into their buffers and keeps watching for the exit, so a chatty child never stalls on a full
// pipe, whatever the caller is waiting for.
//
// The child is reaped only by wait(), terminate() or the destructor; until then its pid (and
// its process group) cannot be reused, which is what makes kill() safe. Dropping a Child that
// has not been reaped kills it (its whole group when it has one) with SIGKILL and reaps it.
// Signals one child from any thread, also while the thread that owns the Child writes to it
// or waits for it (to stop an encoder that a cancelled task is feeding, say). Once the child has
// been reaped its pid, and so its group id, may belong to another process: send() then does
// nothing. Copies share one target; a signaller may outlive its Child.
class ChildSignaller {
 public:
  struct Target;  // the pid and whether it was reaped, in process.cpp
  ChildSignaller() = default;
  explicit ChildSignaller(std::shared_ptr<Target> target) : target_(std::move(target)) {}
  // To the child's process group when it has its own, else to the child; false when the child
  // was reaped already (or never started).
  bool send(int signal) const;

 private:
  std::shared_ptr<Target> target_;
};

class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  [[nodiscard]] int pid() const;

  // Writes all of data to stdin (StdinMode::kPipe only). kClosed when the child closed its
  // stdin (no SIGPIPE is raised), kTimeout when the child does not read it all in time.
  [[nodiscard]] Result<void> write_stdin(std::string_view data, Deadline deadline);
  // Closes stdin so the child sees end of file; harmless when already closed or not piped.
  void close_stdin();

  // Next line of a piped stream, without its '\n'. nullopt once the stream has ended and every
  // byte was returned; a last line without '\n' is returned as a line. kTimeout when no whole
  // line arrived in time (the partial line stays buffered), kInvalidInput when a line exceeds
  // max_output_bytes.
  [[nodiscard]] Result<std::optional<std::string>> read_line(ChildStream stream, Deadline deadline);
  // Whatever is buffered from a piped stream, waiting for at least one byte; an empty string
  // means the stream has ended.
  [[nodiscard]] Result<std::string> read_some(ChildStream stream, Deadline deadline);
  // Everything buffered and not yet read, without waiting; use after wait().
  [[nodiscard]] std::string take_output(ChildStream stream);
  // Whether bytes of this stream were dropped because the buffer was at max_output_bytes.
  [[nodiscard]] bool truncated(ChildStream stream) const;

  // Closes stdin, then waits until the child has exited and both pipes have reached end of file
  // (descendants holding them open count), and reaps it. kTimeout leaves the child running.
  // Once reaped, further calls return the same status.
  [[nodiscard]] Result<ExitStatus> wait(Deadline deadline);

  // Sends a signal to the child's process group when it has its own, else to the child. Does
  // nothing once the child has been reaped.
  [[nodiscard]] Result<void> kill(int signal);
  // A handle that signals this child from another thread (see ChildSignaller).
  [[nodiscard]] ChildSignaller signaller() const;

  // Hands the pipe ends over to the caller. Afterwards the Child only watches the exit: its
  // reads see ended streams, writes fail, and wait() and terminate() no longer wait for the
  // pipes. Bytes already buffered stay readable through take_output.
  [[nodiscard]] ChildPipes release_pipes();

  // Whether the child has exited, without waiting; an exited child is reaped and its status
  // returned (again on later calls). Leaves stdin open.
  [[nodiscard]] Result<std::optional<ExitStatus>> try_wait();

  // SIGTERM, then up to `grace` for the child (and, with its own group, the holders of its
  // pipes) to end, then SIGKILL, then reaps it. Output buffered so far stays readable.
  [[nodiscard]] Result<ExitStatus> terminate(std::chrono::milliseconds grace);

 private:
  struct Impl;  // descriptors, buffers and exit state, in process.cpp
  explicit Child(std::unique_ptr<Impl> impl);
  friend Result<Child> spawn_process(const ProcessOptions& options);
  std::unique_ptr<Impl> impl_;
};

// write(2) to a pipe without letting SIGPIPE reach the process: a reader that went away shows
// as -1 with errno EPIPE. For callers that hold a child's stdin themselves (release_pipes).
ssize_t write_without_sigpipe(int fd, std::string_view data);

// Starts a child. A program that cannot be found or executed is an error naming it:
// "failed to start ffmpeg: No such file or directory" (kNotFound, kPermissionDenied or kIo).
[[nodiscard]] Result<Child> spawn_process(const ProcessOptions& options);

struct ProcessOutput {
  ExitStatus status;
  std::string out;  // captured stdout
  std::string err;  // captured stderr
  bool out_truncated = false;
  bool err_truncated = false;
};

// Runs a child to completion, feeding it stdin_data (stdin is a pipe when it is non-empty,
// else options.stdin_mode applies) while draining both outputs. A child that exits without
// reading all of its input is not an error. When `timeout` runs out the child is terminated
// (SIGTERM, options.kill_grace, SIGKILL; the whole group with new_process_group) and the
// result is kTimeout naming the program and the limit. A non-zero exit is not an error here:
// check output.status, e.g. with check_success.
[[nodiscard]] Result<ProcessOutput> run_process(const ProcessOptions& options,
                                                std::chrono::milliseconds timeout,
                                                std::string stdin_data = {});

// The waiting half of run_process, for a child the caller started with spawn_process(options)
// (so that it can hand a ChildSignaller to whoever may have to stop it meanwhile): feeds
// stdin_data, waits up to `timeout`, terminates the child past it, and collects the output, as
// run_process does.
[[nodiscard]] Result<ProcessOutput> finish_process(Child& child, const ProcessOptions& options,
                                                   std::chrono::milliseconds timeout,
                                                   std::string_view stdin_data = {});

// kIo "ffmpeg exited with status 1: <last lines of stderr>" (or "ffmpeg was killed by signal
// 9 (Killed): ...") unless the status is a success.
[[nodiscard]] Result<void> check_success(std::string_view program, const ProcessOutput& output);

}  // namespace glimmerbox::base
