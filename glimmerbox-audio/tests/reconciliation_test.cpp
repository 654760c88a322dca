// Reconciliation of untranscribed audio: grouping and device names, and whole passes over a
// migrated database with real chunk files (ffmpeg) and a scripted transcriber.

#include "glimmerbox/audio/reconciliation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <fstream>

#include "glimmerbox/audio/chunk_files.h"
#include "glimmerbox/audio/pending_transcription.h"
#include "glimmerbox/audio/speaker/model_cache.h"
#include "glimmerbox/audio/speaker/voice_models.h"
#include "glimmerbox/audio/speech_pipeline.h"
#include "glimmerbox/base/http_client.h"
#include "glimmerbox/test/migrated_db.h"
#include "glimmerbox/test/require_tool.h"

namespace glimmerbox::audio {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

std::vector<db::UntranscribedChunk> chunks(const std::vector<std::pair<std::string, double>>& device_and_secs) {
  std::vector<db::UntranscribedChunk> out;
  const auto base_time = *base::parse_rfc3339("2024-05-06T12:00:00Z");
  std::int64_t id = 1;
  for (const auto& [device, secs] : device_and_secs) {
    out.push_back({id++, "/d/" + device + "_2024-05-06_12-00-00.mp4",
                   base_time - std::chrono::nanoseconds(static_cast<std::int64_t>(secs * 1e9))});
  }
  return out;
}

std::vector<std::size_t> sizes(const std::vector<std::vector<std::size_t>>& batches) {
  std::vector<std::size_t> out;
  for (const auto& b : batches) out.push_back(b.size());
  return out;
}

std::vector<std::pair<std::string, double>> spaced(std::size_t n, double step, const std::string& device = "mic (input)") {
  std::vector<std::pair<std::string, double>> out;
  for (std::size_t i = 0; i < n; ++i) out.emplace_back(device, step * static_cast<double>(i));
  return out;
}

TEST(Reconciliation, GroupsNeighbouringChunksOfOneDevice) {
  EXPECT_THAT(sizes(group_chunks_into_batches(chunks(spaced(8, 30)), 200)), ElementsAre(7, 1));
  EXPECT_THAT(sizes(group_chunks_into_batches(chunks(spaced(8, 30)), 600)), ElementsAre(8));
  EXPECT_THAT(sizes(group_chunks_into_batches(chunks(spaced(25, 30)), 600)), ElementsAre(20, 5));
  EXPECT_THAT(sizes(group_chunks_into_batches(chunks(spaced(3, 30)), 30)), ElementsAre(1, 1, 1));
  EXPECT_THAT(sizes(group_chunks_into_batches(chunks(spaced(2, 60.9)), 600)), ElementsAre(2));
  EXPECT_THAT(sizes(group_chunks_into_batches(chunks(spaced(2, 61)), 600)), ElementsAre(1, 1));
  EXPECT_THAT(sizes(group_chunks_into_batches(
                  chunks({{"mic (input)", 0}, {"spk (output)", 1}, {"mic (input)", 2}, {"spk (output)", 3}}), 600)),
              ElementsAre(1, 1, 1, 1));
  // One name on an input and an output device groups together.
  EXPECT_THAT(sizes(group_chunks_into_batches(chunks({{"Desk (input)", 0}, {"Desk (output)", 30}}), 600)),
              ElementsAre(2));
}

TEST(Reconciliation, DeviceOfAChunkFile) {
  struct Case {
    std::string path;
    std::string name;
    bool input;
  };
  for (const Case& c : {Case{"/d/Built-in Mic (input)_2024-05-06_12-00-00.mp4", "Built-in Mic", true},
                        Case{"/d/Speakers (output)_2024-05-06_12-00-00.mp4", "Speakers", false},
                        Case{"/", "unknown", false},
                        Case{"/d/Mic_2 (input)_2024-05-06_12-00-00.mp4", "Mic", false}}) {
    const auto device = device_from_chunk_path(c.path);
    EXPECT_EQ(device.name, c.name) << c.path;
    EXPECT_EQ(device.is_input, c.input) << c.path;
  }
}

class ReconciliationPass : public test::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    test::MigratedDatabaseTest::SetUp();
    GLIMMERBOX_REQUIRE_TOOL("ffmpeg");
    data_ = dir_ / "data";
    fs::create_directories(data_ / "data");
    context_.db = db_;
    context_.engine_name = "WhisperLargeV3Turbo";
    context_.data_dir = data_;
    context_.callback =
        std::make_shared<const TranscriptionCallback>([this](const TranscriptionEvent& e) { events_.push_back(e); });
    context_.transcribe = [this](std::vector<float> samples, std::uint32_t rate,
                                 std::string device) -> base::Task<base::Result<std::string>> {
      calls_.push_back({device, static_cast<double>(samples.size()) / rate});
      co_return device == "Speakers" ? std::string("  ") : "said on " + device;
    };
  }

  // A chunk `age` seconds old with `seconds` of a tone, its file written where `file` says.
  std::int64_t add_chunk(const std::string& device_text, int age, double seconds, std::optional<fs::path> file = {}) {
    const auto when = base::now_utc() - std::chrono::seconds(age);
    const fs::path path = file.value_or(audio_chunk_file_path(device_text, data_ / "data", when));
    if (!file) {
      std::vector<float> tone(static_cast<std::size_t>(16000 * seconds));
      for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = 0.2f * std::sin(0.07f * static_cast<float>(i));
      EXPECT_TRUE(encode_audio_chunk(tone, 16000, path));
    }
    exec("INSERT INTO audio_chunks (file_path, timestamp) VALUES ('" + path.string() + "', '" +
         base::format_rfc3339(when) + "')");
    return std::stoll(scalar("SELECT MAX(id) FROM audio_chunks"));
  }

  std::uint64_t pass() { return runtime_.block_on(reconcile_untranscribed_chunks(context_)); }

  // The speech pipeline's engine as the running engine builds it, over this database and
  // transcriber, with speaker models that never load.
  std::shared_ptr<TranscriptionEngine> pipeline_engine(SpeechPipelineOptions options) {
    ModelCacheSettings cache;
    cache.root = dir_ / "cache";
    options.db = db_;
    options.voice_models = std::make_shared<VoiceModels>(std::make_shared<ModelCache>(cache, nullptr),
                                                         VoiceModels::Options{});
    options.data_dir = data_;
    options.output_dir = data_ / "data";
    options.engine_loader = [this](TranscriptionEngineKind) -> base::Task<base::Result<TranscribeSamples>> {
      co_return context_.transcribe;
    };
    SpeechPipelineLoader loader(std::move(options));
    auto engine = runtime_.block_on(loader.load(TranscriptionEngineKind::kWhisperLargeV3Turbo));
    EXPECT_TRUE(engine) << engine.error().message;
    return engine ? *engine : nullptr;
  }
  std::uint64_t pass(TranscriptionEngine& engine) { return runtime_.block_on(engine.reconcile()); }

  fs::path data_;
  ReconciliationContext context_;
  std::vector<TranscriptionEvent> events_;
  std::vector<std::pair<std::string, double>> calls_;
};

