// Monitors and screenshots on X11.
//
// Monitors are RandR 1.5 monitors (what desktops show as displays, including ones a user split
// off with `xrandr --setmonitor`), so two monitors on one output are still two. A monitor's id
// is its name atom: atoms live as long as the server, so the id stays the same across listings
// and a monitor that comes back under the same name keeps it.
//
// Screenshots copy the monitor's rectangle of the root window through MIT-SHM into a shared
// segment kept per size (one round trip, no copy through the socket); when the server cannot
// share memory with us (another host, another IPC namespace) a plain XGetImage does the same
// more slowly.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstring>
#include <map>
#include <memory>
#include <utility>

#include "glimmerbox/screen/screen_source.h"
#include "x11_connection.h"
#include "x11_pixels.h"

namespace glimmerbox::screen {
namespace {

// The display name (descriptor tag 0xFC) of an EDID block, or empty.
std::string edid_monitor_name(const unsigned char* edid, unsigned long length) {
  if (length < 128) return {};
  for (int offset = 54; offset + 18 <= 126; offset += 18) {
    const unsigned char* d = edid + offset;
    if (d[0] != 0 || d[1] != 0 || d[3] != 0xFC) continue;
    std::string name;
    for (int i = 5; i < 18 && d[i] != '\n'; ++i) name.push_back(static_cast<char>(d[i]));
    while (!name.empty() && name.back() == ' ') name.pop_back();
    return name;
  }
  return {};
}

std::string output_edid_name(Display* display, RROutput output) {
  const Atom edid_atom = XInternAtom(display, "EDID", True);
  if (edid_atom == 0) return {};
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, remaining = 0;
  unsigned char* data = nullptr;
  if (XRRGetOutputProperty(display, output, edid_atom, 0, 128, False, False, AnyPropertyType, &type, &format, &items,
                           &remaining, &data) != Success) {
    return {};
  }
  std::string name = (format == 8 && data != nullptr) ? edid_monitor_name(data, items) : std::string();
  if (data != nullptr) XFree(data);
  return name;
}

// A shared-memory XImage of one size, reused by every capture of that size.
struct ShmImage {
  XImage* image = nullptr;
  XShmSegmentInfo info{};
};

class X11ScreenSource final : public ScreenSource {
 public:
  explicit X11ScreenSource(std::shared_ptr<x11::Connection> connection) : connection_(std::move(connection)) {}

  ~X11ScreenSource() override {
    auto lock = connection_->lock();
    const bool same_server = lock && lock->generation() == shm_generation_;
    for (auto& [size, shm] : shm_images_) release(same_server ? lock->display() : nullptr, *shm);
  }

  base::Result<std::vector<PlatformMonitor>> enumerate() override {
    auto lock = connection_->lock();
    if (!lock) return base::fail(lock.error());
    Display* display = lock->display();
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
    if (monitors == nullptr && count < 0) return base::fail(base::ErrorCode::kUnavailable, "RandR monitor query failed");
    std::vector<PlatformMonitor> out;
    for (int i = 0; i < count; ++i) {
      const XRRMonitorInfo& m = monitors[i];
      PlatformMonitor monitor;
      monitor.id = static_cast<std::uint32_t>(m.name);
      std::string name = m.noutput > 0 ? output_edid_name(display, m.outputs[0]) : std::string();
      if (name.empty()) name = x11::atom_name(display, m.name);
      monitor.data.name = name.empty() ? "Unknown Monitor " + std::to_string(monitor.id) : name;
      monitor.data.width = m.width > 0 ? static_cast<std::uint32_t>(m.width) : 0;
      monitor.data.height = m.height > 0 ? static_cast<std::uint32_t>(m.height) : 0;
      monitor.data.x = m.x;
      monitor.data.y = m.y;
      monitor.data.is_primary = m.primary != 0;
      out.push_back(std::move(monitor));
    }
    if (monitors != nullptr) XRRFreeMonitors(monitors);
    if (auto error = lock->take_error()) return base::fail(base::ErrorCode::kUnavailable, "RandR: " + *error);
    return out;
  }

  base::Result<RgbaImage> capture(const PlatformMonitor& monitor) override {
    return grab(monitor, [](XImage& image) { return x11::to_rgba(image); });
  }

  base::Result<void> capture_into(const PlatformMonitor& monitor, RgbaImage& out) override {
    auto done = grab(monitor, [&out](XImage& image) {
      x11::to_rgba(image, out);
      return true;
    });
    if (!done) return base::fail(done.error());
    return {};
  }

  base::Result<RgbaImage> capture_sampled(const PlatformMonitor& monitor, std::uint32_t width,
                                          std::uint32_t height) override {
    return grab(monitor, [width, height](XImage& image) { return x11::to_rgba_sampled(image, width, height); });
  }

