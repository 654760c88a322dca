// Crash reports: what the scrub takes out of a report (home folders, secrets, one storage error),
// the DSN forms the client accepts, the settings summary, and the envelopes themselves as the
// service's own SDK (@sentry/core under node) reads them at a loopback stand-in of the service;
// the pages' own script, run under node, reporting through the bridge and the native client.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fake_shell.h"
#include "glimmerbox/app/command_dispatcher.h"
#include "glimmerbox/app/crash_reports.h"
#include "glimmerbox/app/settings.h"
#include "glimmerbox/app/startup.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

constexpr std::string_view kHome = "/home/alice";

TEST(CrashScrub, HomeFoldersLeaveEveryText) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {R"(C:\Users\Alice\AppData\Local\x.log)", R"(~\AppData\Local\x.log)"},
      {R"(c:\users\alice\x)", R"(~\x)"},
      {"/Users/bob/Library/x", "~/Library/x"},
      {"/users/bob/x", "/users/bob/x"},  // the Unix pattern keeps its case
      {R"(C:\Users\Alice Smith\x)", R"(~ Smith\x)"},
      {"open /home/alice/.glimmerbox/db.sqlite: busy", "open ~/.glimmerbox/db.sqlite: busy"},
      {"/home/bob/a and /home/alice", "~/a and ~"},
      {"/home/ and /Users//x", "/home/ and /Users//x"},  // no name, nothing to hide
      {"no paths", "no paths"},
  };
  for (const Case& c : cases) EXPECT_EQ(scrub_user_paths(c.in, kHome), c.out) << c.in;
  // A home outside /home is found by its own name.
  EXPECT_EQ(scrub_user_paths("/srv/people/carol/data", "/srv/people/carol/"), "~/data");
  EXPECT_EQ(scrub_user_paths("/x", "/"), "/x");
}

TEST(CrashScrub, SecretsLeaveEveryText) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"GET /sign-in?api_key=abc123&next=1", "GET /sign-in?api_key=[redacted]&next=1"},
      {R"({"apiKey": "sk-1\"x", "name": "n"})", R"({"apiKey": "[redacted]", "name": "n"})"},
      {R"({"deepgram_api_key":"dg"})", R"({"deepgram_api_key":"[redacted]"})"},
      {"Authorization: Bearer eyJ.abc-_", "Authorization: [redacted] [redacted]"},
      {"x-api-key=k1 password: p2, access_token='t3'", "x-api-key=[redacted] password: [redacted], access_token='[redacted]'"},
      {"sent with bearer  abc/def= to the host", "sent with bearer  [redacted] to the host"},
      {"no secrets here: 42", "no secrets here: 42"},
      {"token", "token"},
  };
  for (const Case& c : cases) EXPECT_EQ(scrub_secrets(c.in), c.out) << c.in;
}

TEST(CrashScrub, HookScrubsMessageAndValuesAndDropsTheStorageError) {
  CrashEvent event{.level = CrashLevel::kError,
                   .message = "failed in /Users/bob/x with token=t0",
                   .exceptions = {{"Error", R"(C:\Users\Alice\x)"}, {"Error", "fine"}},
                   .logger = "brindlewood"};
  std::optional<CrashEvent> scrubbed = scrub_crash_event(event, kHome);
  ASSERT_TRUE(scrubbed);
  EXPECT_EQ(scrubbed->message, "failed in ~/x with token=[redacted]");
  EXPECT_EQ(scrubbed->exceptions[0].value, R"(~\x)");
  EXPECT_EQ(scrubbed->exceptions[1].value, "fine");

  event.exceptions.push_back({"UnknownError", "Connection to Indexed Database server lost. Refresh the page."});
  EXPECT_FALSE(scrub_crash_event(event, kHome));

  const std::optional<CrashEvent> bare = scrub_crash_event(CrashEvent{}, kHome);
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->message);
  EXPECT_TRUE(bare->exceptions.empty());
}

