// Preloaded into the portal's wlroots backend by the Wayland tests, on machines without a GPU.
//
// A compositor without a render node (a headless one on the software renderer) offers its
// screen-copy frames in shared memory only, and never sends the protocol's linux_dmabuf event.
// The backend (xdg-desktop-portal-wlr 0.7) refuses such a compositor outright: it wants a
// dma-buf format before it starts a cast, even though it then negotiates shared memory with a
// reader that takes only that, as ours does. This stand-in hands the backend the shared-memory
// format as a dma-buf format for every frame whose compositor sent none, so that it starts the
// cast; what the stream carries stays shared memory.
//
// It wraps the listener the backend installs on each screen-copy frame object; the wrapped
// calls go to the backend's own handlers.

#include <dlfcn.h>

#include <cstdint>
#include <cstring>

extern "C" {

struct wl_proxy;
const char* wl_proxy_get_class(struct wl_proxy* proxy);

}  // extern "C"

namespace {

struct Frame;
// zwlr_screencopy_frame_v1_listener, version 3.
struct FrameListener {
  void (*buffer)(void*, Frame*, std::uint32_t format, std::uint32_t width, std::uint32_t height,
                 std::uint32_t stride);
  void (*flags)(void*, Frame*, std::uint32_t);
  void (*ready)(void*, Frame*, std::uint32_t, std::uint32_t, std::uint32_t);
  void (*failed)(void*, Frame*);
  void (*damage)(void*, Frame*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t);
  void (*linux_dmabuf)(void*, Frame*, std::uint32_t format, std::uint32_t width, std::uint32_t height);
  void (*buffer_done)(void*, Frame*);
};

// The backend installs one listener for every frame and reads frames one at a time.
const FrameListener* backend = nullptr;
std::uint32_t shm_fourcc = 0, shm_width = 0, shm_height = 0;
bool dmabuf_seen = false;

constexpr std::uint32_t fourcc(char a, char b, char c, char d) {
  return static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b) << 8 | static_cast<std::uint32_t>(c) << 16 |
         static_cast<std::uint32_t>(d) << 24;
}

void buffer(void* data, Frame* frame, std::uint32_t format, std::uint32_t width, std::uint32_t height,
            std::uint32_t stride) {
  // wl_shm names its two first formats 0 and 1; the others are already DRM fourcc codes.
  shm_fourcc = format == 0 ? fourcc('A', 'R', '2', '4') : format == 1 ? fourcc('X', 'R', '2', '4') : format;
  shm_width = width;
  shm_height = height;
  dmabuf_seen = false;
  backend->buffer(data, frame, format, width, height, stride);
}
void flags(void* data, Frame* frame, std::uint32_t f) { backend->flags(data, frame, f); }
void ready(void* data, Frame* frame, std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  backend->ready(data, frame, a, b, c);
}
void failed(void* data, Frame* frame) { backend->failed(data, frame); }
void damage(void* data, Frame* frame, std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
  backend->damage(data, frame, x, y, w, h);
}
void linux_dmabuf(void* data, Frame* frame, std::uint32_t format, std::uint32_t width, std::uint32_t height) {
  dmabuf_seen = true;
  backend->linux_dmabuf(data, frame, format, width, height);
}
void buffer_done(void* data, Frame* frame) {
  if (!dmabuf_seen) backend->linux_dmabuf(data, frame, shm_fourcc, shm_width, shm_height);
  backend->buffer_done(data, frame);
}

const FrameListener wrapped = {buffer, flags, ready, failed, damage, linux_dmabuf, buffer_done};

}  // namespace

extern "C" int wl_proxy_add_listener(struct wl_proxy* proxy, void (**implementation)(void), void* data) {
  using AddListener = int (*)(struct wl_proxy*, void (**)(void), void*);
  static const auto real = reinterpret_cast<AddListener>(dlsym(RTLD_NEXT, "wl_proxy_add_listener"));
  const char* name = wl_proxy_get_class(proxy);
  if (name != nullptr && std::strcmp(name, "zwlr_screencopy_frame_v1") == 0) {
    backend = reinterpret_cast<const FrameListener*>(implementation);
    return real(proxy, const_cast<void (**)(void)>(reinterpret_cast<void (*const*)(void)>(&wrapped)), data);
  }
  return real(proxy, implementation, data);
}
