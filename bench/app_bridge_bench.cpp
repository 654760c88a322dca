// The desktop shell on a private Xvfb display:
//   - cold start: from building the GTK shell to the first window's page loaded; baseline: a
//     fresh process of this benchmark (--bare-cold-start) doing the same with a bare
//     WebKitWebView and a page given as text, from gtk_init to its load-finished (median of 3);
//   - command round trip through the bridge (glimmerbox.invoke -> dispatcher -> answer),
//     rounds of 1,000 sequential calls from the page, p50/p99 over all rounds as the page's
//     own clock sees them, and the median of the rounds' means;
//   - baseline in the same run: a bare WebKitWebView whose script-message handler with reply
//     echoes the message, driven by the same page loop; its rounds alternate with ours, so
//     that both see the same load of a shared machine;
//   - resident memory of the process and its WebKit children with one window, after
//     --rss-secs seconds (60 by default), measured before the baseline runs and without the
//     benchmark's own Xvfb.
// Prints "name: value unit" lines. `--bare-cold-start [page.html]` runs the baseline alone and
// prints its milliseconds; `--bare-hold SECONDS` opens the small page and keeps it open SECONDS
// after its load, printing nothing.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "glimmerbox/app/command_dispatcher.h"
#include "glimmerbox/app/gtk_shell.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/test/xvfb_display.h"

namespace {

using namespace glimmerbox;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

constexpr int kCalls = 1000;
constexpr int kWarmUp = 100;

constexpr int kRounds = 7;

// The same loop for both pages; `call` is the page's way to send one message and await its
// answer, `report` hands a round's times back, `arm` makes `round` callable from outside.
std::string page(const std::string& call, const std::string& report, const std::string& arm) {
  return R"(<!doctype html><html><body>round trips<script>
const call = )" + call + R"(;
const report = )" + report + R"(;
let warmed = false;
async function round() {
  if (!warmed) {
    for (let i = 0; i < )" + std::to_string(kWarmUp) + R"(; ++i) await call(i);
    warmed = true;
  }
  const times = [];
  const begin = performance.now();
  for (let i = 0; i < )" + std::to_string(kCalls) + R"(; ++i) {
    const start = performance.now();
    await call(i);
    times.push(performance.now() - start);
  }
  report({ mean: (performance.now() - begin) / times.length, times });
}
)" + arm + R"(
</script></body></html>)";
}

// The page's clock is coarse (WebKit rounds performance.now() to about a millisecond), so the
// mean over all calls is the finer figure.
struct Figures {
  double p50 = 0;
  double p99 = 0;
  double mean = 0;
};

// One side's rounds: every call's time, and each round's mean.
struct Rounds {
  std::vector<double> times;
  std::vector<double> means;
  bool reported = false;  // the latest round's figures arrived

  void add(const std::string& payload) {
    const Json result = Json::parse(payload);
    means.push_back(result["mean"].get<double>());
    for (const auto& t : result["times"]) times.push_back(t.get<double>());
    reported = true;
  }
  Figures figures() const {
    if (times.empty()) return {};
    std::vector<double> sorted = times;
    std::sort(sorted.begin(), sorted.end());
    std::vector<double> round_means = means;
    std::sort(round_means.begin(), round_means.end());
    const auto at = [&sorted](double q) {
      return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * static_cast<double>(sorted.size())))];
    };
    return {at(0.5), at(0.99), round_means[round_means.size() / 2]};
  }
};

// Runs the main loop until `done` or a minute has passed; false on the time-out.
bool wait_for(const bool& done) {
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (!done && Clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  return done;
}

// The bare WebKit echo: one view, one handler with reply, nothing of ours in between. Its
// page reports a round as a message starting "done:".
struct BareEcho {
  Rounds rounds;
  bool loaded = false;
  GtkWidget* window = nullptr;
  GtkWidget* view = nullptr;

  BareEcho() {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-with-reply-received::echo",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer data) -> gboolean {
                       auto* self = static_cast<BareEcho*>(data);
                       char* text = jsc_value_to_string(value);
                       std::string message = text;
                       g_free(text);
                       if (message.starts_with("done:")) self->rounds.add(message.substr(5));
                       JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), message.c_str());
                       webkit_script_message_reply_return_value(reply, answer);
                       g_object_unref(answer);
                       return TRUE;
                     }),
                     this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "echo", nullptr);
    view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
    g_object_unref(content);
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                       if (event == WEBKIT_LOAD_FINISHED) static_cast<BareEcho*>(data)->loaded = true;
                     }),
                     this);
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 640, 400);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);
    const std::string html = page(
        "(i) => window.webkit.messageHandlers.echo.postMessage(JSON.stringify({ cmd: 'echo', args: { n: i } }))",
        "(r) => window.webkit.messageHandlers.echo.postMessage('done:' + JSON.stringify(r))", "");
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html.c_str(), "http://localhost/");
  }
  ~BareEcho() { gtk_widget_destroy(window); }

  bool round() {
    rounds.reported = false;
    webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), "round()", -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
    return wait_for(rounds.reported);
  }
};

