// Child processes over posix_spawn.
//
// Descriptors: our pipe ends are created O_CLOEXEC (and moved above 2, so that no dup2 of the
// file actions can land on one of them), and the file actions end with closefrom(3), so a child
// inherits exactly stdin, stdout and stderr even when other threads open descriptors without
// O_CLOEXEC or spawn children of their own at the same time.
//
// Waiting: every blocking call runs one poll loop over stdin (while there is data to write),
// both output pipes and a pidfd for the exit. The exit is observed with waitid(WNOWAIT), which
// leaves the child a zombie: its pid, and so its process group id, stay reserved until we reap
// it ourselves, so a signal we send can never reach an unrelated process that reused the id.

#include "glimmerbox/base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "glimmerbox/base/log.h"
#include "glimmerbox/base/process_env.h"
#include "glimmerbox/base/text.h"

extern char** environ;

namespace glimmerbox::base {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

ErrorCode spawn_error_code(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return ErrorCode::kNotFound;
    case EACCES:
    case EPERM:
      return ErrorCode::kPermissionDenied;
    default:
      return ErrorCode::kIo;
  }
}

using Fd = OwnedFd;

// Moves a fresh descriptor to 3 or above, keeping O_CLOEXEC.
Result<Fd> above_stdio(Fd fd) {
  if (fd.get() > 2) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return fail(ErrorCode::kIo, "fcntl(F_DUPFD_CLOEXEC): " + errno_text(errno));
  return Fd(moved);
}

struct Pipe {
  Fd read;
  Fd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(ErrorCode::kIo, "pipe2: " + errno_text(errno));
  auto read = above_stdio(Fd(fds[0]));
  auto write = above_stdio(Fd(fds[1]));
  if (!read) return fail(read.error());
  if (!write) return fail(write.error());
  return Pipe{std::move(*read), std::move(*write)};
}

Result<void> set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return fail(ErrorCode::kIo, "fcntl(O_NONBLOCK): " + errno_text(errno));
  }
  return {};
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The child's environment as NAME=value strings: ours as the process started with it, the
// values decided since (process_env.h), then the caller's changes.
Result<std::vector<std::string>> build_environment(const ProcessOptions& options) {
  std::vector<std::string> env;
  const auto apply = [&env](const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) -> Result<void> {
    for (const auto& [name, value] : changes) {
      if (name.empty() || name.find('=') != std::string::npos || has_nul(name) ||
          (value && has_nul(*value))) {
        return fail(ErrorCode::kInvalidInput,
                    fmt::format("invalid environment variable name or value for '{}'", name));
      }
      std::erase_if(env, [&name](const std::string& entry) {
        return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
      });
      if (value) env.push_back(name + "=" + *value);
    }
    return {};
  };
  if (options.inherit_env) {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
      env.emplace_back(*entry);
    if (auto applied = apply(process_env_changes()); !applied) return std::unexpected(applied.error());
  }
  if (auto applied = apply(options.env_changes); !applied) return std::unexpected(applied.error());
  return env;
}

// execvp's search over PATH, done here so that it uses the child's PATH rather than ours, and
// so that "not found" is known before anything is spawned. Returns an errno value on failure.
std::expected<std::string, int> resolve_program(const std::string& program,
                                                const std::vector<std::string>& env) {
  if (program.find('/') != std::string::npos) return program;
  std::string_view path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& entry : env) {
    if (entry.starts_with("PATH=")) path = std::string_view(entry).substr(5);
  }
  int err = ENOENT;
  while (true) {
    auto colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + program;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) {
        if (candidate.front() != '/') {
          // A relative PATH entry means our folder, not the child's working_dir.
          std::array<char, PATH_MAX> cwd{};
          if (::getcwd(cwd.data(), cwd.size()) == nullptr) return std::unexpected(errno);
          candidate = std::string(cwd.data()) + "/" + candidate;
        }
        return candidate;
      }
      err = EACCES;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return std::unexpected(err);
}

// RAII over the two posix_spawn structures.
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  int init_error = posix_spawn_file_actions_init(&actions);
  ~SpawnActions() {
    if (init_error == 0) posix_spawn_file_actions_destroy(&actions);
  }
};
struct SpawnAttributes {
  posix_spawnattr_t attr;
  int init_error = posix_spawnattr_init(&attr);
  ~SpawnAttributes() {
    if (init_error == 0) posix_spawnattr_destroy(&attr);
  }
};

