#include "glimmerbox/base/thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "glimmerbox/base/panic.h"

namespace glimmerbox::base {
namespace {

thread_local std::string t_name;
thread_local bool t_named = false;

}  // namespace

void set_current_thread_name(std::string_view name) {
  t_name.assign(name);
  t_named = true;
  std::string kernel_name(name.substr(0, 15));
  pthread_setname_np(pthread_self(), kernel_name.c_str());
}

const std::string& current_thread_name() {
  if (!t_named) {
    t_name = (syscall(SYS_gettid) == getpid()) ? "main" : "<unnamed>";
    t_named = true;
  }
  return t_name;
}

std::thread spawn_thread(std::string name, std::move_only_function<void()> body) {
  return std::thread([name = std::move(name), body = std::move(body)]() mutable {
    set_current_thread_name(name);
    catch_and_log("thread " + name, body);
  });
}

}  // namespace glimmerbox::base
