#pragma once
// What the voice-activity and speaker tests generate: speech from espeak-ng (brought to 16 kHz
// mono by sox), and stand-in ONNX models and NumPy reference answers written by /usr/bin/python3.
// A missing program or Python module skips the test with a message naming it, or fails it under
// CI.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "glimmerbox/base/process.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::audio::testing {

inline constexpr const char* kPython = "/usr/bin/python3";

inline bool python_imports(const std::string& modules) {
  base::ProcessOptions options;
  options.program = kPython;
  options.args = {"-c", "import " + modules};
  auto out = base::run_process(options, std::chrono::seconds(60));
  return out && out->status.code == 0 && out->status.signal == 0;
}

// Runs a Python script given as text with `args`; the test fails with its stderr when it does.
inline ::testing::AssertionResult run_python(const std::string& script, const std::vector<std::string>& args) {
  base::ProcessOptions options;
  options.program = kPython;
  options.args = {"-"};
  options.args.insert(options.args.end(), args.begin(), args.end());
  auto out = base::run_process(options, std::chrono::seconds(120), script);
  if (!out) return ::testing::AssertionFailure() << out.error().message;
  if (out->status.code != 0 || out->status.signal != 0) return ::testing::AssertionFailure() << out->err;
  return ::testing::AssertionSuccess();
}

inline std::vector<float> read_f32_file(const std::filesystem::path& path) {
  const std::string bytes = test::read_file(path);
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

// `text` spoken by espeak-ng's `voice` at `pitch` (0 to 99, espeak-ng's default 50), as 16 kHz
// mono floats; empty on failure (the test asserts on it).
inline std::vector<float> espeak_16k(const std::string& text, const std::string& voice,
                                     const std::filesystem::path& dir, int pitch = 50) {
  const auto wav = dir / ("speech-" + voice + ".wav");
  const auto raw = dir / ("speech-" + voice + ".f32");
  base::ProcessOptions speak;
  speak.program = "espeak-ng";
  speak.args = {"-v", voice, "-p", std::to_string(pitch), "-w", wav.string(), text};
  auto spoken = base::run_process(speak, std::chrono::seconds(60));
  if (!spoken || spoken->status.code != 0) return {};
  base::ProcessOptions convert;
  convert.program = "sox";
  convert.args = {wav.string(), "-r", "16000", "-c", "1", "-b", "32", "-e", "floating-point", "-t", "raw", raw.string()};
  auto converted = base::run_process(convert, std::chrono::seconds(60));
  if (!converted || converted->status.code != 0) return {};
  return read_f32_file(raw);
}

}  // namespace glimmerbox::audio::testing

#define GLIMMERBOX_REQUIRE_PYTHON_MODULES(modules)                                                 \
  do {                                                                                             \
    GLIMMERBOX_REQUIRE_TOOL(::glimmerbox::audio::testing::kPython);                                \
    GLIMMERBOX_REQUIRE_PRESENT(::glimmerbox::audio::testing::python_imports(modules),              \
                               "python3 module(s) " modules " (python3-onnx, python3-numpy)");     \
  } while (false)