// What a child started by fork and exec (ProcessOptions::die_with_parent) is given, prepared
// before the fork: between fork and exec the child may only make async-signal-safe calls.
struct ForkExec {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  std::array<int, 3> stdio{-1, -1, -1};  // descriptor for stdin, stdout, stderr; -1 is /dev/null
  const char* working_dir = nullptr;
  bool new_process_group = false;
};

// The child side: the same set-up as the posix_spawn path (streams, folder, group, default
// signal handling, only the three streams inherited), plus the parent-death signal. An errno
// written to `report` (close-on-exec) tells the parent that exec was never reached.
[[noreturn]] void exec_dying_with_parent(const ForkExec& plan, pid_t parent, int report) {
  auto give_up = [report] {
    const int err = errno;
    (void)!::write(report, &err, sizeof err);
    ::_exit(127);
  };
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) give_up();
  // The parent may have ended before the call above: the signal would never come.
  if (::getppid() != parent) ::_exit(127);
  if (plan.new_process_group && ::setpgid(0, 0) != 0) give_up();
  for (int target = 0; target < 3; ++target) {
    int fd = plan.stdio[static_cast<std::size_t>(target)];
    if (fd < 0) fd = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
    if (fd < 0) give_up();
    // dup2 onto itself would keep the close-on-exec flag of our pipe end.
    const int moved = fd == target ? ::fcntl(fd, F_SETFD, 0) : ::dup2(fd, target);
    if (moved < 0) give_up();
  }
  if (plan.working_dir != nullptr && ::chdir(plan.working_dir) != 0) give_up();
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    (void)::sigaction(signal_number, &default_action, nullptr);  // refused for KILL and STOP
  }
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  ::sigprocmask(SIG_SETMASK, &empty_mask, nullptr);
  if (::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) != 0) {
    for (int fd = 3; fd < 65536; ++fd) {
      if (fd != report) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  ::execve(plan.program, plan.argv, plan.envp);
  give_up();
  ::_exit(127);  // give_up does not return; said again for the compiler
}

// Forks and executes `plan`; 0 with `pid` set, or the errno of the failed step.
int fork_dying_with_parent(const ForkExec& plan, pid_t& pid) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  const pid_t parent = ::getpid();
  pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return err;
  }
  if (pid == 0) exec_dying_with_parent(plan, parent, report[1]);
  ::close(report[1]);
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    // Never reached exec: reap it here, it belongs to nobody else.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
    return child_errno != 0 ? child_errno : ECHILD;
  }
  return 0;
}


// Logging must never turn into a failure of the operation it describes.
template <class... Args>
void log(spdlog::level::level_enum level, fmt::format_string<Args...> format,
         Args&&... args) noexcept {
  try {
    logger("glimmerbox_base::process")->log(level, format, std::forward<Args>(args)...);
  } catch (...) {
  }
}

std::string_view stream_name(ChildStream stream) {
  return stream == ChildStream::kStdout ? "stdout" : "stderr";
}

}  // namespace

