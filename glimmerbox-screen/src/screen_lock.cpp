#include "glimmerbox/screen/screen_lock.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "glimmerbox/base/log.h"
#include "glimmerbox/base/panic.h"
#include "glimmerbox/base/thread.h"
#include "glimmerbox/screen/capture_signals.h"

namespace glimmerbox::screen {
namespace {
constexpr std::string_view kScreenLockLog = "glimmerbox_screen::screen_lock";
}  // namespace

void ScreenLockMonitor::poll_once() {
  auto locked = source_->is_locked();
  auto log = base::logger(kScreenLockLog);
  if (!locked) {
    if (!failing_) log->warn("screen lock state unavailable: {}", locked.error().message);
    failing_ = true;
    return;
  }
  failing_ = false;
  if (*locked) {
    if (!screen_locked().exchange(true)) log->info("Screen locked ({} reports the session locked)", source_->name());
  } else {
    if (screen_locked().exchange(false)) log->info("Screen unlocked ({} reports the session unlocked)", source_->name());
  }
}

struct ScreenLockMonitorThread::Impl {
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  std::thread thread;
};

ScreenLockMonitorThread::ScreenLockMonitorThread(std::shared_ptr<LockStateSource> source,
                                                 std::chrono::milliseconds interval)
    : impl_(std::make_unique<Impl>()) {
  base::logger(kScreenLockLog)->info("Starting screen-lock monitor ({} polling)", source->name());
  impl_->thread = base::spawn_thread("screen-lock", [impl = impl_.get(), source, interval] {
    ScreenLockMonitor monitor(source);
    std::unique_lock lock(impl->mutex);
    while (!impl->stop) {
      lock.unlock();
      base::catch_and_log("screen lock monitor", [&] { monitor.poll_once(); });
      lock.lock();
      impl->wake.wait_for(lock, interval, [impl] { return impl->stop; });
    }
  });
}

ScreenLockMonitorThread::~ScreenLockMonitorThread() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stop = true;
  }
  impl_->wake.notify_all();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace glimmerbox::screen
