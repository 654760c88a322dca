// libnotify and the picture decoders behind desktop_services.h.

#include "glimmerbox/app/desktop_services.h"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <libnotify/notify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "glimmerbox/base/file_replace.h"
#include "glimmerbox/base/utf8.h"

namespace glimmerbox::app {

base::Result<void> show_notification(const std::string& app_name, const std::string& summary, const std::string& body,
                                     const std::vector<NotificationAction>& actions,
                                     std::function<void(const std::string& id)> on_action) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (notify_is_initted() == FALSE && notify_init(app_name.c_str()) == FALSE) {
    return base::fail(base::ErrorCode::kUnavailable, "notifications: cannot initialise libnotify");
  }
  NotifyNotification* notification = notify_notification_new(summary.c_str(), body.c_str(), nullptr);
  if (!actions.empty() && on_action) {
    // One callback shared by the buttons, freed with the notification.
    using Callback = std::function<void(const std::string&)>;
    for (const NotificationAction& action : actions) {
      notify_notification_add_action(
          notification, action.id.c_str(), action.label.c_str(),
          NOTIFY_ACTION_CALLBACK(+[](NotifyNotification*, char* id, gpointer data) {
            (*static_cast<Callback*>(data))(id != nullptr ? id : "");
          }),
          new Callback(on_action), [](gpointer data) { delete static_cast<Callback*>(data); });
    }
    // Kept until the server closes it, so a press reaches the callback.
    g_signal_connect(notification, "closed", G_CALLBACK(+[](NotifyNotification* closed, gpointer) {
                       g_object_unref(closed);
                     }),
                     nullptr);
  }
  GError* error = nullptr;
  const gboolean shown = notify_notification_show(notification, &error);
  if (shown == FALSE || actions.empty() || !on_action) g_object_unref(notification);
  if (shown == FALSE) {
    std::string message = std::string("notifications: ") + (error != nullptr ? error->message : "no notification server");
    if (error != nullptr) g_error_free(error);
    return base::fail(base::ErrorCode::kUnavailable, std::move(message));
  }
  return {};
}

namespace {

// How long a program that was started for an address is watched: one that quits within it (a
// browser refusing to run as root, a missing display) did not open it. One still running, or one
// that handed the address to an instance already open and ended well, did.
constexpr std::chrono::milliseconds kBrowserWatch{2500};

// The end of what the program wrote to its standard error (an unlinked file of ours), as one line.
std::string browser_words(int fd) {
  std::string text(4096, '\0');
  const ssize_t got = ::pread(fd, text.data(), text.size(), 0);
  text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  for (char& c : text) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return base::utf8_lossy(text);
}

// What the user is told when nothing on the desktop takes a scheme the opener admits: which
// kind of application is missing, in one sentence.
std::string missing_handler_sentence(std::string_view scheme) {
  struct Missing {
    std::string_view scheme;
    std::string_view sentence;
  };
  static constexpr std::array<Missing, 5> kMissing = {{
      {"http", "No web browser is set up to open web addresses."},
      {"https", "No web browser is set up to open web addresses."},
      {"mailto", "No e-mail program is set up to open mailto: links."},
      {"tel", "No phone application is set up to open tel: links."},
      {"lmstudio", "LM Studio is not installed: nothing on this computer opens lmstudio: links."},
  }};
  for (const Missing& missing : kMissing) {
    if (missing.scheme == scheme) return std::string(missing.sentence);
  }
  return "No application on this computer opens " + std::string(scheme) + ": links.";
}

void reap_later(GPid pid) {
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// Starts `handler` (taken over: it is released here) with `uri` and watches it for a moment: a
// program that quits at once did not open it (its words then end the failure's sentence).
base::Result<void> launch_watched(GAppInfo* handler, const std::string& uri) {
  if (!G_IS_DESKTOP_APP_INFO(handler)) {
    g_object_unref(handler);
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error) == FALSE) {
      std::string message = std::string("failed to open ") + uri + ": " + (error != nullptr ? error->message : "");
      if (error != nullptr) g_error_free(error);
      return base::fail(base::ErrorCode::kUnavailable, std::move(message));
    }
    return {};
  }
  const std::string name = g_app_info_get_name(handler) != nullptr ? g_app_info_get_name(handler) : "the application";
  // The program's standard error goes to a private file no one else can open, read if it quits.
  int err_fd = -1;
  if (auto err_file = base::create_unique_file("/tmp", "glimmerbox-opener-", "", {.mode = 0600})) {
    ::unlink(err_file->path.c_str());
    err_fd = err_file->fd.release();
  }
  GPid pid = 0;
  GList* uris = g_list_append(nullptr, const_cast<char*>(uri.c_str()));
  GError* error = nullptr;
  const gboolean launched = g_desktop_app_info_launch_uris_as_manager_with_fds(
      G_DESKTOP_APP_INFO(handler), uris, nullptr,
      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr,
      +[](GDesktopAppInfo*, GPid child, gpointer out) { *static_cast<GPid*>(out) = child; }, &pid, -1, -1, err_fd, &error);
  g_list_free(uris);
  g_object_unref(handler);
  const auto close_err = [err_fd] {
    if (err_fd >= 0) ::close(err_fd);
  };
  if (launched == FALSE) {
    std::string message = "failed to open " + uri + " with " + name + ": " + (error != nullptr ? error->message : "");
    if (error != nullptr) g_error_free(error);
    close_err();
    return base::fail(base::ErrorCode::kUnavailable, std::move(message));
  }
  if (pid <= 0) {  // started over D-Bus: nothing to watch
    close_err();
    return {};
  }
  const auto deadline = std::chrono::steady_clock::now() + kBrowserWatch;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    const pid_t ended = ::waitpid(pid, &status, WNOHANG);
    if (ended == pid) {
      const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      std::string words = ok || err_fd < 0 ? std::string() : browser_words(err_fd);
      close_err();
      if (ok) return {};
      std::string message = name + " quit at once without showing " + uri + " (" +
                            (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                               : "signal " + std::to_string(WTERMSIG(status))) +
                            ")";
      if (!words.empty()) message += ": " + words;
      return base::fail(base::ErrorCode::kUnavailable, std::move(message));
    }
    if (ended < 0 && errno != EINTR) break;  // not ours to wait for after all
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  close_err();
  reap_later(pid);
  return {};
}

}  // namespace