// The baseline of the cold start, run in a process of its own so that nothing of ours (and
// no web process already started) is in it: GTK, one bare view, a small page given as text,
// or the page of `file` (the application's own built page, for scenarios/app_start.sh).
// With `hold_secs`, the view stays open that long after its load (the memory of a bare view,
// the floor under any page of ours, for scenarios/app_start.sh).
int bare_cold_start(const char* file = nullptr, int hold_secs = 0) {
  const auto start = Clock::now();
  if (gtk_init_check(nullptr, nullptr) == FALSE) return 1;
  GtkWidget* view = webkit_web_view_new();
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 640, 400);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer hold) {
                     if (event != WEBKIT_LOAD_FINISHED) return;
                     // For a caller timing the whole process from its launch, as the
                     // application's start is timed (scenarios/app_start.sh).
                     std::fputs("bare view: page loaded\n", stderr);
                     std::fflush(stderr);
                     if (hold == nullptr) {
                       gtk_main_quit();
                       return;
                     }
                     g_timeout_add_seconds(static_cast<guint>(GPOINTER_TO_INT(hold)), +[](gpointer) -> gboolean {
                       gtk_main_quit();
                       return G_SOURCE_REMOVE;
                     }, nullptr);
                   }),
                   GINT_TO_POINTER(hold_secs));
  if (file != nullptr) {
    const std::string uri = "file://" + std::filesystem::absolute(file).string();
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri.c_str());
  } else {
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><html><body>cold</body></html>", "http://localhost/");
  }
  gtk_widget_show_all(window);
  g_timeout_add_seconds(60 + static_cast<guint>(hold_secs), +[](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }, nullptr);
  gtk_main();
  if (hold_secs == 0) std::cout << std::chrono::duration<double, std::milli>(Clock::now() - start).count() << "\n";
  return 0;
}

// Median of three fresh processes' bare cold starts; -1 when one failed.
double bare_cold_start_ms() {
  std::vector<double> times;
  for (int run = 0; run < 3; ++run) {
    base::ProcessOptions options;
    options.program = std::filesystem::read_symlink("/proc/self/exe").string();
    options.args = {"--bare-cold-start"};
    auto output = base::run_process(options, std::chrono::seconds(90));
    if (!output || !output->status.success()) return -1;
    times.push_back(std::strtod(output->out.c_str(), nullptr));
  }
  std::sort(times.begin(), times.end());
  return times[1];
}

