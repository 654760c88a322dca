// Segments kept raw at stop: written and read back whole, listed oldest first, and a damaged
// file refused rather than read as audio.
#include <gtest/gtest.h>

#include <fstream>

#include "glimmerbox/audio/unencoded_segments.h"
#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::audio {
namespace {

AudioInput segment(std::string name, DeviceType type, std::uint64_t when, std::vector<float> samples) {
  AudioInput input;
  input.data = std::make_shared<const std::vector<float>>(std::move(samples));
  input.sample_rate = 44100;
  input.channels = 2;
  input.device = AudioDevice{std::move(name), type};
  input.capture_timestamp = when;
  return input;
}

TEST(UnencodedSegments, AreReadBackAsWrittenOldestFirst) {
  test::TempDir dir("gb-kept");
  const auto later = segment("Speakers / HDMI", DeviceType::kOutput, 1714979300, {0.5f, -0.25f, 1e-7f});
  const auto earlier = segment("Mic", DeviceType::kInput, 1714979289, {});
  const auto twin = segment("Mic", DeviceType::kInput, 1714979289, {0.125f});
  for (const auto* input : {&later, &earlier, &twin}) ASSERT_TRUE(save_unencoded_segment(dir.path(), *input));

  const auto files = list_unencoded_segments(dir.path());
  ASSERT_EQ(files.size(), 3u);
  const AudioInput* expected[] = {&earlier, &twin, &later};
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto loaded = load_unencoded_segment(files[i]);
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(loaded->device, expected[i]->device);
    EXPECT_EQ(loaded->sample_rate, 44100u);
    EXPECT_EQ(loaded->channels, 2u);
    EXPECT_EQ(loaded->capture_timestamp, expected[i]->capture_timestamp);
    EXPECT_EQ(*loaded->data, *expected[i]->data);
  }
  EXPECT_TRUE(list_unencoded_segments(dir.path() / "nothing-here").empty());
}

TEST(UnencodedSegments, ADamagedFileIsRefused) {
  test::TempDir dir("gb-kept");
  auto saved = save_unencoded_segment(dir.path(), segment("Mic", DeviceType::kInput, 7, {1.0f, 2.0f}));
  ASSERT_TRUE(saved);
  std::string whole;
  {
    std::ifstream in(*saved, std::ios::binary);
    whole.assign(std::istreambuf_iterator<char>(in), {});
  }
  struct Case {
    const char* what;
    std::string content;
    const char* why;
  };
  const Case cases[] = {
      {"another file", "RIFF" + whole.substr(4), "not a kept segment"},
      {"header cut", whole.substr(0, 20), "cut short"},
      {"name cut", whole.substr(0, 8 + 4 + 2 + 1 + 8 + 4 + 1), "cut short"},
      {"sample cut", whole.substr(0, whole.size() - 1), "cut inside a sample"},
  };
  for (const auto& c : cases) {
    std::ofstream(*saved, std::ios::binary | std::ios::trunc) << c.content;
    auto loaded = load_unencoded_segment(*saved);
    ASSERT_FALSE(loaded) << c.what;
    EXPECT_EQ(loaded.error().message, "unreadable kept audio segment " + saved->string() + ": " + c.why) << c.what;
  }
}

}  // namespace
}  // namespace glimmerbox::audio