base::Result<void> open_with_desktop(const std::string& url) {
  if (auto ok = check_openable_url(url); !ok) return ok;
  std::string scheme = url.substr(0, url.find(':'));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The desktop's association for the scheme (x-scheme-handler/<scheme> in mimeapps.list, else
  // the first installed application whose desktop entry lists it).
  GAppInfo* handler = g_app_info_get_default_for_uri_scheme(scheme.c_str());
  if (handler == nullptr) return base::fail(base::ErrorCode::kNotFound, missing_handler_sentence(scheme));
  return launch_watched(handler, url);
}

base::Result<void> open_folder(const std::filesystem::path& folder) {
  // The desktop's association for folders (inode/directory), as for a scheme above.
  GAppInfo* manager = g_app_info_get_default_for_type("inode/directory", FALSE);
  if (manager == nullptr) {
    return base::fail(base::ErrorCode::kNotFound,
                      "No file manager is set up on this desktop to open folders. The folder is " + folder.string());
  }
  char* uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
  if (uri == nullptr) {
    g_object_unref(manager);
    return base::fail(base::ErrorCode::kInvalidInput, "not a folder path: " + folder.string());
  }
  const std::string address = uri;
  g_free(uri);
  return launch_watched(manager, address);
}

namespace {

RgbaImage to_rgba(GdkPixbuf* decoded) {
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
  RgbaImage image;
  image.width = gdk_pixbuf_get_width(rgba);
  image.height = gdk_pixbuf_get_height(rgba);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guint8* pixels = gdk_pixbuf_read_pixels(rgba);
  image.pixels.reserve(static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4);
  for (int y = 0; y < image.height; ++y) {
    const guint8* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
    image.pixels.insert(image.pixels.end(), row, row + static_cast<std::ptrdiff_t>(image.width) * 4);
  }
  g_object_unref(rgba);
  return image;
}

base::Error pixbuf_error(GError* error, std::string fallback) {
  std::string message = error != nullptr ? error->message : std::move(fallback);
  if (error != nullptr) g_error_free(error);
  return base::Error(base::ErrorCode::kInvalidInput, std::move(message));
}

}  // namespace

base::Result<RgbaImage> load_image_file(const std::string& path) {
  GError* error = nullptr;
  GdkPixbuf* loaded = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (loaded == nullptr) return std::unexpected(pixbuf_error(error, "cannot decode " + path));
  RgbaImage image = to_rgba(loaded);
  g_object_unref(loaded);
  return image;
}

base::Result<RgbaImage> decode_image(std::string_view bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  const bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), &error) != FALSE;
  const bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr) != FALSE;
  GdkPixbuf* decoded = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (decoded == nullptr) {
    g_object_unref(loader);
    return std::unexpected(pixbuf_error(error, "not a picture"));
  }
  RgbaImage image = to_rgba(decoded);
  g_object_unref(loader);
  return image;
}

}  // namespace glimmerbox::app