long rss_kb(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

// This process and every process below it (WebKit's web and network processes), except the
// Xvfb this benchmark starts for itself: the application does not bring one where a display
// exists.
long tree_rss_kb() {
  std::map<int, int> parent;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    parent[std::stoi(name)] = ppid;
  }
  std::set<int> tree{static_cast<int>(::getpid())};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : parent) {
      if (tree.contains(ppid) && tree.insert(pid).second) grew = true;
    }
  }
  long total = 0;
  for (const int pid : tree) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name != "Xvfb") total += rss_kb(pid);
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--bare-cold-start") return bare_cold_start();
  if (argc == 3 && std::string(argv[1]) == "--bare-cold-start") return bare_cold_start(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "--bare-hold") return bare_cold_start(nullptr, std::atoi(argv[2]));
  int rss_secs = 60;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--rss-secs") rss_secs = std::atoi(argv[i + 1]);
  }
  auto display = test::XvfbDisplay::start({.width = 1280, .height = 800});
  if (!display) {
    std::cerr << "Xvfb: " << display.error().message << "\n";
    return 1;
  }
  ::setenv("DISPLAY", (*display)->display().c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);

  auto assets = std::make_shared<app::MemoryAssetSource>();
  assets->add("index.html", "text/html",
              page("(i) => glimmerbox.invoke('echo', { n: i })", "(r) => glimmerbox.emit('bridge-figures', r)",
                   "glimmerbox.listen('go', () => round());"));
  const auto start = Clock::now();
  auto shell = app::make_gtk_shell({.assets = assets, .ephemeral = true, .software_rendering = true});
  if (!shell) {
    std::cerr << shell.error().message << "\n";
    return 1;
  }
  app::Shell& gtk = **shell;
  base::Runtime runtime;
  app::CommandDispatcher dispatcher(gtk, runtime);
  dispatcher.add(app::sync_command("echo", [](const app::CommandContext& ctx) -> app::CommandResult {
    auto n = ctx.arg<int>("n");
    if (!n) return std::unexpected(n.error());
    return Json(*n);
  }));
  dispatcher.install();

  double cold_start_ms = -1;
  bool loaded = false;
  gtk.on_window_event([&](const app::WindowEvent& event) {
    if (event.kind == app::WindowEventKind::kLoadFinished && cold_start_ms < 0) {
      cold_start_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      loaded = true;
    }
  });
  Rounds ours;
  Rounds bare_rounds;
  gtk.listen("bridge-figures", [&](const std::string& payload) { ours.add(payload); });
  if (auto created = gtk.create_window({.label = "main", .url = "app://localhost/index.html", .width = 640, .height = 400});
      !created) {
    std::cerr << created.error().message << "\n";
    return 1;
  }
  if (!wait_for(loaded)) {
    std::cerr << "the page did not load\n";
    return 1;
  }
  // Memory first, with our window alone: the baseline's view brings a web context (and a
  // network process) of its own, which is none of ours.
  gtk.dispatch_after(std::chrono::seconds(rss_secs), [&] { gtk.quit(); });
  gtk.run();
  const double rss_mb = tree_rss_kb() / 1024.0;

  {
    BareEcho bare_echo;
    if (!wait_for(bare_echo.loaded)) {
      std::cerr << "the baseline page did not load\n";
      return 1;
    }
    const auto our_round = [&] {
      ours.reported = false;
      (void)gtk.emit_to("main", "go", "null");
      return wait_for(ours.reported);
    };
    for (int r = 0; r < kRounds; ++r) {
      // Who goes first alternates, so neither always follows the other's garbage.
      const bool ok = r % 2 == 0 ? our_round() && bare_echo.round() : bare_echo.round() && our_round();
      if (!ok) {
        std::cerr << "a round did not finish\n";
        return 1;
      }
    }
    bare_rounds = std::move(bare_echo.rounds);
  }
  const Figures mine = ours.figures();
  const Figures bare = bare_rounds.figures();
  const double bare_cold_ms = bare_cold_start_ms();

  std::cout << "cold_start_to_load_finished: " << cold_start_ms << " ms\n";
  std::cout << "bare_webkit_cold_start: " << bare_cold_ms << " ms\n";
  if (bare_cold_ms > 0) std::cout << "cold_start_over_bare: " << cold_start_ms / bare_cold_ms << " x\n";
  std::cout << "rounds: " << kRounds << " of " << kCalls << " calls each side, alternating\n";
  std::cout << "bridge_round_trip_p50: " << mine.p50 << " ms\n";
  std::cout << "bridge_round_trip_p99: " << mine.p99 << " ms\n";
  std::cout << "bare_webkit_echo_p50: " << bare.p50 << " ms\n";
  std::cout << "bare_webkit_echo_p99: " << bare.p99 << " ms\n";
  std::cout << "bridge_round_trip_mean: " << mine.mean << " ms\n";
  std::cout << "bare_webkit_echo_mean: " << bare.mean << " ms\n";
  if (bare.mean > 0) std::cout << "bridge_over_bare_mean: " << mine.mean / bare.mean << " x\n";
  if (bare.p50 > 0) std::cout << "bridge_over_bare_p50: " << mine.p50 / bare.p50 << " x\n";
  if (bare.p99 > 0) std::cout << "bridge_over_bare_p99: " << mine.p99 / bare.p99 << " x\n";

  std::cout << "rss_one_window_after_" << rss_secs << "s: " << rss_mb << " MB\n";
  return 0;
}