 private:
  // Copies the monitor's rectangle of the root window and hands it to `convert` while the
  // connection is held (the shared segment is reused by the next capture).
  template <class Convert>
  auto grab(const PlatformMonitor& monitor, Convert convert) -> base::Result<decltype(convert(std::declval<XImage&>()))> {
    auto lock = connection_->lock();
    if (!lock) return base::fail(lock.error());
    Display* display = lock->display();
    if (lock->generation() != shm_generation_) {
      // A new server: the segments were attached to the one that went away, so only our side
      // is left to free, and the new one may well take shared memory again.
      for (auto& [size, old] : shm_images_) release(nullptr, *old);
      shm_images_.clear();
      shm_generation_ = lock->generation();
      use_shm_ = true;
    }
    const auto width = monitor.data.width;
    const auto height = monitor.data.height;
    if (use_shm_) {
      if (ShmImage* shm = shm_image(*lock, width, height)) {
        const Bool ok = XShmGetImage(display, DefaultRootWindow(display), shm->image, monitor.data.x, monitor.data.y,
                                     AllPlanes);
        auto error = lock->take_error();
        if (ok && !error) return convert(*shm->image);
        return base::fail(base::ErrorCode::kIo, "XShmGetImage failed" + (error ? ": " + *error : std::string()));
      }
    }
    XImage* image = XGetImage(display, DefaultRootWindow(display), monitor.data.x, monitor.data.y, width, height,
                              AllPlanes, ZPixmap);
    auto error = lock->take_error();
    if (image == nullptr) {
      return base::fail(base::ErrorCode::kIo, "XGetImage failed" + (error ? ": " + *error : std::string()));
    }
    auto out = convert(*image);
    XDestroyImage(image);
    return out;
  }

  // The segment for this size, made on first use; nullptr (and no further tries) when the
  // server cannot attach our memory.
  ShmImage* shm_image(x11::Connection::Lock& lock, std::uint32_t width, std::uint32_t height) {
    Display* display = lock.display();
    const auto key = std::make_pair(width, height);
    if (auto it = shm_images_.find(key); it != shm_images_.end()) return it->second.get();
    if (!XShmQueryExtension(display)) {
      use_shm_ = false;
      return nullptr;
    }
    // Sizes change rarely (a resolution switch); keep only the latest few segments.
    if (shm_images_.size() >= 4) {
      for (auto& [size, old] : shm_images_) release(display, *old);
      shm_images_.clear();
    }
    const int screen = DefaultScreen(display);
    // On the heap before XShmCreateImage: the image keeps a pointer to `info`.
    auto owned = std::make_unique<ShmImage>();
    ShmImage& shm = *owned;
    shm.image = XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen), ZPixmap,
                                nullptr, &shm.info, width, height);
    if (shm.image == nullptr) {
      use_shm_ = false;
      return nullptr;
    }
    const std::size_t bytes = static_cast<std::size_t>(shm.image->bytes_per_line) * height;
    shm.info.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (shm.info.shmid < 0) {
      XDestroyImage(shm.image);
      use_shm_ = false;
      return nullptr;
    }
    shm.info.shmaddr = shm.image->data = static_cast<char*>(shmat(shm.info.shmid, nullptr, 0));
    shm.info.readOnly = False;
    const bool attached = shm.info.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(display, &shm.info);
    const bool server_ok = attached && !lock.take_error();
    // Marked for removal at once: the segment goes away with the last detach, even if we crash.
    shmctl(shm.info.shmid, IPC_RMID, nullptr);
    if (!server_ok) {
      if (shm.info.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm.info.shmaddr);
      shm.image->data = nullptr;
      XDestroyImage(shm.image);
      use_shm_ = false;
      return nullptr;
    }
    return shm_images_.emplace(key, std::move(owned)).first->second.get();
  }

  static void release(Display* display, ShmImage& shm) {
    if (display != nullptr) XShmDetach(display, &shm.info);
    shmdt(shm.info.shmaddr);
    shm.image->data = nullptr;
    XDestroyImage(shm.image);
  }

  std::shared_ptr<x11::Connection> connection_;
  // Both guarded by the connection's lock.
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::unique_ptr<ShmImage>> shm_images_;
  bool use_shm_ = true;
  unsigned shm_generation_ = 0;  // the connection the segments are attached on
};

}  // namespace

base::Result<std::shared_ptr<ScreenSource>> make_x11_screen_source(const std::string& display_name) {
  auto connection = x11::Connection::open(display_name);
  if (!connection) return base::fail(connection.error());
  {
    auto lock = (*connection)->lock();
    if (!lock) return base::fail(lock.error());
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XRRQueryExtension(lock->display(), &event_base, &error_base) ||
        !XRRQueryVersion(lock->display(), &major, &minor) || major < 1 || (major == 1 && minor < 5)) {
      return base::fail(base::ErrorCode::kUnavailable, "the X server lacks RandR 1.5 (monitor listing)");
    }
  }
  return std::shared_ptr<ScreenSource>(std::make_shared<X11ScreenSource>(std::move(*connection)));
}

}  // namespace glimmerbox::screen