// SIGPIPE from a pipe write is sent to the writing thread, so blocking it here and consuming a
// signal our write raised is enough.
ssize_t write_without_sigpipe(int fd, std::string_view data) {
  sigset_t pipe_set;
  sigset_t old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigset_t pending;
  sigemptyset(&pending);
  bool was_pending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;

  ssize_t written = ::write(fd, data.data(), data.size());
  int saved_errno = errno;
  if (written < 0 && saved_errno == EPIPE && !was_pending) {
    struct timespec zero {};
    while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = saved_errno;
  return written;
}

std::string ExitStatus::describe() const {
  if (signal == 0) return fmt::format("exited with status {}", code);
  const char* text = sigdescr_np(signal);
  return text != nullptr ? fmt::format("was killed by signal {} ({})", signal, text)
                         : fmt::format("was killed by signal {}", signal);
}

struct ChildSignaller::Target {
  std::mutex mutex;  // held by send() and around the reaping waitpid
  pid_t pid = -1;
  bool own_group = false;
  bool reaped = false;
};

bool ChildSignaller::send(int signal) const {
  if (!target_) return false;
  std::lock_guard lock(target_->mutex);
  if (target_->reaped || target_->pid <= 0) return false;
  // Not reaped (the reaping holds this lock), so the pid and the group id are still the child's.
  return ::kill(target_->own_group ? -target_->pid : target_->pid, signal) == 0;
}

struct Child::Impl {
  // One output pipe and what was read from it. Bytes before `start` were handed out already;
  // `scanned` is where the search for '\n' resumes.
  struct Output {
    Fd fd;
    bool piped = false;
    std::string buffer;
    std::size_t start = 0;
    std::size_t scanned = 0;
    bool truncated = false;

    [[nodiscard]] bool ended() const { return !fd.valid(); }
    [[nodiscard]] std::size_t size() const { return buffer.size() - start; }
    // Hands out `count` buffered bytes.
    std::string take(std::size_t count) {
      std::string out = buffer.substr(start, count);
      start += count;
      scanned = std::max(scanned, start);
      if (start == buffer.size()) {
        buffer.clear();
        start = scanned = 0;
      } else if (start > buffer.size() / 2) {
        buffer.erase(0, start);
        scanned -= start;
        start = 0;
      }
      return out;
    }
  };

  pid_t pid = -1;
  std::string program;
  bool own_group = false;
  std::size_t max_output = 0;
  Fd stdin_fd;
  Fd pidfd;
  std::array<Output, 2> outputs;
  std::string_view pending_input;  // the part of write_stdin's data not written yet
  bool exited = false;             // observed with WNOWAIT; the child may still be a zombie
  bool reaped = false;
  ExitStatus status;
  std::shared_ptr<ChildSignaller::Target> target = std::make_shared<ChildSignaller::Target>();

  ~Impl() {
    if (reaped || pid <= 0) return;
    log(spdlog::level::debug, "killing {} (pid {}): its handle was dropped", program, pid);
    stdin_fd.reset();
    // Not reaped yet, so the pid and the group id are still this child's.
    (void)::kill(own_group ? -pid : pid, SIGKILL);
    (void)reap();
  }

  Output& output(ChildStream stream) { return outputs[static_cast<std::size_t>(stream)]; }

  // The stream's output buffer, for the calls that read it incrementally.
  Result<Output*> piped_output(ChildStream stream) {
    Output& out = output(stream);
    if (!out.piped) {
      return fail(ErrorCode::kInvalidInput, fmt::format("{} of {} is not piped", stream_name(stream), program));
    }
    return &out;
  }

  static ExitStatus status_from_wait(int wait_status) {
    ExitStatus s;
    if (WIFEXITED(wait_status)) s.code = WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) s.signal = WTERMSIG(wait_status);
    return s;
  }

  // Notes whether the child has exited, without reaping it.
  Result<void> check_exit() {
    if (exited) return {};
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno != EINTR)
        return fail(ErrorCode::kInternal,
                    fmt::format("waitid for {}: {}", program, errno_text(errno)));
    }
    if (info.si_pid == pid) {
      exited = true;
      pidfd.reset();
    }
    return {};
  }

  // Blocks until the child has ended and collects it; used once it exited or was sent SIGKILL.
  Result<ExitStatus> reap() {
    if (reaped) return status;
    int wait_status = 0;
    {
      // A signaller on another thread must not signal the pid once it is free for reuse.
      std::lock_guard lock(target->mutex);
      while (::waitpid(pid, &wait_status, 0) < 0) {
        if (errno != EINTR)
          return fail(ErrorCode::kInternal,
                      fmt::format("waitpid for {}: {}", program, errno_text(errno)));
      }
      target->reaped = true;
    }
    reaped = exited = true;
    pidfd.reset();
    status = status_from_wait(wait_status);
    log(spdlog::level::debug, "{} (pid {}) {}", program, pid, status.describe());
    return status;
  }

  Result<void> read_into(Output& out) {
    std::array<char, 65536> chunk;
    ssize_t n = ::read(out.fd.get(), chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return {};
      int err = errno;
      out.fd.reset();
      return fail(ErrorCode::kIo,
                  fmt::format("failed to read output of {}: {}", program, errno_text(err)));
    }
    if (n == 0) {
      out.fd.reset();
      return {};
    }
    auto count = static_cast<std::size_t>(n);
    std::size_t room = max_output > out.size() ? max_output - out.size() : 0;
    if (count > room) out.truncated = true;
    out.buffer.append(chunk.data(), std::min(count, room));
    return {};
  }

  // Runs the poll loop until done() holds (then ok) or the deadline passes (then kTimeout,
  // with an empty message for the caller to word). Each round gives done() one look after
  // the deadline, so an already satisfied condition is never reported as a time-out.
  template <class Done>
  Result<void> pump(Deadline deadline, Done done) {
    while (true) {
      if (pidfd.get() < 0) {
        if (auto r = check_exit(); !r) return r;
      }
      if (done()) return {};
      auto now = steady_clock::now();
      bool last_round = now >= deadline;
      long long wait_ms = last_round ? 0 : std::chrono::ceil<milliseconds>(deadline - now).count();
      // Without a pidfd the exit is only seen by asking, so ask often.
      if (pidfd.get() < 0 && !exited) wait_ms = std::min(wait_ms, 10LL);
      wait_ms = std::min<long long>(wait_ms, INT_MAX);

      std::array<pollfd, 4> fds{};
      nfds_t count = 0;
      int stdin_slot = -1;
      int pid_slot = -1;
      std::array<int, 2> output_slot{-1, -1};
      if (!pending_input.empty() && stdin_fd.valid()) {
        stdin_slot = static_cast<int>(count);
        fds[count++] = pollfd{stdin_fd.get(), POLLOUT, 0};
      }
      for (std::size_t i = 0; i < outputs.size(); ++i) {
        if (outputs[i].fd.valid()) {
          output_slot[i] = static_cast<int>(count);
          fds[count++] = pollfd{outputs[i].fd.get(), POLLIN, 0};
        }
      }
      if (pidfd.valid() && !exited) {
        pid_slot = static_cast<int>(count);
        fds[count++] = pollfd{pidfd.get(), POLLIN, 0};
      }

      int ready = ::poll(fds.data(), count, static_cast<int>(wait_ms));
      if (ready < 0) {
        if (errno == EINTR) continue;
        return fail(ErrorCode::kIo, fmt::format("poll on {}: {}", program, errno_text(errno)));
      }
      if (stdin_slot >= 0 && fds[stdin_slot].revents != 0) {
        ssize_t n = write_without_sigpipe(stdin_fd.get(), pending_input);
        if (n > 0) {
          pending_input.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          int err = errno;
          stdin_fd.reset();
          pending_input = {};
          if (err == EPIPE)
            return fail(ErrorCode::kClosed, fmt::format("{} closed its stdin", program));
          return fail(ErrorCode::kIo,
                      fmt::format("failed to write to stdin of {}: {}", program, errno_text(err)));
        }
      }
      for (std::size_t i = 0; i < outputs.size(); ++i) {
        if (output_slot[i] >= 0 && fds[output_slot[i]].revents != 0) {
          if (auto r = read_into(outputs[i]); !r) return r;
        }
      }
      if (pid_slot >= 0 && fds[pid_slot].revents != 0) {
        if (auto r = check_exit(); !r) return r;
      }
      if (done()) return {};
      if (last_round) return fail(ErrorCode::kTimeout, "");
    }
  }

  [[nodiscard]] bool outputs_ended() const { return outputs[0].ended() && outputs[1].ended(); }

  Result<void> signal_child(int signal) {
    if (reaped) return {};
    // The pid came from posix_spawn and the child is not reaped, so both the pid and the group
    // id are still ours; pid > 0 keeps kill() away from "every process" (-1) and our own group.
    assert(pid > 0);
    if (::kill(own_group ? -pid : pid, signal) != 0 && errno != ESRCH) {
      return fail(errno == EPERM ? ErrorCode::kPermissionDenied : ErrorCode::kIo,
                  fmt::format("failed to signal {} (pid {}): {}", program, pid, errno_text(errno)));
    }
    return {};
  }
};

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&& other) noexcept = default;
Child& Child::operator=(Child&& other) noexcept = default;
Child::~Child() = default;