TEST_F(ReconciliationPass, TranscribesBatchesOntoTheirOldestChunk) {
  const auto oldest = add_chunk("Mic (input)", 90, 1.0);
  add_chunk("Mic (input)", 60, 1.5);
  add_chunk("Mic (input)", 30, 2.0);
  const auto orphan = add_chunk("Mic (input)", 20, 0, data_ / "data" / "Mic (input)_2099-01-01_00-00-00.mp4");
  const auto outside = add_chunk("Other (input)", 3000, 0, dir_ / "Other (input)_2024-01-01_00-00-00.mp4");
  std::ofstream(dir_ / "Other (input)_2024-01-01_00-00-00.mp4") << "not ours";
  const auto silent = add_chunk("Speakers (output)", 10000, 1.0);

  EXPECT_EQ(pass(), 3u);  // the three microphone chunks; the silent one is kept, not counted
  // One call per batch, the microphone's audio joined (1 + 1.5 + 2 s).
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[0].first, "Mic");
  EXPECT_NEAR(calls_[0].second, 4.5, 0.2);  // AAC adds a few ms of padding per chunk
  EXPECT_EQ(calls_[1].first, "Speakers");

  EXPECT_EQ(scalar("SELECT audio_chunk_id || '|' || transcription || '|' || device || '|' || is_input_device || '|' || "
                   "transcription_engine FROM audio_transcriptions"),
            std::to_string(oldest) + "|said on Mic|Mic|1|WhisperLargeV3Turbo");
  // The merged chunks and the orphan are gone; the refused and the silent ones stay, untranscribed.
  EXPECT_EQ(scalar("SELECT group_concat(id) FROM (SELECT id FROM audio_chunks ORDER BY id)"),
            fmt::format("{},{},{}", oldest, outside, silent));
  EXPECT_NE(orphan, oldest);
  EXPECT_TRUE(fs::exists(dir_ / "Other (input)_2024-01-01_00-00-00.mp4"));
  // The merged chunks' files went with them: the oldest chunk's and the silent one's are left.
  EXPECT_EQ(std::distance(fs::directory_iterator(data_ / "data"), fs::directory_iterator()), 2);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].audio_chunk_id, oldest);
  EXPECT_NEAR(*events_[0].end_time, calls_[0].second, 1e-9);
  EXPECT_TRUE(fs::is_empty(data_ / "pending-transcriptions"));

  // The silent chunk is settled: its audio stays, and no later pass sends it again.
  EXPECT_EQ(scalar("SELECT audio_chunk_id || '|' || reason FROM audio_chunks_settled"),
            std::to_string(silent) + "|empty transcript");
  EXPECT_EQ(pass(), 0u);
  EXPECT_EQ(calls_.size(), 2u);
}

