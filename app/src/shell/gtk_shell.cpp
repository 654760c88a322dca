// GTK3 + WebKitGTK 4.1 shell. The only unit that includes GTK and WebKit headers.
//
// Every GTK call happens on the main thread. A public operation called elsewhere is posted to
// the main loop and waited for (on_main). Window records live in windows_, touched only on the
// main thread; a record is removed by the window's "destroy" signal, whoever destroyed it.
//
// Pages: one WebKitWebContext for all windows, with the `app` scheme served from the asset
// source, registered secure (so pages are a secure context) and CORS-enabled (so they may call
// the engine on localhost). Each window has its own user-content manager, and only a window
// opened on an `app://` page gets the bridge script and the "glimmerbox" message handler.

#include "glimmerbox/app/gtk_shell.h"

#include <dlfcn.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <keybinder.h>
#include <webkit2/webkit2.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "glimmerbox/app/media_scope.h"
#include "glimmerbox/app/portal_shortcuts.h"
#include "glimmerbox/app/xdg_entries.h"
#include "glimmerbox/base/file_replace.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/scoped_env.h"
#include "glimmerbox/screen/display_state.h"

namespace glimmerbox::app {
namespace {

constexpr std::string_view kLogTarget = "glimmerbox_app::gtk_shell";
constexpr const char* kHandlerName = "glimmerbox";

class GtkShell;

// Takes the CLIPBOARD selection with `targets` (added to a target list by `add_targets`), the
// data written by `give` when another program asks. Fails when the display does not give us the
// selection: only then has nothing been copied, and gtk_clipboard_set_text would not say so.
// Main thread only.
base::Result<void> own_clipboard(GtkClipboard* clipboard, void (*add_targets)(GtkTargetList*, guint),
                                 std::function<void(GtkSelectionData*)> give) {
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  add_targets(list, 0);
  gint count = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
  auto* held = new std::function<void(GtkSelectionData*)>(std::move(give));
  const gboolean owned = gtk_clipboard_set_with_data(
      clipboard, targets, static_cast<guint>(count),
      +[](GtkClipboard*, GtkSelectionData* data, guint, gpointer user) {
        (*static_cast<std::function<void(GtkSelectionData*)>*>(user))(data);
      },
      +[](GtkClipboard*, gpointer user) { delete static_cast<std::function<void(GtkSelectionData*)>*>(user); }, held);
  gtk_target_table_free(targets, count);
  gtk_target_list_unref(list);
  if (owned == FALSE) {
    delete held;  // its clear function is never called for a refused selection
    return base::fail(base::ErrorCode::kUnavailable, "the display did not give this application the clipboard");
  }
  gtk_clipboard_store(clipboard);
  return {};
}

struct WindowRecord {
  GtkShell* shell = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool bridge = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool transparent = false;
  bool click_through = false;
  bool minimized = false;
  bool fullscreen = false;
  bool all_workspaces = false;
  bool resizable = true;
  bool minimizable = true;
  bool maximizable = true;
  std::size_t page_scripts = 0;
  std::array<int, 4> limits{};  // min width, min height, max width, max height
  // The last mouse button press on the page, for a drag the page asks for after it: the
  // window manager moves the window from where and when the button went down.
  bool button_held = false;
  guint press_button = 0;
  int press_x_root = 0;  // screen pixels
  int press_y_root = 0;
  guint32 press_time = 0;
};

base::Error no_window(std::string_view label) {
  return base::Error(base::ErrorCode::kNotFound, "window not found: " + std::string(label));
}

template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<base::Result<T>> : std::true_type {};

// ThreadSanitizer cannot see GLib's own locks (GLib is not built with it): the hand-over of a
// job from its posting thread to the main loop is told to it here, so that it does not report
// the job's own memory as raced.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
void handed_over(void* job) { __tsan_release(job); }
void taken_over(void* job) { __tsan_acquire(job); }
#else
void handed_over(void*) {}
void taken_over(void*) {}
#endif

gboolean run_job(gpointer data) {
  taken_over(data);
  auto* job = static_cast<std::function<void()>*>(data);
  (*job)();
  return G_SOURCE_REMOVE;
}

void free_job(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// WebKit's memory monitor for the web process. By default its limit is the machine's memory (up
// to 3 GB), so the page that stays open all day is never asked to give memory back. With a
// limit near what our pages need, every poll above the upper threshold makes it collect
// garbage, drop caches the page can rebuild and return its allocators' free pages (measured
// with frames streaming into the timeline: about 30 MB less after ten minutes, at no CPU cost
// that could be told from noise; below the upper threshold WebKit's lighter release freed
// nothing measurable). The process is never ended for its size.
constexpr unsigned kWebProcessMemoryLimitMb = 200;
constexpr double kWebProcessConservativeShare = 0.3;
constexpr double kWebProcessStrictShare = 0.4;
constexpr double kWebProcessMemoryPollSeconds = 20;

WebKitWebContext* new_web_context(WebKitWebsiteDataManager* manager) {
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(memory, kWebProcessMemoryLimitMb);
  // Each threshold is checked against the other's current value: the lower one first, since
  // both lie under WebKit's default upper one.
  webkit_memory_pressure_settings_set_conservative_threshold(memory, kWebProcessConservativeShare);
  webkit_memory_pressure_settings_set_strict_threshold(memory, kWebProcessStrictShare);
  webkit_memory_pressure_settings_set_kill_threshold(memory, 0);  // never
  webkit_memory_pressure_settings_set_poll_interval(memory, kWebProcessMemoryPollSeconds);
  auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager,
                                                  "memory-pressure-settings", memory, nullptr));
  webkit_memory_pressure_settings_free(memory);
  return context;
}

class GtkShell final : public Shell {
 public:
  explicit GtkShell(GtkShellOptions options) : options_(std::move(options)), main_thread_(std::this_thread::get_id()) {
    WebKitWebsiteDataManager* manager = nullptr;
    if (options_.ephemeral) {
      manager = webkit_website_data_manager_new_ephemeral();
    } else {
      // Folders of our own, private, instead of WebKit's defaults (made with the umask's mode).
      const WebViewFolders folders = webview_storage_folders();
      manager = webkit_website_data_manager_new("base-data-directory", folders.data.c_str(), "base-cache-directory",
                                                folders.cache.c_str(), nullptr);
    }
    context_ = new_web_context(manager);
    g_object_unref(manager);
    // Our pages are local and served from memory, so WebKit's page cache would only hold copies
    // of what app:// answers at once. Its memory cache stays: without it every module a page
    // preloads is fetched and parsed again when imported, and a picture loaded ahead of its
    // element is fetched and decoded again.
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
    webkit_web_context_register_uri_scheme(context_, std::string(kAppScheme).c_str(), &GtkShell::serve_app, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppScheme).c_str());
    webkit_web_context_register_uri_scheme(context_, std::string(kMediaScheme).c_str(), &GtkShell::serve_media, this,
                                           nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kMediaScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kMediaScheme).c_str());
  }

  ~GtkShell() override {
    if (rebind_source_ != 0) g_source_remove(rebind_source_);
    on_main([this] {
      std::vector<GtkWidget*> widgets;
      for (auto& [label, record] : windows_) widgets.push_back(record->window);
      for (GtkWidget* widget : widgets) gtk_widget_destroy(widget);
      return 0;
    });
    g_object_unref(context_);
  }

  void dispatch(std::function<void()> job) override { (void)post(std::move(job)); }

  void dispatch_after(std::chrono::milliseconds delay, std::function<void()> job) override {
    (void)post(std::move(job), delay);
  }

  bool is_main_thread() const override { return std::this_thread::get_id() == main_thread_; }

  void run() override { gtk_main(); }
  void quit() override {
    dispatch([] {
      if (gtk_main_level() > 0) gtk_main_quit();
    });
  }

  void close() override {
    {
      std::lock_guard lock(post_mutex_);
      closed_ = true;
    }
    // What was posted before is still awaited by its callers; nothing can be posted now.
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  }

  base::Result<void> create_window(const WindowOptions& options) override {
    return on_main([&]() -> base::Result<void> { return create_on_main(options); });
  }

  std::optional<WindowState> window(std::string_view label) const override {
    return on_main([&]() -> std::optional<WindowState> {
      const WindowRecord* record = find(label);
      if (record == nullptr) return std::nullopt;
      return state_of(*record);
    });
  }

  std::vector<std::string> window_labels() const override {
    return on_main([&] {
      std::vector<std::string> labels;
      for (const auto& [label, record] : windows_) labels.push_back(label);
      return labels;
    });
  }

  base::Result<void> show(std::string_view label) override {
    return with_window(label, [](WindowRecord& r) {
      gtk_widget_show_all(r.window);
      gtk_window_deiconify(GTK_WINDOW(r.window));
    });
  }
  base::Result<void> hide(std::string_view label) override {
    return with_window(label, [](WindowRecord& r) { gtk_widget_hide(r.window); });
  }
  base::Result<void> minimize(std::string_view label) override {
    return with_window(label, [](WindowRecord& r) { gtk_window_iconify(GTK_WINDOW(r.window)); });
  }
  base::Result<void> start_drag(std::string_view label) override {
    return on_main([&]() -> base::Result<void> {
      WindowRecord* r = find(label);
      if (r == nullptr) return std::unexpected(no_window(label));
      if (!r->button_held) {
        return base::fail(base::ErrorCode::kUnavailable, "no mouse button is held on window " + r->label);
      }
      gtk_window_begin_move_drag(GTK_WINDOW(r->window), static_cast<gint>(r->press_button), r->press_x_root,
                                 r->press_y_root, r->press_time);
      return {};
    });
  }
  base::Result<void> focus(std::string_view label) override {
    return with_window(label, [](WindowRecord& r) {
      gtk_window_present(GTK_WINDOW(r.window));
      gtk_widget_grab_focus(GTK_WIDGET(r.view));
    });
  }
  base::Result<void> request_close(std::string_view label) override {
    return with_window(label, [this](WindowRecord& r) {
      if (!close_vetoed(r.label)) gtk_widget_destroy(r.window);
    });
  }
  base::Result<void> destroy(std::string_view label) override {
    return with_window(label, [](WindowRecord& r) { gtk_widget_destroy(r.window); });
  }
  base::Result<void> set_size(std::string_view label, int width, int height) override {
    return with_window(label, [&](WindowRecord& r) { gtk_window_resize(GTK_WINDOW(r.window), width, height); });
  }
  base::Result<void> set_position(std::string_view label, int x, int y) override {
    return with_window(label, [&](WindowRecord& r) { gtk_window_move(GTK_WINDOW(r.window), x, y); });
  }
  base::Result<void> set_always_on_top(std::string_view label, bool on) override {
    return with_window(label, [&](WindowRecord& r) {
      gtk_window_set_keep_above(GTK_WINDOW(r.window), on);
      r.always_on_top = on;
    });
  }
  base::Result<void> set_skip_taskbar(std::string_view label, bool on) override {
    return with_window(label, [&](WindowRecord& r) {
      gtk_window_set_skip_taskbar_hint(GTK_WINDOW(r.window), on);
      gtk_window_set_skip_pager_hint(GTK_WINDOW(r.window), on);
      r.skip_taskbar = on;
    });
  }
  base::Result<void> set_decorations(std::string_view label, bool on) override {
    return with_window(label, [&](WindowRecord& r) { gtk_window_set_decorated(GTK_WINDOW(r.window), on); });
  }
  base::Result<void> set_click_through(std::string_view label, bool on) override {
    return with_window(label, [&](WindowRecord& r) {
      apply_click_through(r, on);
      r.click_through = on;
    });
  }

  void confirm(ConfirmRequest request, std::function<void(bool)> answer) override {
    dispatch([request = std::move(request), answer = std::move(answer)]() mutable {
      GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_QUESTION,
                                                 GTK_BUTTONS_NONE, "%s", request.message.c_str());
      gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
      gtk_dialog_add_buttons(GTK_DIALOG(dialog), request.refuse_label.c_str(), GTK_RESPONSE_REJECT,
                             request.accept_label.c_str(), GTK_RESPONSE_ACCEPT, nullptr);
      // Refusing is the default: Enter on a dialog that popped up uninvited must not accept.
      gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_REJECT);
      gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
      auto* held = new std::function<void(bool)>(std::move(answer));
      g_signal_connect_data(
          dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
            auto* callback = static_cast<std::function<void(bool)>*>(data);
            (*callback)(response == GTK_RESPONSE_ACCEPT);
            gtk_widget_destroy(GTK_WIDGET(d));
          }),
          held, +[](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
          static_cast<GConnectFlags>(0));
      gtk_widget_show_all(dialog);
      gtk_window_present(GTK_WINDOW(dialog));
    });
  }

  base::Result<void> set_clipboard_text(const std::string& text) override {
    return on_main([&]() -> base::Result<void> {
      GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      if (clipboard == nullptr) return base::fail(base::ErrorCode::kUnavailable, "no clipboard on this display");
      return own_clipboard(clipboard, gtk_target_list_add_text_targets, [copied = text](GtkSelectionData* data) {
        gtk_selection_data_set_text(data, copied.c_str(), static_cast<gint>(copied.size()));
      });
    });
  }

  base::Result<void> set_clipboard_image(const RgbaImage& image) override {
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4) {
      return base::fail(base::ErrorCode::kInvalidInput, "image pixels do not match its size");
    }
    return on_main([&]() -> base::Result<void> {
      GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      if (clipboard == nullptr) return base::fail(base::ErrorCode::kUnavailable, "no clipboard on this display");
      GdkPixbuf* borrowed = gdk_pixbuf_new_from_data(image.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                                     image.height, image.width * 4, nullptr, nullptr);
      GdkPixbuf* owned = gdk_pixbuf_copy(borrowed);  // the clipboard keeps a reference, not a copy
      g_object_unref(borrowed);
      if (owned == nullptr) return base::fail(base::ErrorCode::kInternal, "out of memory for the clipboard image");
      // The selection holds the copy until another program takes the clipboard.
      auto picture = std::shared_ptr<GdkPixbuf>(owned, g_object_unref);
      return own_clipboard(clipboard, +[](GtkTargetList* list, guint info) { gtk_target_list_add_image_targets(list, info, TRUE); },
                           [picture](GtkSelectionData* data) { gtk_selection_data_set_pixbuf(data, picture.get()); });
    });
  }

  base::Result<void> register_shortcut(const Accelerator& accelerator, ShortcutHandler handler) override {
    return on_main([&]() -> base::Result<void> {
      if (!keybinder_supported()) return register_portal_shortcut(accelerator, std::move(handler));
      const std::string canonical = accelerator.canonical();
      if (shortcuts_.contains(canonical)) {
        return base::fail(base::ErrorCode::kAlreadyExists, "shortcut " + canonical + " already registered");
      }
      auto entry = std::make_unique<Shortcut>(Shortcut{keybinder_string(accelerator), std::move(handler)});
      if (keybinder_bind(entry->keystring.c_str(), &GtkShell::on_shortcut, entry.get()) == FALSE) {
        return base::fail(base::ErrorCode::kAlreadyExists,
                          "shortcut " + canonical + " already registered by another program, or not a valid key");
      }
      // The grab is live once the X server has it, not when the request is queued: a key
      // pressed right after this returns must reach us.
      gdk_display_sync(gdk_display_get_default());
      shortcuts_.emplace(canonical, std::move(entry));
      return {};
    });
  }

  base::Result<void> unregister_shortcut(const Accelerator& accelerator) override {
    return on_main([&]() -> base::Result<void> {
      if (portal_shortcuts_.erase(accelerator.canonical()) > 0) {
        rebind_portal_shortcuts();
        return {};
      }
      const auto it = shortcuts_.find(accelerator.canonical());
      if (it == shortcuts_.end()) {
        return base::fail(base::ErrorCode::kNotFound, "shortcut " + accelerator.canonical() + " is not registered");
      }
      keybinder_unbind(it->second->keystring.c_str(), &GtkShell::on_shortcut);
      shortcuts_.erase(it);
      return {};
    });
  }

  void unregister_all_shortcuts() override {
    on_main([&] {
      for (const auto& [canonical, entry] : shortcuts_) keybinder_unbind(entry->keystring.c_str(), &GtkShell::on_shortcut);
      shortcuts_.clear();
      if (!portal_shortcuts_.empty()) {
        portal_shortcuts_.clear();
        rebind_portal_shortcuts();
      }
      return 0;
    });
  }

  std::optional<std::pair<int, int>> pointer_position() const override {
    return on_main([]() -> std::optional<std::pair<int, int>> {
      GdkDisplay* display = gdk_display_get_default();
      GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
      GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
      if (pointer == nullptr) return std::nullopt;
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      return std::pair{x, y};
    });
  }

  bool shows_every_title() const override {
    return on_main([] { return !GDK_IS_X11_DISPLAY(gdk_display_get_default()); });
  }

  bool draws_transparency() const override {
    return on_main([] {
      GdkScreen* screen = gdk_screen_get_default();
      return screen != nullptr && gdk_screen_is_composited(screen) != FALSE;
    });
  }

  std::vector<MonitorInfo> monitors() const override {
    return on_main([] {
      std::vector<MonitorInfo> out;
      GdkDisplay* display = gdk_display_get_default();
      if (display == nullptr) return out;
      const int count = gdk_display_get_n_monitors(display);
      for (int i = 0; i < count; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        GdkRectangle area{};
        gdk_monitor_get_geometry(monitor, &area);
        const char* model = gdk_monitor_get_model(monitor);
        out.push_back(MonitorInfo{model != nullptr ? model : "monitor-" + std::to_string(i), area.x, area.y,
                                  area.width, area.height, static_cast<double>(gdk_monitor_get_scale_factor(monitor)),
                                  gdk_monitor_is_primary(monitor) != FALSE});
      }
      return out;
    });
  }

 protected:
  void post_to_page(std::string_view label, std::string_view name, std::string_view payload) override {
    post_script(label, page_events_script({ShellEvent{std::string(name), std::string(payload)}}));
  }

  void post_batch_to_page(std::string_view label, const std::vector<ShellEvent>& events) override {
    post_script(label, page_events_script(events));
  }

 private:
  // Runs an event script in one window's page, if it still shows one with a bridge.
  void post_script(std::string_view label, std::string script) {
    auto job = [this, label = std::string(label), script = std::move(script)] {
      WindowRecord* record = find(label);
      if (record == nullptr || !record->bridge) return;
      webkit_web_view_evaluate_javascript(record->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    };
    // An emitter never waits for the pages.
    if (is_main_thread()) {
      job();
    } else {
      dispatch(std::move(job));
    }
  }

  // Runs f on the main thread and returns its value; waits when called from another thread.
  template <class F>
  auto on_main(F&& f) const -> decltype(f()) {
    if (std::this_thread::get_id() == main_thread_) return f();
    using R = decltype(f());
    std::promise<R> done;
    auto result = done.get_future();
    const bool posted = const_cast<GtkShell*>(this)->post([&] {
      if constexpr (std::is_void_v<R>) {
        f();
        done.set_value();
      } else {
        done.set_value(f());
      }
    });
    if (!posted) return closed_answer<R>();
    return result.get();
  }

  // False once the shell is closed: the job would never run.
  bool post(std::function<void()> job, std::optional<std::chrono::milliseconds> delay = std::nullopt) {
    std::lock_guard lock(post_mutex_);
    if (closed_) return false;
    auto* held = new std::function<void()>(std::move(job));
    handed_over(held);
    if (delay) {
      g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay->count()), &run_job, held, &free_job);
    } else {
      g_idle_add_full(G_PRIORITY_DEFAULT, &run_job, held, &free_job);
    }
    return true;
  }

  template <class R>
  static R closed_answer() {
    if constexpr (is_result<R>::value) {
      return std::unexpected(base::Error(base::ErrorCode::kClosed, "the application's windows are closed"));
    } else if constexpr (!std::is_void_v<R>) {
      return R{};
    }
  }

  template <class F>
  base::Result<void> with_window(std::string_view label, F&& f) {
    return on_main([&]() -> base::Result<void> {
      WindowRecord* record = find(label);
      if (record == nullptr) return std::unexpected(no_window(label));
      f(*record);
      return {};
    });
  }

  WindowRecord* find(std::string_view label) const {
    const auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : it->second.get();
  }

  static WindowState state_of(const WindowRecord& r) {
    WindowState state;
    state.label = r.label;
    const char* uri = webkit_web_view_get_uri(r.view);
    state.url = uri != nullptr ? uri : "";
    const char* title = gtk_window_get_title(GTK_WINDOW(r.window));
    state.title = title != nullptr ? title : "";
    gtk_window_get_position(GTK_WINDOW(r.window), &state.x, &state.y);
    gtk_window_get_size(GTK_WINDOW(r.window), &state.width, &state.height);
    state.visible = gtk_widget_get_visible(r.window) != FALSE;
    state.minimized = r.minimized;
    state.focused = gtk_window_is_active(GTK_WINDOW(r.window)) != FALSE;
    state.fullscreen = r.fullscreen;
    state.always_on_top = r.always_on_top;
    state.skip_taskbar = r.skip_taskbar;
    state.decorations = gtk_window_get_decorated(GTK_WINDOW(r.window)) != FALSE;
    state.transparent = r.transparent;
    state.min_width = r.limits[0];
    state.min_height = r.limits[1];
    state.max_width = r.limits[2];
    state.max_height = r.limits[3];
    state.all_workspaces = r.all_workspaces;
    state.click_through = r.click_through;
    state.bridge = r.bridge;
    state.page_scripts = r.page_scripts;
    state.minimizable = r.minimizable;
    state.maximizable = r.maximizable;
    state.scale = gtk_widget_get_scale_factor(r.window);
    return state;
  }

  static void apply_click_through(WindowRecord& r, bool on) {
    gtk_widget_realize(r.window);
    GdkWindow* gdk_window = gtk_widget_get_window(r.window);
    if (gdk_window == nullptr) return;
    if (on) {
      cairo_region_t* empty = cairo_region_create();
      gdk_window_input_shape_combine_region(gdk_window, empty, 0, 0);
      cairo_region_destroy(empty);
    } else {
      gdk_window_input_shape_combine_region(gdk_window, nullptr, 0, 0);
    }
  }

  base::Result<void> create_on_main(const WindowOptions& options) {
    if (options.label.empty()) return base::fail(base::ErrorCode::kInvalidInput, "window label is empty");
    if (find(options.label) != nullptr) {
      return base::fail(base::ErrorCode::kAlreadyExists, "a window with label `" + options.label + "` already exists");
    }
    auto record = std::make_unique<WindowRecord>();
    record->shell = this;
    record->label = options.label;
    record->bridge = is_app_page(options.url);
    record->always_on_top = options.always_on_top;
    record->skip_taskbar = options.skip_taskbar;
    record->transparent = options.transparent;
    record->resizable = options.resizable;
    record->minimizable = options.minimizable;
    record->maximizable = options.maximizable;

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (record->bridge) {
      const std::string script_text(bridge_script());
      WebKitUserScript* script =
          webkit_user_script_new(script_text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
      for (const std::string& extra : page_scripts()) {
        WebKitUserScript* added = webkit_user_script_new(extra.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, added);
        webkit_user_script_unref(added);
        ++record->page_scripts;
      }
      g_signal_connect(content, "script-message-with-reply-received::glimmerbox", G_CALLBACK(&GtkShell::on_message),
                       record.get());
      webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);
    }
    // The application's own pages share one web process (about 190 MB each otherwise): they are
    // one origin of equal trust. A page from elsewhere (a pipe's page) always gets its own.
    WebKitWebView* related = nullptr;
    if (record->bridge) {
      for (const auto& [other_label, other] : windows_) {
        if (other->bridge && other->view != nullptr) {
          related = other->view;
          break;
        }
      }
    }
    // Our pages play recorded audio when the user presses play, after the segment has been
    // fetched, which is past the click's gesture: they may start media themselves. Pages from
    // elsewhere keep WebKit's default.
    WebKitWebsitePolicies* policies =
        record->bridge ? webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr)
                       : webkit_website_policies_new();
    auto* view = WEBKIT_WEB_VIEW(related != nullptr
                                     ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                                    content, "website-policies", policies, nullptr)
                                     : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                                    "user-content-manager", content, "website-policies", policies,
                                                    nullptr));
    g_object_unref(policies);
    g_object_unref(content);
    record->view = view;
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(settings, options_.developer_tools);
    webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    record->window = window;
    gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
    gtk_window_set_decorated(GTK_WINDOW(window), options.decorations);
    gtk_window_set_resizable(GTK_WINDOW(window), options.resizable);
    gtk_window_set_keep_above(GTK_WINDOW(window), options.always_on_top);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), options.skip_taskbar);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(window), options.skip_taskbar);
    gtk_window_set_focus_on_map(GTK_WINDOW(window), options.focus);
    GdkGeometry limits{};
    int hints = 0;
    if (options.min_width > 0 || options.min_height > 0) {
      limits.min_width = options.min_width;
      limits.min_height = options.min_height;
      hints |= GDK_HINT_MIN_SIZE;
    }
    if (options.max_width > 0 && options.max_height > 0) {
      limits.max_width = options.max_width;
      limits.max_height = options.max_height;
      hints |= GDK_HINT_MAX_SIZE;
    }
    if (hints != 0) gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &limits, static_cast<GdkWindowHints>(hints));
    if (options.all_workspaces) gtk_window_stick(GTK_WINDOW(window));
    record->limits = {options.min_width, options.min_height, options.max_width, options.max_height};
    record->all_workspaces = options.all_workspaces;
    if (options.x && options.y) {
      gtk_window_move(GTK_WINDOW(window), *options.x, *options.y);
    } else {
      gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    }
    GdkScreen* screen = gtk_widget_get_screen(window);
    if (options.transparent && (gdk_screen_is_composited(screen) != FALSE || !options.opaque_background)) {
      GdkVisual* visual = gdk_screen_get_rgba_visual(screen);
      if (visual != nullptr) gtk_widget_set_visual(window, visual);
      gtk_widget_set_app_paintable(window, TRUE);
      const GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(view, &clear);
    } else if (options.transparent) {
      // No compositing manager: see-through parts would be black. The page's own colour instead.
      const std::uint32_t rgb = *options.opaque_background;
      const GdkRGBA solid{((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0, 1.0};
      webkit_web_view_set_background_color(view, &solid);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    WindowRecord* raw = record.get();
    g_signal_connect(window, "focus-in-event", G_CALLBACK(&GtkShell::on_focus_in), raw);
    g_signal_connect(window, "focus-out-event", G_CALLBACK(&GtkShell::on_focus_out), raw);
    g_signal_connect(window, "notify::scale-factor", G_CALLBACK(&GtkShell::on_scale), raw);
    g_signal_connect(window, "delete-event", G_CALLBACK(&GtkShell::on_delete), raw);
    g_signal_connect(window, "window-state-event", G_CALLBACK(&GtkShell::on_state), raw);
    g_signal_connect(window, "destroy", G_CALLBACK(&GtkShell::on_destroy), raw);
    g_signal_connect(view, "load-changed", G_CALLBACK(&GtkShell::on_load_changed), raw);
    g_signal_connect(view, "button-press-event", G_CALLBACK(&GtkShell::on_button), raw);
    g_signal_connect(view, "button-release-event", G_CALLBACK(&GtkShell::on_button), raw);
    g_signal_connect_after(window, "realize", G_CALLBACK(&GtkShell::on_realize), raw);
    windows_.emplace(options.label, std::move(record));

    webkit_web_view_load_uri(view, options.url.c_str());
    if (options.visible) gtk_widget_show_all(window);
    return {};
  }

  // ---- Signal handlers (main thread).

  // GTK has no switch for the frame's minimise and maximise buttons; on X11 the window manager
  // takes them from the functions of the Motif hints, which GDK writes here. Windows that keep
  // both are left without the hint, as every other program's windows are.
  static void on_realize(GtkWidget* widget, gpointer data) {
    const auto* record = static_cast<WindowRecord*>(data);
    if (record->minimizable && record->maximizable) return;
    GdkWindow* gdk_window = gtk_widget_get_window(widget);
    if (gdk_window == nullptr) return;
    int functions = GDK_FUNC_MOVE | GDK_FUNC_CLOSE;
    if (record->resizable) functions |= GDK_FUNC_RESIZE;
    if (record->minimizable) functions |= GDK_FUNC_MINIMIZE;
    if (record->maximizable) functions |= GDK_FUNC_MAXIMIZE;
    gdk_window_set_functions(gdk_window, static_cast<GdkWMFunction>(functions));
  }

  static gboolean on_message(WebKitUserContentManager* /*manager*/, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* record = static_cast<WindowRecord*>(data);
    GtkShell* shell = record->shell;
    char* text = jsc_value_to_string(value);
    const std::string message = text != nullptr ? text : "";
    g_free(text);
    const char* uri = webkit_web_view_get_uri(record->view);
    const std::string url = uri != nullptr ? uri : "";
    JSCContext* js = jsc_value_get_context(value);
    g_object_ref(js);
    webkit_script_message_reply_ref(reply);
    shell->handle_page_message(record->label, url, message, [shell, js, reply](std::string answer) {
      auto finish = [js, reply, answer = std::move(answer)] {
        JSCValue* result = jsc_value_new_string(js, answer.c_str());
        webkit_script_message_reply_return_value(reply, result);
        g_object_unref(result);
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
      };
      if (shell->is_main_thread()) {
        finish();
      } else {
        shell->dispatch(std::move(finish));
      }
    });
    return TRUE;
  }

  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    auto* r = static_cast<WindowRecord*>(data);
    r->shell->notify_window_event(WindowEvent{WindowEventKind::kFocused, r->label, 1.0});
    return FALSE;
  }
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    auto* r = static_cast<WindowRecord*>(data);
    r->shell->notify_window_event(WindowEvent{WindowEventKind::kBlurred, r->label, 1.0});
    return FALSE;
  }
  static void on_scale(GObject*, GParamSpec*, gpointer data) {
    auto* r = static_cast<WindowRecord*>(data);
    r->shell->notify_window_event(
        WindowEvent{WindowEventKind::kScaleChanged, r->label, static_cast<double>(gtk_widget_get_scale_factor(r->window))});
  }
  // Seen before the page handles the button (which keeps handling it: FALSE).
  static gboolean on_button(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* r = static_cast<WindowRecord*>(data);
    if (event->type == GDK_BUTTON_PRESS) {
      r->button_held = true;
      r->press_button = event->button;
      r->press_x_root = static_cast<int>(event->x_root);
      r->press_y_root = static_cast<int>(event->y_root);
      r->press_time = event->time;
    } else if (event->type == GDK_BUTTON_RELEASE && event->button == r->press_button) {
      r->button_held = false;
    }
    return FALSE;
  }
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* r = static_cast<WindowRecord*>(data);
    return r->shell->close_vetoed(r->label) ? TRUE : FALSE;
  }
  static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* r = static_cast<WindowRecord*>(data);
    r->minimized = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    r->fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    return FALSE;
  }
  static void on_destroy(GtkWidget*, gpointer data) {
    auto* r = static_cast<WindowRecord*>(data);
    GtkShell* shell = r->shell;
    const std::string label = r->label;
    // Later signals of the dying widgets must not reach the freed record.
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(r->view), r);
    g_signal_handlers_disconnect_by_data(r->view, r);
    g_signal_handlers_disconnect_by_data(r->window, r);
    shell->windows_.erase(label);  // frees r
    shell->notify_window_event(WindowEvent{WindowEventKind::kDestroyed, label, 1.0});
  }
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    auto* r = static_cast<WindowRecord*>(data);
    r->shell->notify_window_event(WindowEvent{WindowEventKind::kLoadFinished, r->label, 1.0});
  }

  static void serve_app(WebKitURISchemeRequest* request, gpointer data) {
    auto* shell = static_cast<GtkShell*>(data);
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    std::string_view path = webkit_uri_scheme_request_get_path(request) != nullptr
                                ? webkit_uri_scheme_request_get_path(request)
                                : "";
    while (path.starts_with('/')) path.remove_prefix(1);
    std::optional<Asset> asset;
    if (is_app_page(uri) && shell->options_.assets) asset = shell->options_.assets->find(path);
    if (!asset) {
      base::logger(kLogTarget)->warn("no asset for {}", uri);
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found: %s", uri.c_str());
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    auto* body = new std::string(std::move(asset->body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    if (!shell->options_.content_security_policy.empty()) {
      SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      soup_message_headers_append(headers, "Content-Security-Policy", shell->options_.content_security_policy.c_str());
      webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    }
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  struct Shortcut {
    std::string keystring;  // keybinder's form, "<Alt><Shift>u"
    ShortcutHandler handler;
  };

  // X grabs report key presses only, so handlers never see kReleased from this shell.
  static void on_shortcut(const char* /*keystring*/, void* data) {
    auto* shortcut = static_cast<Shortcut*>(data);
    shortcut->handler(KeyState::kPressed);
  }

  static std::string keybinder_string(const Accelerator& a) {
    std::string out;
    if (a.ctrl) out += "<Ctrl>";
    if (a.alt) out += "<Alt>";
    if (a.shift) out += "<Shift>";
    if (a.super) out += "<Super>";
    static const std::map<std::string, std::string, std::less<>> kNames = {
        {"escape", "Escape"}, {"enter", "Return"}, {"return", "Return"}, {"tab", "Tab"},     {"space", "space"},
        {"up", "Up"},         {"down", "Down"},    {"left", "Left"},     {"right", "Right"}, {"backspace", "BackSpace"},
        {"delete", "Delete"}, {"home", "Home"},    {"end", "End"},       {"pageup", "Page_Up"}, {"pagedown", "Page_Down"}};
    if (const auto it = kNames.find(a.key); it != kNames.end()) return out + it->second;
    if (a.key.size() >= 2 && a.key[0] == 'f' && std::isdigit(static_cast<unsigned char>(a.key[1]))) {
      return out + "F" + a.key.substr(1);
    }
    return out + a.key;
  }

  static void finish_with_error(WebKitURISchemeRequest* request, const std::string& message) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "%s", message.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  }

  // media://localhost/<absolute path>: a file inside the media roots, whole or one byte range.
  // A range is read into memory, at most kMaxRange bytes of it (players ask again for more).
  static void serve_media(WebKitURISchemeRequest* request, gpointer data) {
    static constexpr std::uint64_t kMaxRange = 8U << 20;
    auto* shell = static_cast<GtkShell*>(data);
    const char* raw = webkit_uri_scheme_request_get_path(request);
    char* decoded = g_uri_unescape_string(raw != nullptr ? raw : "", nullptr);
    const std::string path = decoded != nullptr ? decoded : "";
    g_free(decoded);
    base::Result<std::filesystem::path> file = media_file_in_scope(path, shell->options_.media_roots);
    if (!file) {
      base::logger(kLogTarget)->warn("{}", file.error().message);
      finish_with_error(request, file.error().message);
      return;
    }
    std::error_code ec;
    const std::uint64_t size = std::filesystem::file_size(*file, ec);
    SoupMessageHeaders* asked = webkit_uri_scheme_request_get_http_headers(request);
    const char* range_header = asked != nullptr ? soup_message_headers_get_one(asked, "Range") : nullptr;
    auto range = parse_byte_range(range_header != nullptr ? range_header : "", size);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Accept-Ranges", "bytes");
    // Our pages (app://localhost) are another origin than media://localhost.
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kAppOrigin).c_str());
    soup_message_headers_append(headers, "Access-Control-Expose-Headers", "Content-Range, Accept-Ranges");
    GInputStream* stream = nullptr;
    gint64 length = 0;
    int status = 200;
    if (!range) {
      status = 416;
      soup_message_headers_append(headers, "Content-Range", ("bytes */" + std::to_string(size)).c_str());
      stream = g_memory_input_stream_new();
    } else if (!*range) {
      GFile* gfile = g_file_new_for_path(file->c_str());
      stream = G_INPUT_STREAM(g_file_read(gfile, nullptr, nullptr));
      g_object_unref(gfile);
      length = static_cast<gint64>(size);
    } else {
      const ByteRange r{(*range)->first, std::min((*range)->last, (*range)->first + kMaxRange - 1)};
      std::string bytes(r.last - r.first + 1, '\0');
      FILE* in = std::fopen(file->c_str(), "rb");
      const bool read = in != nullptr && std::fseek(in, static_cast<long>(r.first), SEEK_SET) == 0 &&
                        std::fread(bytes.data(), 1, bytes.size(), in) == bytes.size();
      if (in != nullptr) std::fclose(in);
      if (!read) {
        soup_message_headers_unref(headers);
        finish_with_error(request, "failed to read " + file->string());
        return;
      }
      status = 206;
      soup_message_headers_append(headers, "Content-Range",
                                  ("bytes " + std::to_string(r.first) + "-" + std::to_string(r.last) + "/" +
                                   std::to_string(size)).c_str());
      length = static_cast<gint64>(bytes.size());
      auto* owned = new std::string(std::move(bytes));
      GBytes* gbytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                                  [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
      stream = g_memory_input_stream_new_from_bytes(gbytes);
      g_bytes_unref(gbytes);
    }
    if (stream == nullptr) {
      soup_message_headers_unref(headers);
      finish_with_error(request, "failed to open " + file->string());
      return;
    }
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, media_content_type(file->string()).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  // A session without key grabs (Wayland): the desktop's global-shortcuts portal, where it has
  // one, binds the shortcuts; the whole set is bound anew, once, after a pass of changes. Main
  // thread.
  base::Result<void> register_portal_shortcut(const Accelerator& accelerator, ShortcutHandler handler) {
    if (!portal_checked_) {
      portal_checked_ = true;
      portal_ = PortalShortcuts::connect([this](const std::string& id) {
        if (auto it = portal_shortcuts_.find(id); it != portal_shortcuts_.end() && it->second) it->second(KeyState::kPressed);
      });
    }
    if (!portal_) {
      return base::fail(base::ErrorCode::kUnavailable,
                        "this desktop offers no global shortcuts to applications (no key grabs, no global-shortcuts "
                        "portal): Settings > Shortcuts says how to bind the desktop's own shortcut to the command "
                        "that shows each window");
    }
    const std::string canonical = accelerator.canonical();
    if (portal_shortcuts_.contains(canonical)) {
      return base::fail(base::ErrorCode::kAlreadyExists, "shortcut " + canonical + " already registered");
    }
    portal_shortcuts_.emplace(canonical, std::move(handler));
    portal_triggers_[canonical] = portal_trigger(accelerator);
    rebind_portal_shortcuts();
    return {};
  }

  void rebind_portal_shortcuts() {
    if (!portal_ || rebind_source_ != 0) return;
    rebind_source_ = g_idle_add(
        [](gpointer data) -> gboolean {
          auto* self = static_cast<GtkShell*>(data);
          self->rebind_source_ = 0;
          std::vector<PortalShortcut> wanted;
          for (const auto& [canonical, handler] : self->portal_shortcuts_) {
            wanted.push_back(PortalShortcut{canonical, "Brindlewood: " + canonical, self->portal_triggers_[canonical]});
          }
          self->portal_->bind(std::move(wanted));
          return G_SOURCE_REMOVE;
        },
        this);
  }

  bool portal_checked_ = false;
  guint rebind_source_ = 0;  // the pending bind, run once the pass of changes is over
  std::unique_ptr<PortalShortcuts> portal_;
  std::map<std::string, ShortcutHandler> portal_shortcuts_;  // by canonical text, which is the portal's id
  std::map<std::string, std::string> portal_triggers_;
  GtkShellOptions options_;
  std::thread::id main_thread_;
  std::map<std::string, std::unique_ptr<Shortcut>> shortcuts_;  // by canonical text
  WebKitWebContext* context_ = nullptr;
  std::map<std::string, std::unique_ptr<WindowRecord>> windows_;
  std::mutex post_mutex_;
  bool closed_ = false;  // guarded by post_mutex_
};

// When GDK's connection to the X server breaks, Xlib's default exit handler calls exit() inside
// the GTK loop while the engine's threads run on: static destructors then pull the ground from
// under them, and the process crashes without saving anything. The engine's own connections
// survive a loss (their handlers return), so the process-wide handler returns, and the exit
// handler of GDK's connection hands the end to the application instead.
void end_on_display_loss(GdkDisplay* display, std::function<void()> on_lost) {
  if (!GDK_IS_X11_DISPLAY(display)) return;
  screen::survive_x11_connection_loss();
  static std::function<void()> lost;
  static std::thread::id main_thread;
  lost = std::move(on_lost);
  main_thread = std::this_thread::get_id();
  static constexpr auto end = [] {
    // The shutdown below makes GTK calls, which find the broken connection again.
    static std::atomic<bool> ending{false};
    if (ending.exchange(true)) return;
    base::logger(kLogTarget)->error("display connection lost; the application exits");
    if (lost) lost();
    base::flush_logs();
    std::_Exit(1);
  };
  XSetIOErrorExitHandler(gdk_x11_display_get_xdisplay(display), [](Display*, void*) { end(); }, nullptr);
  // A library's own connection to the server (one a library opens on this thread, the
  // recorder's accessibility client's elsewhere) can be the first to find it gone. On the GTK
  // thread nothing else would end the application; elsewhere GDK's connection finds the loss
  // on its own and ends it here.
  screen::on_library_display_lost([] {
    if (std::this_thread::get_id() == main_thread) end();
  });
}

// With software rendering the web process draws each page into shared memory and this process
// only copies it to the window with cairo: it needs no GL. Yet WebKit probes the display with
// EGL before it starts a web process, and that loads Mesa's software driver here, with LLVM
// behind it: about 50 MB resident in this process (10 MB of it its own) for nothing. libglvnd
// reads its list of EGL drivers once per process, at the first EGL call: that call is made
// here with an empty list, so WebKit's probe later finds no driver in this process. The
// variable gets its previous value back at once: the web process, which cannot start without
// EGL, and every other child inherit the user's own.
void keep_egl_drivers_out_of_this_process() {
  const base::ScopedEnv no_drivers("__EGL_VENDOR_LIBRARY_FILENAMES", "/dev/null");
  // libEGL is in the process already (WebKit links it); looked up rather than linked, since
  // nothing else of ours calls EGL.
  using QueryString = const char* (*)(void* display, int name);
  if (auto query = reinterpret_cast<QueryString>(::dlsym(RTLD_DEFAULT, "eglQueryString"))) {
    constexpr int kEglExtensions = 0x3055;
    (void)query(nullptr, kEglExtensions);
  }
}

}  // namespace

WebViewFolders webview_storage_folders() {
  std::filesystem::path cache;
  if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg != nullptr && xdg[0] == '/') {
    cache = xdg;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') {
    cache = std::filesystem::path(home) / ".cache";
  } else {
    cache = std::filesystem::temp_directory_path();
  }
  return WebViewFolders{.data = xdg_data_home() / "glimmerbox" / "webview", .cache = cache / "glimmerbox" / "webview"};
}