int Child::pid() const {
  assert(impl_ && "use of a moved-from Child");
  return impl_->pid;
}

Result<void> Child::write_stdin(std::string_view data, Deadline deadline) {
  assert(impl_ && "use of a moved-from Child");
  Impl& impl = *impl_;
  if (!impl.stdin_fd.valid()) {
    return fail(ErrorCode::kClosed, fmt::format("stdin of {} is not an open pipe", impl.program));
  }
  impl.pending_input = data;
  auto result = impl.pump(deadline, [&impl] { return impl.pending_input.empty(); });
  std::size_t unwritten = impl.pending_input.size();
  impl.pending_input = {};
  if (!result && result.error().code == ErrorCode::kTimeout) {
    return fail(ErrorCode::kTimeout,
                fmt::format("{} did not read its input in time ({} of {} bytes written)",
                            impl.program, data.size() - unwritten, data.size()));
  }
  return result;
}

void Child::close_stdin() {
  assert(impl_ && "use of a moved-from Child");
  impl_->stdin_fd.reset();
}

Result<std::optional<std::string>> Child::read_line(ChildStream stream, Deadline deadline) {
  assert(impl_ && "use of a moved-from Child");
  Impl& impl = *impl_;
  auto piped = impl.piped_output(stream);
  if (!piped) return fail(piped.error());
  Impl::Output& out = **piped;
  std::size_t newline = std::string::npos;
  auto has_line = [&] {
    newline = out.buffer.find('\n', out.scanned);
    out.scanned = newline == std::string::npos ? out.buffer.size() : newline;
    return newline != std::string::npos || out.ended() || out.size() >= impl.max_output;
  };
  if (auto r = impl.pump(deadline, has_line); !r) {
    if (r.error().code == ErrorCode::kTimeout) {
      return fail(ErrorCode::kTimeout,
                  fmt::format("no line from {} of {} in time", stream_name(stream), impl.program));
    }
    return fail(r.error());
  }
  if (newline != std::string::npos) {
    std::string line = out.take(newline - out.start + 1);
    line.pop_back();
    return line;
  }
  if (out.size() >= impl.max_output) {
    return fail(ErrorCode::kInvalidInput,
                fmt::format("line from {} of {} is longer than {} bytes", stream_name(stream),
                            impl.program, impl.max_output));
  }
  if (out.size() > 0) return out.take(out.size());
  return std::optional<std::string>();
}