// With personal-data removal on, what reconciliation stores and tells is redacted, as the live
// path's is.
TEST_F(ReconciliationPass, RedactedTextIsStoredAndTold) {
  add_chunk("Mic (input)", 30, 1.0);
  context_.use_pii_removal = true;
  context_.transcribe = [](std::vector<float>, std::uint32_t, std::string) -> base::Task<base::Result<std::string>> {
    co_return std::string("mail jane.doe@example.com today");
  };
  EXPECT_EQ(pass(), 1u);
  const auto stored = scalar("SELECT transcription FROM audio_transcriptions");
  EXPECT_THAT(stored, ::testing::Not(::testing::HasSubstr("jane.doe@example.com")));
  EXPECT_THAT(stored, ::testing::HasSubstr("today"));
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].transcription, stored);
}

TEST_F(ReconciliationPass, RetriesPendingFilesFirst) {
  const auto kept = add_chunk("Mic (input)", 100000, 1.0);  // older than a day: never queried
  PendingTranscription p;
  p.audio_chunk_id = kept;
  p.transcription = "from an earlier pass";
  p.engine = "Deepgram";
  p.device = "Mic";
  p.is_input = true;
  p.timestamp = base::now_utc();
  p.duration_secs = 1.0;
  p.file_path = "x";
  ASSERT_TRUE(write_pending_transcription(data_, p));
  p.audio_chunk_id = 9999;  // its chunk is gone
  ASSERT_TRUE(write_pending_transcription(data_, p));
  const auto dir = pending_transcriptions_dir(data_);
  std::ofstream(dir / "chunk-5.json") << "{not json";
  std::ofstream(dir / "chunk-6.JSON") << "{not json";

  EXPECT_EQ(pass(), 0u);  // retried files do not count
  EXPECT_EQ(scalar("SELECT transcription FROM audio_transcriptions WHERE audio_chunk_id = " + std::to_string(kept)),
            "from an earlier pass");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
  EXPECT_THAT(left, ElementsAre("chunk-6.JSON"));
  EXPECT_EQ(events_.size(), 1u);
}

TEST_F(ReconciliationPass, DisabledOrAlreadyRunningDoesNothing) {
  add_chunk("Mic (input)", 30, 1.0);
  auto transcribe = context_.transcribe;
  context_.transcribe = nullptr;
  EXPECT_EQ(pass(), 0u);
  // A pass started from inside a running one is skipped.
  std::optional<std::uint64_t> inner;
  context_.transcribe = [&](std::vector<float> s, std::uint32_t r, std::string d) -> base::Task<base::Result<std::string>> {
    inner = co_await reconcile_untranscribed_chunks(context_);
    co_return co_await transcribe(std::move(s), r, std::move(d));
  };
  EXPECT_EQ(pass(), 1u);
  EXPECT_EQ(inner, 0u);
  // The flag is free again afterwards: another chunk is transcribed by the next pass.
  add_chunk("Mic (input)", 5, 1.0);
  context_.transcribe = transcribe;
  EXPECT_EQ(pass(), 1u);
}