TEST(CrashDsn, AcceptsTheServiceFormAndRefusesPlainHttpOffTheMachine) {
  base::Result<CrashDsn> dsn = parse_crash_dsn("https://0123456789abcdef0123456789abcdef@o1.ingest.example/42");
  ASSERT_TRUE(dsn) << dsn.error().message;
  EXPECT_EQ(dsn->public_key, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(dsn->envelope_url(), "https://o1.ingest.example/api/42/envelope/");
  dsn = parse_crash_dsn("http://key:old-secret@127.0.0.1:9000/base/path/7");
  ASSERT_TRUE(dsn) << dsn.error().message;
  EXPECT_EQ(dsn->public_key, "key");
  EXPECT_EQ(dsn->envelope_url(), "http://127.0.0.1:9000/base/path/api/7/envelope/");

  const std::map<std::string, std::string> refused = {
      {"not a dsn", "invalid value for DSN: no scheme"},
      {"https://host.example/42", "invalid value for DSN: no public key"},
      {"https://k@host.example/project", "invalid value for DSN: the project id must be a number"},
      {"https://k@host.example", "invalid value for DSN: no host or project"},
      {"http://k@reports.example/42", "invalid value for DSN: the scheme must be https (http only for a loopback host)"},
      {"http://k@127.0.0.1.evil.example/42",
       "invalid value for DSN: the scheme must be https (http only for a loopback host)"},
  };
  for (const auto& [text, message] : refused) {
    const base::Result<CrashDsn> bad = parse_crash_dsn(text);
    ASSERT_FALSE(bad) << text;
    EXPECT_EQ(bad.error().message, message) << text;
  }
  // Nothing configured, or something invalid: no client at all.
  EXPECT_EQ(init_crash_reporting("", "0.1.0"), nullptr);
  EXPECT_EQ(init_crash_reporting("http://k@reports.example/42", "0.1.0"), nullptr);
}

TEST(CrashContext, SummarisesTheCaptureSettingsWithoutSecrets) {
  SettingsStore settings = SettingsStore::defaults();
  settings.recording.fps = std::numeric_limits<float>::quiet_NaN();
  settings.recording.audio_devices = {"Mic (input)", "Speakers (output)"};
  settings.recording.ignored_urls = {"bank.example"};
  settings.recording.deepgram_api_key = "dg-secret";
  settings.user.token = "user-token";
  const Json context = Json::parse(app_settings_context(settings));
  EXPECT_TRUE(context["fps"].is_null());
  EXPECT_EQ(context["audio_device_count"], 2);
  EXPECT_EQ(context["ignored_urls_count"], 1);
  EXPECT_EQ(context["ai_preset_count"], settings.ai_presets.size());
  EXPECT_EQ(context["port"], settings.recording.port);
  EXPECT_EQ(context.size(), 23u);
  const std::string text = context.dump();
  EXPECT_EQ(text.find("dg-secret"), std::string::npos);
  EXPECT_EQ(text.find("user-token"), std::string::npos);
  EXPECT_EQ(text.find("bank.example"), std::string::npos);
}

// The loopback stand-in of the service: node printing each envelope as the SDK parsed it.
class EnvelopeReceiver {
 public:
  base::Result<void> start() {
    base::ProcessOptions options;
    options.program = "node";
    options.args = {std::string(GLIMMERBOX_APP_CRASH_FIXTURES) + "/envelope_receiver.js", GLIMMERBOX_CRASH_ORACLE_MODULE};
    auto child = base::spawn_process(options);
    if (!child) return std::unexpected(child.error());
    child_.emplace(std::move(*child));
    auto first = next();
    if (!first) return std::unexpected(first.error());
    port_ = (*first)["port"].get<int>();
    return {};
  }
  int port() const { return port_; }
  base::Result<Json> next() {
    auto line = child_->read_line(base::ChildStream::kStdout, base::deadline_after(20s));
    if (!line) return std::unexpected(line.error());
    if (!*line) return base::fail(base::ErrorCode::kClosed, "receiver ended: " + child_->take_output(base::ChildStream::kStderr));
    return Json::parse(**line);
  }
  // The next `count` envelopes; fails on one the SDK could not read.
  base::Result<std::vector<Json>> take(int count) {
    std::vector<Json> out;
    for (int i = 0; i < count; ++i) {
      base::Result<Json> envelope = next();
      if (!envelope) return std::unexpected(envelope.error());
      if (envelope->contains("error")) {
        return base::fail(base::ErrorCode::kInvalidInput, "the SDK could not read: " + envelope->dump());
      }
      out.push_back(std::move(*envelope));
    }
    return out;
  }
  ~EnvelopeReceiver() {
    if (child_) (void)child_->terminate(1s);
  }

 private:
  std::optional<base::Child> child_;
  int port_ = 0;
};

// The one event of a parsed envelope (its payload as the SDK handed it: text or a value).
Json event_of(const Json& envelope) {
  for (const Json& item : envelope["items"]) {
    if (item[0]["type"] == "event") return item[1].is_string() ? Json::parse(item[1].get<std::string>()) : item[1];
  }
  return nullptr;
}

TEST(CrashEnvelopes, ReportsReachTheServiceAsItsOwnSdkReadsThemScrubbedAndWithTheSettings) {
  GLIMMERBOX_REQUIRE_TOOL("node");
  GLIMMERBOX_REQUIRE_PRESENT(std::filesystem::exists(std::string(GLIMMERBOX_CRASH_ORACLE_MODULE) + "/package.json"),
                             "the npm package @sentry/core (scripts/install-deps.sh)");
  EnvelopeReceiver service;
  ASSERT_TRUE(service.start());
  const std::string key = "0123456789abcdef0123456789abcdef";
  const std::string dsn_text = "http://" + key + "@127.0.0.1:" + std::to_string(service.port()) + "/42";
  base::Result<CrashDsn> dsn = parse_crash_dsn(dsn_text);
  ASSERT_TRUE(dsn) << dsn.error().message;
  auto reporter = std::make_shared<CrashReporter>(
      CrashReporterOptions{.dsn = *dsn, .release = "brindlewood@0.1.0", .home = std::string(kHome)});
  SettingsStore settings = SettingsStore::defaults();
  settings.recording.analytics_id = "analytics-7";
  attach_settings_context(*reporter, settings);
  bind_crash_reporter(reporter);

  // Log records: info and warnings become breadcrumbs of the next report, errors reports.
  base::logger("brindlewood::test")->info("engine started in /home/alice/.glimmerbox");
  base::logger("brindlewood::test")->error("cannot open /home/alice/db.sqlite (api_key=k9) é");
  // A page's envelope: its event scrubbed, its attachment left out; one with the storage error
  // sends nothing.
  const std::string page_event = R"({"event_id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","message":"page failed at /Users/bob/x",)"
                                 R"("exception":{"values":[{"type":"TypeError","value":"C:\\Users\\Alice\\y"}]}})";
  ASSERT_TRUE(reporter->forward_envelope(R"({"event_id":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})"
                                         "\n{\"type\":\"event\",\"length\":" + std::to_string(page_event.size()) + "}\n" +
                                         page_event + "\n{\"type\":\"attachment\",\"length\":6}\nsecret\n"));
  ASSERT_TRUE(reporter->forward_envelope(
      "{}\n{\"type\":\"event\"}\n{\"exception\":{\"values\":[{\"value\":\"Indexed Database server lost\"}]}}\n"));
  EXPECT_FALSE(reporter->forward_envelope("not an envelope"));
  // A panic: reported at fatal level and waited for before the previous hook runs.
  bool previous_ran = false;
  const test::TempDir panic_dir("gb-crash");
  make_panic_logger(panic_dir.path(), [&](const base::PanicInfo&) {
    previous_ran = reporter->flush(0ms);
  })(base::PanicInfo{.thread = "glimmerbox-server", .location = "a.cpp:1:2", .message = "boom", .context = "task"});
  EXPECT_TRUE(previous_ran) << "the panic report had not left when the previous hook ran";
  bind_crash_reporter(nullptr);
  ASSERT_TRUE(reporter->flush(10s));

  base::Result<std::vector<Json>> taken = service.take(3);
  ASSERT_TRUE(taken) << taken.error().message;
  const std::vector<Json>& envelopes = *taken;
  for (const Json& envelope : envelopes) {
    EXPECT_EQ(envelope["path"], "/api/42/envelope/");
    EXPECT_EQ(envelope["contentType"], "application/x-sentry-envelope");
    const std::string auth = envelope["auth"].get<std::string>();
    EXPECT_NE(auth.find("sentry_version=7"), std::string::npos) << auth;
    EXPECT_NE(auth.find("sentry_key=" + key), std::string::npos) << auth;
    EXPECT_EQ(envelope["header"]["dsn"], dsn_text);
    EXPECT_EQ(envelope.dump().find("/home/alice"), std::string::npos) << envelope.dump();
    EXPECT_EQ(envelope.dump().find("k9"), std::string::npos) << envelope.dump();
  }

  const Json logged = event_of(envelopes[0]);
  EXPECT_EQ(logged["level"], "error");
  EXPECT_EQ(logged["logger"], "brindlewood::test");
  EXPECT_EQ(logged["message"]["formatted"], "cannot open ~/db.sqlite (api_key=[redacted]) é");
  EXPECT_EQ(logged["release"], "brindlewood@0.1.0");
  EXPECT_EQ(logged["server_name"], "brindlewood");
  EXPECT_EQ(logged["environment"], "production");
  EXPECT_EQ(logged["user"], (Json{{"id", "analytics-7"}}));
  EXPECT_EQ(logged["contexts"]["app_settings"], Json::parse(app_settings_context(settings)));
  const Json& crumbs = logged["breadcrumbs"]["values"];
  ASSERT_FALSE(crumbs.empty());
  EXPECT_EQ(crumbs.back()["message"], "engine started in ~/.glimmerbox");
  EXPECT_EQ(crumbs.back()["category"], "brindlewood::test");

  const Json from_page = event_of(envelopes[1]);
  EXPECT_EQ(from_page["message"], "page failed at ~/x");
  EXPECT_EQ(from_page["exception"]["values"][0]["value"], R"(~\y)");
  ASSERT_EQ(envelopes[1]["items"].size(), 1u) << "the page's attachment went out";

  const Json panic = event_of(envelopes[2]);
  EXPECT_EQ(panic["level"], "fatal");
  EXPECT_EQ(panic["message"]["formatted"], "panic on thread 'glimmerbox-server' at a.cpp:1:2: boom");
}

// The pages' script in a stand-in page under node: what it hands the bridge goes through the
// crash-report commands and the native client to the stand-in service, which reads it with
// the service's SDK.
TEST(CrashEnvelopes, PageErrorsReachTheServiceThroughTheBridgeScrubbedAndWithinTheLimits) {
  GLIMMERBOX_REQUIRE_TOOL("node");
  GLIMMERBOX_REQUIRE_PRESENT(std::filesystem::exists(std::string(GLIMMERBOX_CRASH_ORACLE_MODULE) + "/package.json"),
                             "the npm package @sentry/core (scripts/install-deps.sh)");
  const test::TempDir dir("gb-crash-page");
  const auto script = dir.path() / "crash_reports.js";
  {
    std::ofstream out(script);
    out << crash_report_page_script("brindlewood@0.1.0");
  }
  base::ProcessOptions page;
  page.program = "node";
  page.args = {std::string(GLIMMERBOX_APP_CRASH_FIXTURES) + "/page_script_harness.js", script.string()};
  base::Result<base::ProcessOutput> ran = base::run_process(page, 30s);
  ASSERT_TRUE(ran) << ran.error().message;
  ASSERT_TRUE(base::check_success("node", *ran)) << ran->err;
  std::vector<Json> calls;
  Json done;
  std::istringstream lines(ran->out);
  for (std::string line; std::getline(lines, line);) {
    Json call = Json::parse(line);
    (call.contains("done") ? done : calls.emplace_back()) = std::move(call);
  }
  ASSERT_TRUE(done.is_object()) << ran->out << ran->err;
  EXPECT_EQ(done["consoleCalls"], 2) << "the page's console lost its output";
  std::vector<Json> envelope_calls;
  std::vector<Json> crumb_calls;
  for (const Json& call : calls) {
    (call["cmd"] == "plugin:sentry|envelope" ? envelope_calls : crumb_calls).push_back(call);
  }
  EXPECT_EQ(envelope_calls.size(), 10u) << "a minute's reports of one page";
  ASSERT_EQ(crumb_calls.size(), 2u);
  EXPECT_EQ(crumb_calls[0]["cmd"], "plugin:sentry|breadcrumb");
  EXPECT_EQ(crumb_calls[1]["args"]["breadcrumb"]["message"].get<std::string>().size(), 16384u);
  EXPECT_EQ(crumb_calls[1]["args"]["breadcrumb"]["level"], "warning");

  EnvelopeReceiver service;
  ASSERT_TRUE(service.start());
  base::Result<CrashDsn> dsn = parse_crash_dsn("http://k@127.0.0.1:" + std::to_string(service.port()) + "/42");
  ASSERT_TRUE(dsn) << dsn.error().message;
  auto reporter = std::make_shared<CrashReporter>(
      CrashReporterOptions{.dsn = *dsn, .release = "brindlewood@0.1.0", .home = std::string(kHome)});
  fakes::FakeShell shell;
  base::Runtime runtime;
  CommandDispatcher dispatcher(shell, runtime);
  add_crash_report_commands(dispatcher, reporter);
  dispatcher.install();
  ASSERT_TRUE(shell.create_window({.label = "home", .url = "app://localhost/timeline"}));
  for (const Json& call : calls) {
    EXPECT_EQ(shell.invoke("home", call["cmd"].get<std::string>(), call["args"].dump()), CommandAnswer("null")) << call.dump();
  }
  ASSERT_TRUE(reporter->flush(10s));

  base::Result<std::vector<Json>> envelopes = service.take(4);
  ASSERT_TRUE(envelopes) << envelopes.error().message;
  std::vector<Json> events;
  for (const Json& envelope : *envelopes) {
    events.push_back(event_of(envelope));
    const std::string text = envelope.dump();
    for (const char* leak : {"/home/alice", "abc123", "k-77", "what+I+typed", "v=3", "k=1"}) {
      EXPECT_EQ(text.find(leak), std::string::npos) << leak << " in " << text;
    }
  }
  const Json& thrown = events[0]["exception"]["values"][0];
  EXPECT_EQ(thrown["type"], "TypeError");
  EXPECT_EQ(thrown["value"], "cannot open ~/.glimmerbox/db.sqlite");
  EXPECT_EQ(thrown["mechanism"]["type"], "onerror");
  const Json& frames = thrown["stacktrace"]["frames"];
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames[frames.size() - 1]["function"], "openDatabase") << "frames run oldest first";
  EXPECT_EQ(frames[frames.size() - 2]["function"], "start");
  EXPECT_EQ(frames.back()["filename"], "app://localhost/assets/page.js");
  EXPECT_EQ(events[0]["release"], "brindlewood@0.1.0");
  EXPECT_EQ(events[0]["platform"], "javascript");
  EXPECT_EQ(events[0]["request"]["url"], "app://localhost/timeline");

  const Json& rejected = events[1]["exception"]["values"][0];
  EXPECT_EQ(rejected["type"], "UnhandledRejection");
  EXPECT_EQ(rejected["value"], "Non-Error promise rejection captured with value: refused: token=[redacted]");

  const Json& opaque = events[2]["exception"]["values"][0];
  EXPECT_EQ(opaque["value"], "Script error.");
  EXPECT_EQ(opaque["stacktrace"]["frames"][0]["filename"], "app://localhost/other.js");

  // The console's breadcrumbs travel with the next report, scrubbed like the native ones.
  const Json& crumbs = events[3]["breadcrumbs"]["values"];
  ASSERT_EQ(crumbs.size(), 2u);
  EXPECT_EQ(crumbs[0]["category"], "console");
  EXPECT_EQ(crumbs[0]["level"], "error");
  EXPECT_EQ(crumbs[0]["message"], R"(save failed {"api_key":"[redacted]"} RangeError: too far)");
}

}  // namespace
}  // namespace glimmerbox::app