Result<std::string> Child::read_some(ChildStream stream, Deadline deadline) {
  assert(impl_ && "use of a moved-from Child");
  Impl& impl = *impl_;
  auto piped = impl.piped_output(stream);
  if (!piped) return fail(piped.error());
  Impl::Output& out = **piped;
  if (auto r = impl.pump(deadline, [&out] { return out.size() > 0 || out.ended(); }); !r) {
    if (r.error().code == ErrorCode::kTimeout) {
      return fail(ErrorCode::kTimeout,
                  fmt::format("no output on {} of {} in time", stream_name(stream), impl.program));
    }
    return fail(r.error());
  }
  return out.take(out.size());
}

std::string Child::take_output(ChildStream stream) {
  assert(impl_ && "use of a moved-from Child");
  Impl::Output& out = impl_->output(stream);
  return out.take(out.size());
}

bool Child::truncated(ChildStream stream) const {
  assert(impl_ && "use of a moved-from Child");
  return impl_->outputs[static_cast<std::size_t>(stream)].truncated;
}

Result<ExitStatus> Child::wait(Deadline deadline) {
  assert(impl_ && "use of a moved-from Child");
  Impl& impl = *impl_;
  if (impl.reaped) return impl.status;
  impl.stdin_fd.reset();
  if (auto r = impl.pump(deadline, [&impl] { return impl.exited && impl.outputs_ended(); }); !r) {
    if (r.error().code == ErrorCode::kTimeout) {
      return fail(ErrorCode::kTimeout,
                  fmt::format("{} (pid {}) did not finish in time", impl.program, impl.pid));
    }
    return fail(r.error());
  }
  return impl.reap();
}