TEST_F(ReconciliationPass, ThreeFailedStoresInARowStopThePass) {
  // Four batches (one device each); every store is refused by the database.
  for (const char* device : {"A (input)", "B (input)", "C (input)", "D (input)"}) add_chunk(device, 30, 0.5);
  exec("CREATE TRIGGER refuse BEFORE INSERT ON audio_transcriptions BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_EQ(pass(), 0u);
  EXPECT_EQ(calls_.size(), 3u);  // the fourth batch is never transcribed
  // Each transcript waits in its pending file for a later pass.
  EXPECT_EQ(std::distance(fs::directory_iterator(data_ / "pending-transcriptions"), fs::directory_iterator()), 3);
  exec("DROP TRIGGER refuse");
  EXPECT_EQ(pass(), 1u);  // the retried files do not count; the fourth chunk does
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audio_transcriptions"), "4");
  EXPECT_EQ(calls_.size(), 4u);
}

// Two hours of silence from two devices, recorded while the engine was away (chunk rows with
// their files, ten minutes apart). The engine hears nothing in any of it: each chunk is sent
// once, then never again, and none of the audio is deleted.
TEST_F(ReconciliationPass, SilenceIsSentOnceAndKept) {
  context_.transcribe = [this](std::vector<float> samples, std::uint32_t rate,
                               std::string device) -> base::Task<base::Result<std::string>> {
    calls_.push_back({device, static_cast<double>(samples.size()) / rate});
    co_return std::string();
  };
  const fs::path silence = dir_ / "silence.mp4";
  ASSERT_TRUE(encode_audio_chunk(std::vector<float>(16000, 0.0f), 16000, silence));
  std::size_t chunks = 0;
  for (const char* device : {"Desk Mic (input)", "Speakers (output)"}) {
    for (int age = 60; age <= 2 * 3600; age += 600) {
      const fs::path file = audio_chunk_file_path(device, data_ / "data", base::now_utc() - std::chrono::seconds(age));
      fs::copy_file(silence, file);
      add_chunk(device, age, 0, file);
      ++chunks;
    }
  }
  ASSERT_EQ(chunks, 24u);
  auto engine = pipeline_engine({});
  ASSERT_TRUE(engine);

  EXPECT_EQ(pass(*engine), 0u);
  EXPECT_EQ(calls_.size(), chunks);  // chunks ten minutes apart are batches of one
  for (int later = 0; later < 3; ++later) EXPECT_EQ(pass(*engine), 0u);
  EXPECT_EQ(calls_.size(), chunks) << "silence was sent again";
  EXPECT_EQ(scalar("SELECT COUNT(*) || '|' || MIN(reason) || '|' || MAX(reason) FROM audio_chunks_settled"),
            std::to_string(chunks) + "|empty transcript|empty transcript");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audio_chunks"), std::to_string(chunks));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audio_transcriptions"), "0");
  EXPECT_EQ(std::distance(fs::directory_iterator(data_ / "data"), fs::directory_iterator()),
            static_cast<std::ptrdiff_t>(chunks));

  // A deleted chunk takes its mark along; a new chunk is sent as ever.
  exec("DELETE FROM audio_chunks WHERE id = (SELECT MAX(id) FROM audio_chunks)");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audio_chunks_settled"), std::to_string(chunks - 1));
  add_chunk("Desk Mic (input)", 30, 1.0);
  EXPECT_EQ(pass(*engine), 0u);
  EXPECT_EQ(calls_.size(), chunks + 1);
}

// The audio of one reconciled batch is bounded by the user's setting, else by the engine's own
// limit: uploads to a remote engine are shorter than what a local engine takes.
TEST_F(ReconciliationPass, BatchLengthFollowsTheSettingOrTheEngine) {
  struct Case {
    const char* device;
    bool remote_engine;
    std::optional<std::uint64_t> max_batch_secs;
    std::size_t calls;
  };
  const fs::path tone = dir_ / "tone.mp4";
  std::vector<float> samples(3200);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.2f * std::sin(0.07f * static_cast<float>(i));
  ASSERT_TRUE(encode_audio_chunk(samples, 16000, tone));
  // Eight chunks 30 s apart: 240 s of audio.
  for (const Case& c : {Case{"Local (input)", false, std::nullopt, 1}, Case{"Remote (input)", true, std::nullopt, 2},
                        Case{"Bounded (input)", false, 60, 4}}) {
    calls_.clear();
    for (int i = 0; i < 8; ++i) {
      const int age = 600 - 30 * i;
      const fs::path file = audio_chunk_file_path(c.device, data_ / "data", base::now_utc() - std::chrono::seconds(age));
      fs::copy_file(tone, file);
      add_chunk(c.device, age, 0, file);
    }
    SpeechPipelineOptions options;
    options.remote_engine = c.remote_engine;
    options.max_batch_secs = c.max_batch_secs;
    auto engine = pipeline_engine(std::move(options));
    ASSERT_TRUE(engine);
    EXPECT_EQ(pass(*engine), 8u) << c.device;
    EXPECT_EQ(calls_.size(), c.calls) << c.device;
  }
}

}  // namespace
}  // namespace glimmerbox::audio