base::Result<std::unique_ptr<Shell>> make_gtk_shell(GtkShellOptions options) {
  // Read by WebKit when it starts its first web process, so it must be set before any window.
  if (options.software_rendering) {
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    keep_egl_drivers_out_of_this_process();
  }
  bool initialised = false;
  {
    // GDK would load the same driver through GLX to choose its visuals; read by gtk_init only.
    std::optional<base::ScopedEnv> no_gdk_gl;
    if (options.software_rendering) no_gdk_gl.emplace("GDK_GL", "disable");
    // GTK opens its display here, while threads of ours may open theirs.
    const screen::DisplayOpeningTurn turn;
    initialised = gtk_init_check(nullptr, nullptr) != FALSE;
  }
  if (!initialised) {
    return base::fail(base::ErrorCode::kUnavailable, "failed to open the display: gtk_init_check failed");
  }
  end_on_display_loss(gdk_display_get_default(), std::move(options.on_display_lost));
  if (!options.ephemeral) {
    const WebViewFolders folders = webview_storage_folders();
    for (const std::filesystem::path& folder : {folders.data, folders.cache}) {
      if (auto made = base::create_private_dir(folder); !made) return std::unexpected(made.error());
    }
  }
  keybinder_init();
  // A press is matched by its key and modifiers as grabbed. keybinder's default matches the
  // symbol Shift turns the key into with Shift taken as used up, so "<Ctrl><Shift>k" would
  // register and never fire (k arrives as K): every Shift combination of a letter, digit or Tab.
  keybinder_set_use_cooked_accelerators(FALSE);
  return std::unique_ptr<Shell>(new GtkShell(std::move(options)));
}

}  // namespace glimmerbox::app
