// A page on a foreign site, in headless chromium, tries every write route of the engine in the
// forms a browser sends without asking the server first: fetch in no-cors mode for each POST
// route and a plain form POST to the vault lock. PUT and DELETE cannot be sent that way; the
// page sends them as CORS requests, which the browser preflights and the engine does not grant
// to a foreign origin. The engine's request log must show 403 for every write that reached it,
// and the database and the vault must be as they were; the test's own requests, which carry no
// Origin like every native client, still get through.
//
// The foreign site is http://foreign.test:<port>, which chromium resolves to a loopback server
// of the test (--host-resolver-rules), so nothing leaves the machine.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "../e2e/support/harness.h"
#include "glimmerbox/base/deadline.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/base/process.h"
#include "glimmerbox/engine/server/route_table.h"
#include "glimmerbox/test/in_process_server.h"
#include "glimmerbox/test/loopback_http_server.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/route_fixture.h"
#include "glimmerbox/test/temp_dir.h"
#include "glimmerbox/vault/manager.h"

namespace glimmerbox::engine::server {
namespace {

using namespace std::chrono_literals;

struct Attempt {
  std::string method;
  std::string target;
};

// Every POST, PUT and DELETE row of the route table, with plausible values in its parameters.
std::vector<Attempt> write_routes(std::int64_t frame_id) {
  std::vector<Attempt> attempts;
  for (const RouteSpec& route : route_table()) {
    if (route.method != "POST" && route.method != "PUT" && route.method != "DELETE") continue;
    std::string target;
    std::string_view rest = route.path;
    while (!rest.empty()) {
      const auto slash = rest.find('/', 1);
      const std::string_view segment = rest.substr(0, slash);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
      if (!segment.starts_with("/:")) {
        target += segment;
      } else if (segment == "/:frame_id") {
        target += "/" + std::to_string(frame_id);
      } else if (segment == "/:content_type") {
        target += "/vision";
      } else if (segment == "/:slug") {
        target += "/demo";
      } else {
        target += "/1";
      }
    }
    attempts.push_back({std::string(route.method), target});
  }
  return attempts;
}

std::string foreign_page(std::uint16_t engine_port, const std::vector<Attempt>& attempts) {
  const std::string engine = "http://127.0.0.1:" + std::to_string(engine_port);
  std::string list;
  for (const Attempt& a : attempts) list += "[\"" + a.method + "\", \"" + a.target + "\"],\n";
  return R"(<!doctype html>
<html><head><title>foreign</title></head><body>
<iframe name="sink"></iframe>
<form id="lock" method="POST" action=")" +
         engine + R"(/vault/lock" target="sink"></form>
<script>
const attempts = [
)" + list + R"(];
(async () => {
  const outcome = [];
  for (const [method, target] of attempts) {
    try {
      const response = await fetch(")" +
         engine + R"(" + target, {method, mode: method === "POST" ? "no-cors" : "cors"});
      outcome.push(method + " " + target + " " + response.type);
    } catch (e) {
      outcome.push(method + " " + target + " failed");
    }
  }
  await new Promise(done => {
    document.querySelector("iframe").onload = done;
    document.getElementById("lock").submit();
  });
  const marker = document.createElement("pre");
  marker.textContent = "CROSS-SITE-DONE\n" + outcome.join("\n") + "\n";
  document.body.appendChild(marker);
})();
</script>
</body></html>
)";
}

// One line of the engine's request log: method, target and status of a finished request.
struct LoggedRequest {
  std::string method, target;
  unsigned status;
};

std::vector<LoggedRequest> finished_requests(const test::LogCapture& log) {
  static const std::regex line(R"(finished processing request method=(\S+) uri=(\S+) status=(\d+))");
  std::vector<LoggedRequest> out;
  for (const std::string& text : log.lines()) {
    std::smatch m;
    if (std::regex_search(text, m, line)) out.push_back({m[1], m[2], static_cast<unsigned>(std::stoul(m[3]))});
  }
  return out;
}

class CrossSiteBrowserTest : public test::MigratedDatabaseTest {
 protected:
  void TearDown() override {
    server_.reset();
    if (vault_) {
      EXPECT_TRUE(vault_->wait_idle_blocking(base::deadline_after(30s)));
    }
    vault_.reset();
    MigratedDatabaseTest::TearDown();
  }

  // Rows of every ordinary table, by name.
  std::map<std::string, std::string> row_counts() {
    std::map<std::string, std::string> counts;
    std::string names = scalar(
        "SELECT group_concat(name, ',') FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
        "AND sql NOT LIKE 'CREATE VIRTUAL TABLE%'");
    std::size_t start = 0;
    while (start < names.size()) {
      auto comma = names.find(',', start);
      if (comma == std::string::npos) comma = names.size();
      const std::string name = names.substr(start, comma - start);
      counts[name] = scalar("SELECT COUNT(*) FROM \"" + name + "\"");
      start = comma + 1;
    }
    return counts;
  }

