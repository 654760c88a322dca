// The focused window on X11.
//
// Window managers publish the active client window as _NET_ACTIVE_WINDOW on the root window;
// without one (a bare server, a private display) the input focus says the same, or with the
// focus following the pointer the window under it, else the topmost window. Either may name a
// frame or a child rather than the client window that carries the properties, so the search
// goes down a few levels, then up to the root, for the window with WM_CLASS.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cstring>
#include <deque>

#include "glimmerbox/base/utf8.h"
#include "glimmerbox/screen/window_source.h"
#include "x11_connection.h"

namespace glimmerbox::screen {
namespace {

// One property as bytes, or nothing. `format` is 8 or 32 (32-bit items come back as longs).
struct Property {
  Atom type = 0;
  int format = 0;
  unsigned long items = 0;
  std::vector<unsigned char> data;
};

std::optional<Property> get_property(Display* display, Window window, Atom name, Atom type) {
  Atom actual_type = 0;
  int format = 0;
  unsigned long items = 0, remaining = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, name, 0, 4096, False, type, &actual_type, &format, &items, &remaining,
                         &data) != Success) {
    return std::nullopt;
  }
  if (data == nullptr || actual_type == None) {
    if (data != nullptr) XFree(data);
    return std::nullopt;
  }
  Property p{actual_type, format, items, {}};
  const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
  p.data.assign(data, data + items * unit);
  XFree(data);
  return p;
}

std::optional<unsigned long> get_cardinal(Display* display, Window window, Atom name, Atom type) {
  auto p = get_property(display, window, name, type);
  if (!p || p->format != 32 || p->items < 1) return std::nullopt;
  long value = 0;
  std::memcpy(&value, p->data.data(), sizeof value);
  return static_cast<unsigned long>(value);
}

bool has_class(Display* display, Window window) {
  XClassHint hint{};
  if (XGetClassHint(display, window, &hint) == 0) return false;
  if (hint.res_name != nullptr) XFree(hint.res_name);
  if (hint.res_class != nullptr) XFree(hint.res_class);
  return true;
}

std::vector<Window> children(Display* display, Window window, Window* parent_out = nullptr) {
  Window root = 0, parent = 0;
  Window* kids = nullptr;
  unsigned int count = 0;
  std::vector<Window> out;
  if (XQueryTree(display, window, &root, &parent, &kids, &count) != 0) {
    out.assign(kids, kids + count);
    if (kids != nullptr) XFree(kids);
    if (parent_out != nullptr) *parent_out = parent == root ? 0 : parent;
  }
  return out;
}

Window client_window(Display* display, Window window) {
  if (has_class(display, window)) return window;
  std::deque<std::pair<Window, int>> queue{{window, 0}};
  while (!queue.empty()) {
    auto [w, depth] = queue.front();
    queue.pop_front();
    if (w != window && has_class(display, w)) return w;
    if (depth < 3) {
      for (Window child : children(display, w)) queue.emplace_back(child, depth + 1);
    }
  }
  for (Window w = window; w != 0;) {
    Window parent = 0;
    children(display, w, &parent);
    if (parent != 0 && has_class(display, parent)) return parent;
    w = parent;
  }
  return window;
}

