#pragma once
// Crash reports: the application's own client of a crash-report service that speaks the Sentry
// envelope protocol, over libcurl.
//
// Nothing is built in: the service is named by a DSN that is a setting (service_endpoints.h),
// and without one there is no client. The user turns reports off with the root member
// `analyticsEnabled` false in store.bin (crash_reporting_enabled, startup.h); then there is no
// client either, for the whole life of the process.
//
// Every report passes scrub_crash_event before it is queued: home folders (the user's name) and
// secrets (API keys, tokens, passwords, bearer credentials) are cut out of its texts, and reports
// of one web-view storage error are dropped. Reports leave from a thread of the client's own;
// capturing never waits for the network. A failed send is logged and dropped.
//
// Thread-safety: every member of CrashReporter may be called from any thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "glimmerbox/base/error.h"

namespace glimmerbox::app {

class CommandDispatcher;
struct SettingsStore;

// A DSN: <scheme>://<public key>@<host>[:<port>][/<path>]/<project id>.
struct CrashDsn {
  std::string scheme;      // https; http only for a loopback host
  std::string public_key;
  std::string host;        // with its port, if any
  std::string path;        // between the host and the project id, without slashes at its ends
  std::string project_id;  // digits
  std::string text;        // the DSN as given

  // <scheme>://<host>[/<path>]/api/<project id>/envelope/
  [[nodiscard]] std::string envelope_url() const;
};

// Fails with "invalid value for DSN: <reason>".
[[nodiscard]] base::Result<CrashDsn> parse_crash_dsn(std::string_view text);

// Replaces the user's home folder in `text` by "~": the folder `home` itself (when not empty and
// not "/"), then every "/home/<name>", "/Users/<name>" and "C:\Users\<name>" (the last in any
// letter case). A name ends at the next path separator or blank.
[[nodiscard]] std::string scrub_user_paths(std::string_view text, std::string_view home);
// Replaces the values of secrets in `text` by "[redacted]": key=value and "key": "value" forms
// whose key names an API key, token, secret or password, and "Bearer <credential>".
[[nodiscard]] std::string scrub_secrets(std::string_view text);

enum class CrashLevel { kDebug, kInfo, kWarning, kError, kFatal };

struct CrashException {
  std::string type;
  std::string value;
};

// One report before it is written as an event.
struct CrashEvent {
  CrashLevel level = CrashLevel::kError;
  std::optional<std::string> message;
  std::vector<CrashException> exceptions;
  std::string logger;  // the log target the report came from, if any
};

// The hook every report passes: the message and the exception values scrubbed (home folders,
// secrets); nothing when an exception value mentions "Indexed Database server lost" (the report
// is dropped).
[[nodiscard]] std::optional<CrashEvent> scrub_crash_event(CrashEvent event, std::string_view home);

// The "app_settings" context that travels with every report: the capture settings of the user
// (never a key, token or address), as a JSON object's text. `fps` is null when not finite.
[[nodiscard]] std::string app_settings_context(const SettingsStore& settings);

struct CrashReporterOptions {
  CrashDsn dsn;
  std::string release;                  // "brindlewood@<version>"
  std::string server_name = "brindlewood";
  std::string environment = "production";
  std::string home;                     // the home folder to scrub; empty: $HOME
  std::size_t max_breadcrumbs = 100;
  std::size_t max_queued = 100;         // reports waiting to leave; more are dropped
  std::chrono::milliseconds shutdown_timeout{2000};  // how long flush waits at exit or panic
  std::chrono::milliseconds request_timeout{5000};  // one send, connecting included
};

class CrashReporter {
 public:
  explicit CrashReporter(CrashReporterOptions options);
  ~CrashReporter();  // waits up to shutdown_timeout for queued reports, then stops
  CrashReporter(const CrashReporter&) = delete;
  CrashReporter& operator=(const CrashReporter&) = delete;

  // Scrubs, then queues one report with the scope (user, contexts, breadcrumbs) as it is now.
  void capture(CrashEvent event);
  // Adds a breadcrumb to the scope (its message scrubbed); the oldest goes beyond the limit.
  void add_breadcrumb(std::string category, std::string message, CrashLevel level);
  // The scope's user: one with this id only.
  void set_user_id(std::string id);
  // Sets (replaces) the context `name` with a JSON object's text.
  [[nodiscard]] base::Result<void> set_context(std::string name, std::string_view json_object);
  // An envelope a page prepared: its event items scrubbed (an item the hook drops is left out)
  // and given the scope where they have none of their own, session and client-report items
  // kept, any other item left out; sent through this client.
  // Fails when the text is no envelope.
  [[nodiscard]] base::Result<void> forward_envelope(std::string_view envelope);
  // Waits until every queued report left (or failed), at most `limit`; true when none is left.
  bool flush(std::chrono::milliseconds limit);
  [[nodiscard]] std::chrono::milliseconds shutdown_timeout() const;
  // "brindlewood@<version>", as the reports carry it.
  [[nodiscard]] const std::string& release() const;

 private:
  struct Impl;  // scope, queue and sender thread, in crash_reports.cpp
  std::unique_ptr<Impl> impl_;
};

// The process's client at start-up: none when `dsn` is empty (nothing configured) or invalid
// (logged); otherwise a client with the release "brindlewood@<version>".
[[nodiscard]] std::shared_ptr<CrashReporter> init_crash_reporting(std::string_view dsn, std::string_view version);

// Makes the client the process-wide one that log records and panics reach (null: none).
// Error records become reports; info and warning records become breadcrumbs.
void bind_crash_reporter(std::shared_ptr<CrashReporter> reporter);
[[nodiscard]] std::shared_ptr<CrashReporter> bound_crash_reporter();

// After the settings are loaded: the scope's user (analyticsId) and "app_settings".
void attach_settings_context(CrashReporter& reporter, const SettingsStore& settings);

// The pages' bridge to the client: "plugin:sentry|breadcrumb" {breadcrumb: {category?, message?,
// level?}} and "plugin:sentry|envelope" {envelope: text}. Added only when there is a client.
void add_crash_report_commands(CommandDispatcher& dispatcher, std::shared_ptr<CrashReporter> reporter);

// The pages' own client: a document-start script (after the bridge) that turns the page's
// uncaught errors and unhandled rejections into envelopes for "plugin:sentry|envelope", and
// its console warnings and errors into breadcrumbs; at most 10 reports and 100 breadcrumbs a
// minute, texts cut to 16 KiB. Given to the pages only when there is a client.
[[nodiscard]] std::string crash_report_page_script(std::string_view release);

}  // namespace glimmerbox::app