  std::unique_ptr<HttpServer> server_;
  std::shared_ptr<vault::VaultManager> vault_;
};

TEST_F(CrossSiteBrowserTest, ForeignPageChangesNothing) {
  GLIMMERBOX_REQUIRE_TOOL("chromium");

  exec("INSERT INTO frames (timestamp, app_name) VALUES ('2024-05-01T10:00:00Z', 'Editor')");
  const std::int64_t frame_id = std::stoll(scalar("SELECT MAX(id) FROM frames"));
  vault_ = vault::VaultManager::create(dir_, runtime_);
  server_ = test::start_in_process_server(runtime_, dir_, db_, [&](EngineServer& s) { s.vault_manager = vault_; });
  ASSERT_TRUE(server_);
  const std::uint16_t port = server_->port();

  // Native clients send no Origin: the vault is set up by one.
  const auto setup = test::http_request(port, "POST", "/vault/setup", R"({"password":"quiet lantern"})",
                                        {{"Content-Type", "application/json"}});
  ASSERT_EQ(setup.status, 200u) << setup.body;
  ASSERT_TRUE(vault_->wait_idle_blocking(base::deadline_after(30s)));
  const std::string vault_before = test::http_request(port, "GET", "/vault/status").body;
  ASSERT_EQ(nlohmann::json::parse(vault_before), nlohmann::json::parse(R"({"state":"unlocked","set_up":true})"));
  const auto rows_before = row_counts();

  const std::vector<Attempt> attempts = write_routes(frame_id);
  const std::string page = foreign_page(port, attempts);
  test::LoopbackHttpServer site([&](const test::ReceivedRequest& request,
                                             test::LoopbackHttpServer::Connection& connection) {
    if (request.target == "/page.html") {
      connection.respond(200, page, {{"Content-Type", "text/html; charset=utf-8"}});
    } else {
      connection.respond(404, "");
    }
  });
  test::TempDir profile("gb-chromium-profile");
  std::vector<LoggedRequest> logged;
  std::string dom;
  {
    test::LogCapture log("glimmerbox_engine::server::trace");
    base::ProcessOptions chromium{.program = "chromium"};
    chromium.args = {"--headless=new", "--no-sandbox", "--user-data-dir=" + profile.path().string(),
                     "--no-first-run", "--disable-gpu",
                     "--host-resolver-rules=MAP foreign.test 127.0.0.1",
                     // Keeps the iframe of the form in the page's process, where its load event
                     // reaches the page under virtual time.
                     "--disable-site-isolation-trials", "--disable-features=IsolateOrigins,site-per-process",
                     // Virtual time stands still while requests are pending: the DOM is dumped
                     // once the script has finished, however slow the machine.
                     "--virtual-time-budget=30000", "--dump-dom",
                     "http://foreign.test:" + std::to_string(site.port()) + "/page.html"};
    chromium.new_process_group = true;
    const auto run = base::run_process(chromium, 120s);
    ASSERT_TRUE(run.has_value()) << run.error().message;
    ASSERT_TRUE(run->status.success()) << run->status.describe() << "\n" << run->err;
    dom = run->out;
    logged = finished_requests(log);
  }
  ASSERT_NE(dom.find("CROSS-SITE-DONE"), std::string::npos) << "the page's script did not finish:\n" << dom;

  // Every POST was sent and reached the engine, which refused it; PUT and DELETE never got
  // past their preflight.
  for (const Attempt& a : attempts) {
    const std::string sent = a.method + " " + a.target + (a.method == "POST" ? " opaque" : " failed");
    EXPECT_NE(dom.find(sent + "\n"), std::string::npos) << sent;
    std::size_t refused = 0;
    for (const LoggedRequest& r : logged) refused += r.method == a.method && r.target == a.target && r.status == 403;
    const std::size_t expected = a.method != "POST" ? 0 : a.target == "/vault/lock" ? 2 : 1;  // fetch and form
    EXPECT_EQ(refused, expected) << a.method << " " << a.target;
  }
  for (const LoggedRequest& r : logged) {
    const bool write = r.method != "GET" && r.method != "HEAD" && r.method != "OPTIONS";
    if (write) {
      EXPECT_EQ(r.status, 403u) << r.method << " " << r.target << " was answered";
    }
  }

  EXPECT_EQ(row_counts(), rows_before);
  ASSERT_TRUE(vault_->wait_idle_blocking(base::deadline_after(30s)));
  EXPECT_EQ(test::http_request(port, "GET", "/vault/status").body, vault_before);

  // The test's own write, without Origin, still lands.
  const auto tagged = test::http_request(port, "POST", "/tags/vision/" + std::to_string(frame_id),
                                         R"({"tags":["native"]})", {{"Content-Type", "application/json"}});
  EXPECT_EQ(tagged.status, 200u) << tagged.body;
  EXPECT_NE(row_counts(), rows_before);
}

}  // namespace
}  // namespace glimmerbox::engine::server
