#pragma once
// The screen-cast portal's handshake over D-Bus (org.freedesktop.portal.ScreenCast):
// CreateSession, SelectSources for monitors, Start, then OpenPipeWireRemote for the PipeWire
// connection the streams are read from. Each step but the last is a request whose answer comes
// as a Response signal on a request object; SelectSources and Start may wait on the user's
// answer in a dialog, for as long as the user takes.
//
// One object is one portal session, used from one thread at a time; cancel() may be called
// from any thread and ends a wait under way.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "glimmerbox/base/error.h"

namespace glimmerbox::screen::portal {

struct CastStream {
  std::uint32_t node_id = 0;  // the PipeWire node of the stream
  std::int32_t x = 0;         // the monitor's place and size in the compositor's layout
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

struct CastGrant {
  int pipewire_fd = -1;  // owned by the receiver
  std::vector<CastStream> streams;
  std::string restore_token;  // for the next session; empty when the portal gives none
};

// Why a granted session ended.
enum class SessionEnd {
  kClosed,      // the portal closed the session (sharing stopped from the desktop, or its backend ended it)
  kPortalLeft,  // the portal left the session bus (it stopped, or is being restarted)
  kStopped,     // the caller's condition held (its stream failed, say)
  kCancelled,   // cancel()
};

class ScreenCastSession {
 public:
  // `bus_address` is the session bus ("unix:path=...").
  explicit ScreenCastSession(std::string bus_address);
  ~ScreenCastSession();  // closes the portal session
  ScreenCastSession(const ScreenCastSession&) = delete;
  ScreenCastSession& operator=(const ScreenCastSession&) = delete;

  // The whole handshake. `restore_token` (may be empty) is handed to a portal that keeps
  // permissions (version 4 and later), which then asks the user only when it cannot restore.
  // Errors: kPermissionDenied when the user refused, kCancelled after cancel(), kUnavailable
  // when there is no portal or it failed, each with a sentence for the user.
  //
  // The portal spends a restore token when it restores from it, also when the start then fails
  // (a backend that cannot copy the screen, one that stops mid-way), and hands out the next one
  // only from a start that works: a start that fails for any reason but the user's refusal puts
  // the permission the token named back into the portal's permission store, so the same token
  // holds for the next attempt.
  [[nodiscard]] base::Result<CastGrant> start(const std::string& restore_token);

  // After a successful start(): waits until the session ends, looking at `stop` every
  // `check_every`.
  SessionEnd wait_until_ended(const std::function<bool()>& stop, std::chrono::milliseconds check_every);

  // Ends the wait under way, and every later one, at once.
  void cancel();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace glimmerbox::screen::portal
