#pragma once
// One start of the application for the end-to-end tests, as the executable makes it: its own
// setup with its real engine (the embedded starter on `port`), on the headless shell, without
// file logging, desktop entries, calendar publishers or the health loop. Shut down when
// destroyed. The test calls app->setup() and dispatcher.install() itself.

#include <chrono>
#include <cstdint>
#include <memory>

#include <nlohmann/json.hpp>

#include "fake_shell.h"
#include "glimmerbox/app/command_dispatcher.h"
#include "glimmerbox/app/embedded_engine.h"
#include "glimmerbox/app/startup.h"
#include "glimmerbox/base/runtime.h"

namespace glimmerbox::app::e2e {

struct RunningApp {
  explicit RunningApp(std::uint16_t port, std::shared_ptr<CredentialStore> credentials = nullptr) {
    DesktopAppOptions options;
    options.engine.starter = make_embedded_engine_starter(EmbeddedEngineOptions{.port = port});
    options.file_logging = false;
    options.calendar_publishers = false;
    options.register_desktop_entries = false;
    options.health_loop = false;
    options.credentials = std::move(credentials);
    app = std::make_unique<DesktopApp>(shell, runtime, dispatcher, std::move(options));
  }
  ~RunningApp() {
    if (app) app->shutdown();
  }
  // A command of the pages, as the onboarding window sends it.
  CommandAnswer invoke(const char* command, const nlohmann::ordered_json& args = nlohmann::ordered_json::object()) {
    return shell.invoke("onboarding", command, args.dump(), std::chrono::seconds(120));
  }

  base::Runtime runtime;
  fakes::FakeShell shell;
  CommandDispatcher dispatcher{shell, runtime};
  std::unique_ptr<DesktopApp> app;
};

}  // namespace glimmerbox::app::e2e
