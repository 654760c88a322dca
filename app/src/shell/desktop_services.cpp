// libnotify and the picture decoders behind desktop_services.h.

#include "glimmerbox/app/desktop_services.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <libnotify/notify.h>

#include <mutex>
#include <utility>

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

base::Result<void> open_in_browser(const std::string& url) {
  if (auto ok = check_openable_url(url); !ok) return ok;
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error) == FALSE) {
    std::string message = std::string("failed to open ") + url + ": " + (error != nullptr ? error->message : "");
    if (error != nullptr) g_error_free(error);
    return base::fail(base::ErrorCode::kUnavailable, std::move(message));
  }
  return {};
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
