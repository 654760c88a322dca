// The desktop shell on a private Xvfb display:
//   - cold start: from building the GTK shell to the first window's page loaded;
//   - command round trip through the bridge (glimmerbox.invoke -> dispatcher -> answer),
//     1,000 sequential calls from the page, p50/p99 as the page's own clock sees them;
//   - baseline in the same run: a bare WebKitWebView whose script-message handler with reply
//     echoes the message, driven by the same page loop;
//   - resident memory of the process and its WebKit children with one window, after
//     --rss-secs seconds (60 by default).
// Prints "name: value unit" lines.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "glimmerbox/app/command_dispatcher.h"
#include "glimmerbox/app/gtk_shell.h"
#include "glimmerbox/base/runtime.h"
#include "glimmerbox/test/xvfb_display.h"

namespace {

using namespace glimmerbox;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

constexpr int kCalls = 1000;
constexpr int kWarmUp = 100;

// The same loop for both pages; `call` is the page's way to send one message and await its
// answer, `report` hands the figures back.
std::string page(const std::string& call, const std::string& report) {
  return R"(<!doctype html><html><body>round trips<script>
(async () => {
  const call = )" + call + R"(;
  for (let i = 0; i < )" + std::to_string(kWarmUp) + R"(; ++i) await call(i);
  const times = [];
  const begin = performance.now();
  for (let i = 0; i < )" + std::to_string(kCalls) + R"(; ++i) {
    const start = performance.now();
    await call(i);
    times.push(performance.now() - start);
  }
  const mean = (performance.now() - begin) / times.length;
  times.sort((a, b) => a - b);
  const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
  )" + report + R"(({ p50: at(0.5), p99: at(0.99), mean });
})();
</script></body></html>)";
}

// The page's clock is coarse (WebKit rounds performance.now() to about a millisecond), so the
// mean over all calls is the finer figure.
struct Figures {
  double p50 = 0;
  double p99 = 0;
  double mean = 0;
};

// The bare WebKit echo: one view, one handler with reply, nothing of ours in between.
Figures bare_webkit_echo() {
  Figures figures;
  bool done = false;
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  struct State {
    Figures* figures;
    bool* done;
  } state{&figures, &done};
  g_signal_connect(content, "script-message-with-reply-received::echo",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer data) -> gboolean {
                     auto* s = static_cast<State*>(data);
                     char* text = jsc_value_to_string(value);
                     std::string message = text;
                     g_free(text);
                     if (message.starts_with("done:")) {
                       const Json result = Json::parse(message.substr(5));
                       s->figures->p50 = result["p50"].get<double>();
                       s->figures->p99 = result["p99"].get<double>();
                       s->figures->mean = result["mean"].get<double>();
                       *s->done = true;
                     }
                     JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), message.c_str());
                     webkit_script_message_reply_return_value(reply, answer);
                     g_object_unref(answer);
                     return TRUE;
                   }),
                   &state);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "echo", nullptr);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  g_object_unref(content);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 640, 400);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  const std::string html = page(
      "(i) => window.webkit.messageHandlers.echo.postMessage(JSON.stringify({ cmd: 'echo', args: { n: i } }))",
      "((r) => window.webkit.messageHandlers.echo.postMessage('done:' + JSON.stringify(r)))");
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html.c_str(), "http://localhost/");
  const auto deadline = Clock::now() + std::chrono::seconds(120);
  while (!done && Clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  gtk_widget_destroy(window);
  return figures;
}

long rss_kb(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

// This process and every process below it (WebKit's web and network processes).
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
  for (const int pid : tree) total += rss_kb(pid);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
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
              page("(i) => glimmerbox.invoke('echo', { n: i })", "((r) => glimmerbox.emit('bridge-figures', r))"));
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
  gtk.on_window_event([&](const app::WindowEvent& event) {
    if (event.kind == app::WindowEventKind::kLoadFinished && cold_start_ms < 0) {
      cold_start_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }
  });
  Figures ours;
  gtk.listen("bridge-figures", [&](const std::string& payload) {
    const Json result = Json::parse(payload);
    ours = {result["p50"].get<double>(), result["p99"].get<double>(), result["mean"].get<double>()};
    gtk.quit();
  });
  gtk.dispatch_after(std::chrono::seconds(120), [&] { gtk.quit(); });
  if (auto created = gtk.create_window({.label = "main", .url = "app://localhost/index.html", .width = 640, .height = 400});
      !created) {
    std::cerr << created.error().message << "\n";
    return 1;
  }
  gtk.run();
  const Figures bare = bare_webkit_echo();

  std::cout << "cold_start_to_load_finished: " << cold_start_ms << " ms\n";
  std::cout << "bridge_round_trip_p50: " << ours.p50 << " ms\n";
  std::cout << "bridge_round_trip_p99: " << ours.p99 << " ms\n";
  std::cout << "bare_webkit_echo_p50: " << bare.p50 << " ms\n";
  std::cout << "bare_webkit_echo_p99: " << bare.p99 << " ms\n";
  std::cout << "bridge_round_trip_mean: " << ours.mean << " ms\n";
  std::cout << "bare_webkit_echo_mean: " << bare.mean << " ms\n";
  if (bare.mean > 0) std::cout << "bridge_over_bare_mean: " << ours.mean / bare.mean << " x\n";
  if (bare.p50 > 0) std::cout << "bridge_over_bare_p50: " << ours.p50 / bare.p50 << " x\n";
  if (bare.p99 > 0) std::cout << "bridge_over_bare_p99: " << ours.p99 / bare.p99 << " x\n";

  gtk.dispatch_after(std::chrono::seconds(rss_secs), [&] { gtk.quit(); });
  gtk.run();
  std::cout << "rss_one_window_after_" << rss_secs << "s: " << tree_rss_kb() / 1024.0 << " MB\n";
  return 0;
}