ChildPipes Child::release_pipes() {
  assert(impl_ && "use of a moved-from Child");
  Impl& impl = *impl_;
  auto take = [](Fd& fd) {
    if (!fd.valid()) return OwnedFd();
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return std::move(fd);
  };
  ChildPipes pipes;
  pipes.stdin_fd = take(impl.stdin_fd);
  pipes.stdout_fd = take(impl.outputs[0].fd);
  pipes.stderr_fd = take(impl.outputs[1].fd);
  return pipes;
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  assert(impl_ && "use of a moved-from Child");
  Impl& impl = *impl_;
  if (impl.reaped) return std::optional<ExitStatus>(impl.status);
  if (auto r = impl.check_exit(); !r) return fail(r.error());
  if (!impl.exited) return std::optional<ExitStatus>();
  auto status = impl.reap();
  if (!status) return fail(status.error());
  return std::optional<ExitStatus>(*status);
}

Result<void> Child::kill(int signal) {
  assert(impl_ && "use of a moved-from Child");
  return impl_->signal_child(signal);
}

ChildSignaller Child::signaller() const {
  assert(impl_ && "use of a moved-from Child");
  return ChildSignaller(impl_->target);
}

Result<ExitStatus> Child::terminate(milliseconds grace) {
  assert(impl_ && "use of a moved-from Child");
  Impl& impl = *impl_;
  if (impl.reaped) return impl.status;
  impl.stdin_fd.reset();
  // A failure to deliver SIGTERM still leaves SIGKILL to try.
  (void)impl.signal_child(SIGTERM);
  // With its own group, the group's members may hold the pipes after the leader exited; give
  // them the grace period too. Errors here only cut the grace short.
  (void)impl.pump(steady_clock::now() + grace,
                  [&impl] { return impl.exited && (!impl.own_group || impl.outputs_ended()); });
  if (impl.own_group || !impl.exited) {
    if (auto r = impl.signal_child(SIGKILL); !r) return fail(r.error());
  }
  return impl.reap();
}

