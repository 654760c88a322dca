#pragma once
// A private pulseaudio daemon for one test: its own folder (HOME, runtime and state), a Unix
// socket without authentication, and three devices:
//   - "Speakers": null sink `spk`, the default sink;
//   - "MicFeed": null sink `micfeed` that tests play into;
//   - "Microphone": source `mic` remapped from micfeed's monitor, the default source, so what
//     is played into micfeed is heard on the microphone.
// PULSE_SERVER of this process names its socket while the daemon lives. Helpers run pactl,
// paplay and sox against it. The daemon is killed with the fixture.

#include <stdlib.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "glimmerbox/base/process.h"
#include "glimmerbox/base/unix_socket.h"
#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::test {

class PulseDaemon {
 public:
  PulseDaemon() {
    std::filesystem::create_directories(dir_.path() / "runtime");
    socket_ = (dir_.path() / "native").string();
    const auto script = dir_.path() / "test.pa";
    std::ofstream(script) << "load-module module-native-protocol-unix socket=" << socket_ << " auth-anonymous=1\n"
                          << "load-module module-null-sink sink_name=spk sink_properties=device.description=Speakers\n"
                          << "load-module module-null-sink sink_name=micfeed sink_properties=device.description=MicFeed\n"
                          << kMicModule << "\n"
                          << "set-default-sink spk\nset-default-source mic\n";
    base::ProcessOptions options;
    options.program = "pulseaudio";
    options.args = {"-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--log-target=stderr",
                    "-F", script.string()};
    options.env_changes = env();
    options.stdout_mode = base::OutputMode::kDiscard;
    options.stderr_mode = base::OutputMode::kDiscard;
    options.new_process_group = true;
    auto child = base::spawn_process(options);
    if (!child) {
      ADD_FAILURE() << child.error().message;
      return;
    }
    child_.emplace(std::move(*child));
    if (!base::wait_for_unix_socket(socket_, base::deadline_after(std::chrono::seconds(15)))) {
      ADD_FAILURE() << "pulseaudio did not open " << socket_;
      return;
    }
    previous_server_ = getenv("PULSE_SERVER") ? std::optional<std::string>(getenv("PULSE_SERVER")) : std::nullopt;
    setenv("PULSE_SERVER", server().c_str(), 1);
    ready_ = true;
  }

  ~PulseDaemon() {
    if (previous_server_) setenv("PULSE_SERVER", previous_server_->c_str(), 1);
    else unsetenv("PULSE_SERVER");
    if (child_) (void)child_->terminate(std::chrono::milliseconds(2000));
  }

  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] std::string server() const { return "unix:" + socket_; }
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_.path(); }

  // The environment our helper programs run with.
  [[nodiscard]] std::vector<std::pair<std::string, std::optional<std::string>>> env() const {
    return {{"HOME", dir_.path().string()},
            {"PULSE_RUNTIME_PATH", (dir_.path() / "runtime").string()},
            {"PULSE_STATE_PATH", (dir_.path() / "state").string()},
            {"PULSE_SERVER", "unix:" + socket_},
            {"DISPLAY", std::nullopt},
            {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}};
  }

  // Runs a program against the daemon; its standard output, or a test failure and "".
  std::string run(const std::string& program, std::vector<std::string> args,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    base::ProcessOptions options;
    options.program = program;
    options.args = std::move(args);
    options.env_changes = env();
    auto out = base::run_process(options, timeout);
    if (!out) {
      ADD_FAILURE() << program << ": " << out.error().message;
      return "";
    }
    if (!out->status.success()) {
      ADD_FAILURE() << program << " " << out->status.describe() << ": " << out->err;
      return "";
    }
    return out->out;
  }

  std::string pactl(std::vector<std::string> args) const { return run("pactl", std::move(args)); }

  // Plays a sound file into the microphone's feed (or another sink), waiting until it ends.
  void play(const std::filesystem::path& file, const std::string& sink = "micfeed") const {
    run("paplay", {"--device=" + sink, file.string()});
  }

  // Unplugs and plugs back the microphone.
  void unplug_microphone() {
    pactl({"unload-module", "module-remap-source"});
  }
  void plug_microphone() {
    std::istringstream words(std::string(kMicModule).substr(std::string("load-module ").size()));
    std::vector<std::string> args{"load-module"};
    for (std::string w; words >> w;) args.push_back(w);
    pactl(std::move(args));
  }

 private:
  static constexpr const char* kMicModule =
      "load-module module-remap-source master=micfeed.monitor source_name=mic source_properties=device.description=Microphone";

  TempDir dir_{"gb-pulse"};
  std::string socket_;
  std::optional<base::Child> child_;
  std::optional<std::string> previous_server_;
  bool ready_ = false;
};

}  // namespace glimmerbox::test