// ISO 8859-1, which is what a WM_NAME of type STRING holds, to UTF-8.
std::string latin1_to_utf8(const std::vector<unsigned char>& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// _NET_WM_NAME (UTF-8) when the window has one, else WM_NAME in whichever encoding its type
// names: STRING (Latin-1), UTF8_STRING, COMPOUND_TEXT (converted by Xlib), else its bytes as
// far as they are UTF-8. Whatever is read, the result is valid UTF-8.
std::string window_title(Display* display, Window window) {
  const Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  if (auto p = get_property(display, window, net_wm_name, utf8); p && p->format == 8 && !p->data.empty()) {
    return base::utf8_lossy(std::string_view(reinterpret_cast<const char*>(p->data.data()), p->data.size()));
  }
  auto name = get_property(display, window, XA_WM_NAME, AnyPropertyType);
  if (!name || name->format != 8 || name->data.empty()) return {};
  const std::string_view bytes(reinterpret_cast<const char*>(name->data.data()), name->data.size());
  if (name->type == XA_STRING) return latin1_to_utf8(name->data);
  if (name->type == utf8) return base::utf8_lossy(bytes);
  if (name->type == XInternAtom(display, "COMPOUND_TEXT", False)) {
    XTextProperty text{name->data.data(), name->type, name->format, name->items};
    char** list = nullptr;
    int count = 0;
    std::string title;
    if (Xutf8TextPropertyToTextList(display, &text, &list, &count) >= Success && list != nullptr) {
      for (int i = 0; i < count; ++i) {
        if (list[i] != nullptr) title += list[i];
      }
      XFreeStringList(list);
      return base::utf8_lossy(title);
    }
  }
  return base::utf8_lossy(bytes);
}

bool viewable(Display* display, Window window) {
  XWindowAttributes attributes{};
  return XGetWindowAttributes(display, window, &attributes) != 0 && attributes.map_state == IsViewable;
}

// Without a window manager keyboard input goes where the focus was set, or with the focus on
// PointerRoot (the server's default) to the window under the pointer. A desktop nobody set a
// focus on, with the pointer over the background, still shows its topmost window: that one
// stands for the window in front.
Window focus_without_window_manager(Display* display, Window root) {
  int revert = 0;
  Window focus = 0;
  XGetInputFocus(display, &focus, &revert);
  if (focus != 0 && focus != PointerRoot && focus != root) return focus;
  Window root_return = 0, child = 0;
  int root_x = 0, root_y = 0, x = 0, y = 0;
  unsigned int mask = 0;
  if (XQueryPointer(display, root, &root_return, &child, &root_x, &root_y, &x, &y, &mask) && child != 0) {
    return child;
  }
  // Children of the root come bottom first: the last viewable one is on top.
  const std::vector<Window> tops = children(display, root);
  for (auto it = tops.rbegin(); it != tops.rend(); ++it) {
    if (viewable(display, *it) && has_class(display, client_window(display, *it))) return *it;
  }
  return 0;
}

class X11WindowSource final : public WindowSource {
 public:
  explicit X11WindowSource(std::shared_ptr<x11::Connection> connection) : connection_(std::move(connection)) {}

  base::Result<std::optional<FocusedWindow>> focused_window() override {
    auto lock = connection_->lock();
    if (!lock) return base::fail(lock.error());
    Display* display = lock->display();
    const Window root = DefaultRootWindow(display);
    Window active = 0;
    // A window manager's word holds even when it says that nothing is active.
    const Atom net_active = XInternAtom(display, "_NET_ACTIVE_WINDOW", False);
    if (auto value = get_cardinal(display, root, net_active, XA_WINDOW)) {
      active = static_cast<Window>(*value);
    } else {
      active = focus_without_window_manager(display, root);
    }
    if (active == 0 || active == None) {
      (void)lock->take_error();
      return std::optional<FocusedWindow>();
    }
    const Window client = client_window(display, active);
    FocusedWindow out;
    out.window = client;
    out.title = window_title(display, client);
    const Atom net_pid = XInternAtom(display, "_NET_WM_PID", False);
    if (auto pid = get_cardinal(display, client, net_pid, XA_CARDINAL); pid && *pid > 0 && *pid < 0x7fffffff) {
      out.pid = static_cast<std::int32_t>(*pid);
    }
    XClassHint hint{};
    if (XGetClassHint(display, client, &hint) != 0) {
      if (hint.res_name != nullptr) out.wm_instance = hint.res_name;
      if (hint.res_class != nullptr) out.wm_class = hint.res_class;
      if (hint.res_name != nullptr) XFree(hint.res_name);
      if (hint.res_class != nullptr) XFree(hint.res_class);
    }
    // The window can vanish between the calls above (BadWindow): then there is none in front.
    if (lock->take_error()) return std::optional<FocusedWindow>();
    return std::optional<FocusedWindow>(std::move(out));
  }

  std::optional<WindowRect> monitor_rect_for_window(std::uint64_t window) override {
    auto lock = connection_->lock();
    if (!lock) return std::nullopt;
    Display* display = lock->display();
    XWindowAttributes attributes{};
    Window child = 0;
    int x = 0, y = 0;
    const Window root = DefaultRootWindow(display);
    if (XGetWindowAttributes(display, static_cast<Window>(window), &attributes) == 0 ||
        !XTranslateCoordinates(display, static_cast<Window>(window), root, 0, 0, &x, &y, &child)) {
      (void)lock->take_error();
      return std::nullopt;
    }
    std::vector<WindowRect> monitors;
    int count = 0;
    if (XRRMonitorInfo* info = XRRGetMonitors(display, root, True, &count)) {
      for (int i = 0; i < count; ++i) monitors.push_back({info[i].x, info[i].y, info[i].width, info[i].height});
      XRRFreeMonitors(info);
    }
    if (lock->take_error()) return std::nullopt;
    return monitor_rect_for(WindowRect{x, y, attributes.width, attributes.height}, monitors);
  }

 private:
  std::shared_ptr<x11::Connection> connection_;
};

}  // namespace

std::optional<WindowRect> monitor_rect_for(const WindowRect& window, const std::vector<WindowRect>& monitors) {
  const WindowRect* best = nullptr;
  long long best_overlap = 0;
  long long best_distance = 0;
  const long long wx = window.left + window.width / 2, wy = window.top + window.height / 2;
  for (const auto& m : monitors) {
    if (m.width <= 0 || m.height <= 0) continue;
    const long long ox = std::max(0LL, std::min<long long>(window.left + window.width, m.left + m.width) -
                                           std::max<long long>(window.left, m.left));
    const long long oy = std::max(0LL, std::min<long long>(window.top + window.height, m.top + m.height) -
                                           std::max<long long>(window.top, m.top));
    const long long overlap = ox * oy;
    const long long dx = wx - (m.left + m.width / 2), dy = wy - (m.top + m.height / 2);
    const long long distance = dx * dx + dy * dy;
    if (best == nullptr || overlap > best_overlap || (overlap == best_overlap && overlap == 0 && distance < best_distance)) {
      best = &m;
      best_overlap = overlap;
      best_distance = distance;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

base::Result<std::shared_ptr<WindowSource>> make_x11_window_source(const std::string& display) {
  auto connection = x11::Connection::open(display);
  if (!connection) return base::fail(connection.error());
  return std::shared_ptr<WindowSource>(std::make_shared<X11WindowSource>(std::move(*connection)));
}

}  // namespace glimmerbox::screen