Result<Child> spawn_process(const ProcessOptions& options) {
  const std::string& program = options.program;
  auto start_error = [&program](ErrorCode code, std::string_view cause) {
    return fail(code, fmt::format("failed to start {}: {}", program, cause));
  };
  if (program.empty() || has_nul(program))
    return start_error(ErrorCode::kInvalidInput, "invalid program name");
  for (const auto& arg : options.args) {
    if (has_nul(arg)) return start_error(ErrorCode::kInvalidInput, "argument contains a NUL byte");
  }
  if (options.max_output_bytes == 0)
    return start_error(ErrorCode::kInvalidInput, "max_output_bytes is 0");
  if (options.die_with_parent && options.idle_priority)
    return start_error(ErrorCode::kInvalidInput, "die_with_parent cannot be combined with idle_priority");

  auto env = build_environment(options);
  if (!env) return start_error(env.error().code, env.error().message);
  auto resolved = resolve_program(program, *env);
  if (!resolved)
    return start_error(spawn_error_code(resolved.error()), errno_text(resolved.error()));
  if (options.working_dir) {
    // Checked here because a failed chdir in the child would read as a missing program.
    struct stat info {};
    if (::stat(options.working_dir->c_str(), &info) != 0) {
      int err = errno;
      return start_error(
          spawn_error_code(err),
          fmt::format("working folder {}: {}", options.working_dir->string(), errno_text(err)));
    }
    if (!S_ISDIR(info.st_mode)) {
      return start_error(ErrorCode::kInvalidInput, fmt::format("working folder {} is not a folder",
                                                               options.working_dir->string()));
    }
  }

  SpawnActions actions;
  SpawnAttributes attributes;
  if (actions.init_error != 0)
    return start_error(ErrorCode::kInternal, errno_text(actions.init_error));
  if (attributes.init_error != 0)
    return start_error(ErrorCode::kInternal, errno_text(attributes.init_error));
  int rc = 0;
  auto check = [&rc](int value) {
    if (rc == 0) rc = value;
  };

  ForkExec fork_exec;
  // Parent ends of the pipes; the child ends only need to live until posix_spawn returns.
  Fd stdin_parent;
  std::array<Fd, 2> output_parent;
  std::vector<Fd> child_ends;
  if (options.stdin_mode == StdinMode::kPipe) {
    auto p = make_pipe();
    if (!p) return start_error(p.error().code, p.error().message);
    check(posix_spawn_file_actions_adddup2(&actions.actions, p->read.get(), STDIN_FILENO));
    fork_exec.stdio[0] = p->read.get();
    stdin_parent = std::move(p->write);
    child_ends.push_back(std::move(p->read));
  } else {
    check(
        posix_spawn_file_actions_addopen(&actions.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0));
  }
  const std::array<OutputMode, 2> modes{options.stdout_mode, options.stderr_mode};
  for (std::size_t i = 0; i < modes.size(); ++i) {
    int target = i == 0 ? STDOUT_FILENO : STDERR_FILENO;
    if (modes[i] == OutputMode::kPipe) {
      auto p = make_pipe();
      if (!p) return start_error(p.error().code, p.error().message);
      check(posix_spawn_file_actions_adddup2(&actions.actions, p->write.get(), target));
      fork_exec.stdio[static_cast<std::size_t>(target)] = p->write.get();
      output_parent[i] = std::move(p->read);
      child_ends.push_back(std::move(p->write));
    } else {
      check(posix_spawn_file_actions_addopen(&actions.actions, target, "/dev/null", O_WRONLY, 0));
    }
  }
  if (options.working_dir) {
    check(posix_spawn_file_actions_addchdir_np(&actions.actions, options.working_dir->c_str()));
  }
  check(posix_spawn_file_actions_addclosefrom_np(&actions.actions, 3));

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_process_group) flags |= POSIX_SPAWN_SETPGROUP;
  sigset_t empty_mask;
  sigset_t all_signals;
  sigemptyset(&empty_mask);
  sigfillset(&all_signals);
  check(posix_spawnattr_setflags(&attributes.attr, flags));
  check(posix_spawnattr_setsigmask(&attributes.attr, &empty_mask));
  check(posix_spawnattr_setsigdefault(&attributes.attr, &all_signals));
  if (options.new_process_group) check(posix_spawnattr_setpgroup(&attributes.attr, 0));
  if (rc != 0) return start_error(ErrorCode::kInternal, errno_text(rc));

  std::vector<char*> argv;
  argv.reserve(options.args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& arg : options.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env->size() + 1);
  for (auto& entry : *env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  auto do_spawn = [&] {
    if (options.die_with_parent) {
      fork_exec.program = resolved->c_str();
      fork_exec.argv = argv.data();
      fork_exec.envp = envp.data();
      fork_exec.working_dir = options.working_dir ? options.working_dir->c_str() : nullptr;
      fork_exec.new_process_group = options.new_process_group;
      return fork_dying_with_parent(fork_exec, pid);
    }
    return posix_spawn(&pid, resolved->c_str(), &actions.actions, &attributes.attr, argv.data(),
                       envp.data());
  };
  if (options.idle_priority) {
    // Nice value and scheduling policy belong to a thread on Linux and pass to what it clones,
    // and posix_spawn clones the calling thread. Lowering a thread's priority cannot be undone
    // without privilege, so the spawn runs on a short-lived thread of its own that lowers
    // itself first: the child starts at idle priority before it executes a single instruction
    // of its program, with no window in which its first threads run at ours.
    std::thread spawner([&] {
      int prio_rc = ::setpriority(PRIO_PROCESS, 0, 19);
      struct sched_param param {};
      int sched_rc = ::sched_setscheduler(0, SCHED_IDLE, &param);
      if (prio_rc != 0 || sched_rc != 0) {
        log(spdlog::level::warn, "could not lower the priority for {}: {}", program,
            errno_text(errno));
      }
      rc = do_spawn();
    });
    spawner.join();
  } else {
    rc = do_spawn();
  }
  if (rc != 0) return start_error(spawn_error_code(rc), errno_text(rc));
  child_ends.clear();

  auto impl = std::make_unique<Child::Impl>();
  impl->pid = pid;
  impl->program = program;
  impl->own_group = options.new_process_group;
  impl->target->pid = pid;
  impl->target->own_group = options.new_process_group;
  impl->max_output = options.max_output_bytes;
  impl->stdin_fd = std::move(stdin_parent);
  for (std::size_t i = 0; i < output_parent.size(); ++i) {
    impl->outputs[i].fd = std::move(output_parent[i]);
    impl->outputs[i].piped = impl->outputs[i].fd.valid();
  }
  // From here on the Impl owns the child: an early return kills and reaps it.
  for (int fd : {impl->stdin_fd.get(), impl->outputs[0].fd.get(), impl->outputs[1].fd.get()}) {
    if (fd < 0) continue;
    if (auto r = set_nonblocking(fd); !r) return start_error(r.error().code, r.error().message);
  }
  // Without a pidfd (an old kernel or a sandbox refusing it) the loop asks waitid instead.
  // (glibc 2.36's <sys/pidfd.h> lacks the C linkage block, hence the raw syscall.)
  impl->pidfd = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  log(spdlog::level::debug, "started {} (pid {})", program, pid);
  return Child(std::move(impl));
}

Result<ProcessOutput> run_process(const ProcessOptions& options, milliseconds timeout,
                                  std::string stdin_data) {
  if (timeout <= milliseconds::zero()) {
    return fail(ErrorCode::kInvalidInput,
                fmt::format("refused to run {}: the time limit must be positive", options.program));
  }
  ProcessOptions effective = options;
  if (!stdin_data.empty()) effective.stdin_mode = StdinMode::kPipe;
  auto child = spawn_process(effective);
  if (!child) return fail(child.error());
  return finish_process(*child, effective, timeout, stdin_data);
}

Result<ProcessOutput> finish_process(Child& child, const ProcessOptions& options, milliseconds timeout,
                                     std::string_view stdin_data) {
  Deadline deadline = steady_clock::now() + timeout;

  auto give_up = [&](Error error) -> Result<ProcessOutput> {
    if (error.code == ErrorCode::kTimeout) {
      log(spdlog::level::warn, "{} (pid {}) ran past its {} ms limit; terminating it",
          options.program, child.pid(), timeout.count());
    }
    (void)child.terminate(options.kill_grace);
    if (error.code == ErrorCode::kTimeout) {
      return fail(ErrorCode::kTimeout,
                  fmt::format("{} timed out after {} ms", options.program, timeout.count()));
    }
    return fail(std::move(error));
  };

  if (!stdin_data.empty()) {
    // A child may stop reading early (head -c, a failed decoder): its exit status tells.
    auto written = child.write_stdin(stdin_data, deadline);
    if (!written && written.error().code != ErrorCode::kClosed) return give_up(written.error());
  }
  auto status = child.wait(deadline);
  if (!status) return give_up(status.error());

  ProcessOutput output;
  output.status = *status;
  if (options.stdout_mode == OutputMode::kPipe)
    output.out = child.take_output(ChildStream::kStdout);
  if (options.stderr_mode == OutputMode::kPipe)
    output.err = child.take_output(ChildStream::kStderr);
  output.out_truncated = child.truncated(ChildStream::kStdout);
  output.err_truncated = child.truncated(ChildStream::kStderr);
  return output;
}

Result<void> check_success(std::string_view program, const ProcessOutput& output) {
  if (output.status.success()) return {};
  constexpr std::size_t kMaxLines = 5;
  constexpr std::size_t kMaxBytes = 1000;
  std::string_view tail = output.err;
  while (!tail.empty() && std::isspace(static_cast<unsigned char>(tail.back())))
    tail.remove_suffix(1);
  std::size_t from = 0;
  std::size_t end = tail.size();
  for (std::size_t i = 0; i < kMaxLines && end > 0; ++i) {
    std::size_t newline = tail.rfind('\n', end - 1);
    if (newline == std::string_view::npos) {
      from = 0;
      break;
    }
    from = newline + 1;
    end = newline;
  }
  tail.remove_prefix(from);
  if (tail.size() > kMaxBytes) tail = tail.substr(tail.size() - kMaxBytes);
  std::string message = fmt::format("{} {}", program, output.status.describe());
  if (output.err_truncated) message += " (stderr truncated)";
  if (!tail.empty()) message += fmt::format(": {}", tail);
  return fail(ErrorCode::kIo, std::move(message));
}

}  // namespace glimmerbox::base
