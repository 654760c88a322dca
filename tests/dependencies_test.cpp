// Proves that the libraries, tools and model installed by
// scripts/install-deps.sh work the way the components will use them. When
// the cache folder is stale or was built wrongly, these fail first, with a
// message that names the dependency instead of a later, murkier failure.
#include <dlfcn.h>
#include <sqlite3.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include <cppjieba/Jieba.hpp>
#include <ggml-cpu.h>
#include <ggml.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>
#include <whisper.h>

#include "webrtc/common_audio/vad/include/webrtc_vad.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// ---- sqlite-vec ----------------------------------------------------------

// The extension is registered the way the database layer does it: dlopen
// and sqlite3_auto_extension, so no connection ever has to enable
// load_extension (the raw SQL endpoint must never be able to load one).
class SqliteVecTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    handle_ = dlopen(GLIMMERBOX_SQLITE_VEC_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
    void* init = dlsym(handle_, "sqlite3_vec_init");
    ASSERT_NE(init, nullptr) << dlerror();
    ASSERT_EQ(sqlite3_auto_extension(reinterpret_cast<void (*)()>(init)), SQLITE_OK);
  }

  void SetUp() override {
    ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
  }
  void TearDown() override { sqlite3_close(db_); }

  // Runs one statement with text parameters and returns its rows, each
  // column as text.
  std::vector<std::vector<std::string>> query(const std::string& sql,
                                              const std::vector<std::string>& params = {}) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << sqlite3_errmsg(db_);
    std::vector<std::vector<std::string>> rows;
    if (rc != SQLITE_OK) return rows;
    for (size_t i = 0; i < params.size(); ++i) {
      sqlite3_bind_text(stmt, static_cast<int>(i + 1), params[i].c_str(), -1, SQLITE_TRANSIENT);
    }
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        const auto* text = sqlite3_column_text(stmt, c);
        row.emplace_back(text ? reinterpret_cast<const char*>(text) : "NULL");
      }
      rows.push_back(std::move(row));
    }
    EXPECT_EQ(rc, SQLITE_DONE) << sql << ": " << sqlite3_errmsg(db_);
    sqlite3_finalize(stmt);
    return rows;
  }

  double scalar(const std::string& sql, const std::vector<std::string>& params = {}) {
    auto rows = query(sql, params);
    if (rows.size() != 1 || rows[0].size() != 1) {
      ADD_FAILURE() << sql << " returned " << rows.size() << " rows";
      return NAN;
    }
    return std::stod(rows[0][0]);
  }

  static inline void* handle_ = nullptr;
  sqlite3* db_ = nullptr;
};

TEST_F(SqliteVecTest, IsThePinnedVersion) {
  EXPECT_THAT(query("SELECT vec_version()"), ElementsAre(ElementsAre("v0.1.9")));
}

TEST_F(SqliteVecTest, CosineDistance) {
  struct Case {
    const char* a;
    const char* b;
    double distance;
  };
  const Case cases[] = {
      {"[1, 0]", "[0, 1]", 1.0},             // orthogonal
      {"[1, 2, 3]", "[2, 4, 6]", 0.0},       // same direction, other length
      {"[1, 0]", "[-1, 0]", 2.0},            // opposite
      {"[1, 1]", "[1, 0]", 1.0 - std::numbers::sqrt2 / 2},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(scalar("SELECT vec_distance_cosine(?, ?)", {c.a, c.b}), c.distance, 1e-6)
        << c.a << " vs " << c.b;
  }
}

TEST_F(SqliteVecTest, RejectsVectorsOfDifferentLength) {
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db_, "SELECT vec_distance_cosine('[1,2]', '[1,2,3]')", -1, &stmt,
                               nullptr),
            SQLITE_OK);
  EXPECT_EQ(sqlite3_step(stmt), SQLITE_ERROR);
  sqlite3_finalize(stmt);
}

// vec0 sees a LIMIT only from SQLite 3.41 on; with Debian's 3.40 a
// nearest-neighbour query must say how many rows it wants with "k = ?".
TEST_F(SqliteVecTest, Vec0NearestNeighbours) {
  query("CREATE VIRTUAL TABLE items USING vec0(embedding float[3])");
  query(
      "INSERT INTO items(rowid, embedding) VALUES "
      "(1, '[1, 0, 0]'), (2, '[0, 1, 0]'), (3, '[0.9, 0.1, 0]'), (4, '[0, 0, 1]')");
  auto rows = query(
      "SELECT rowid FROM items WHERE embedding MATCH ? AND k = 2 ORDER BY distance",
      {"[1, 0, 0]"});
  EXPECT_THAT(rows, ElementsAre(ElementsAre("1"), ElementsAre("3")));
}

// ---- cppjieba -------------------------------------------------------------

TEST(Cppjieba, SegmentsChineseWithTheInstalledDictionaries) {
  const fs::path dict = GLIMMERBOX_JIEBA_DICT_DIR;
  cppjieba::Jieba jieba((dict / "jieba.dict.utf8").string(), (dict / "hmm_model.utf8").string(),
                        (dict / "user.dict.utf8").string(), (dict / "idf.utf8").string(),
                        (dict / "stop_words.utf8").string());
  struct Case {
    std::string sentence;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      // Dictionary words only.
      {"我来到北京清华大学", {"我", "来到", "北京", "清华大学"}},
      // "杭研" is in no dictionary: the HMM model has to find it.
      {"他来到了网易杭研大厦", {"他", "来到", "了", "网易", "杭研", "大厦"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> words;
    jieba.Cut(c.sentence, words, /*hmm=*/true);
    EXPECT_THAT(words, ElementsAreArray(c.words)) << c.sentence;
  }
  // Latin words and numbers inside Chinese text stay whole.
  std::vector<std::string> words;
  jieba.Cut("我用SQLite存了2024年的数据", words, /*hmm=*/true);
  EXPECT_THAT(words, ::testing::IsSupersetOf({"SQLite", "2024", "数据"}));
}

// ---- ONNX Runtime with the Silero model -----------------------------------

TEST(OnnxRuntime, RunsTheSileroModel) {
  EXPECT_THAT(Ort::GetVersionString(), ::testing::StartsWith("1.29."));
  ASSERT_EQ(fs::file_size(GLIMMERBOX_SILERO_MODEL), 2'327'524u);

  Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "dependencies_test");
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(1);
  options.SetInterOpNumThreads(1);
  Ort::Session session(env, GLIMMERBOX_SILERO_MODEL, options);

  Ort::AllocatorWithDefaultOptions allocator;
  std::vector<std::string> inputs, outputs;
  for (size_t i = 0; i < session.GetInputCount(); ++i) {
    inputs.emplace_back(session.GetInputNameAllocated(i, allocator).get());
  }
  for (size_t i = 0; i < session.GetOutputCount(); ++i) {
    outputs.emplace_back(session.GetOutputNameAllocated(i, allocator).get());
  }
  ASSERT_THAT(inputs, ElementsAre("input", "state", "sr"));
  ASSERT_THAT(outputs, ElementsAre("output", "stateN"));

  // One 32 ms window at 16 kHz of silence: the speech probability must be
  // a probability, and low.
  auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::array<float, 512> audio{};
  std::array<float, 2 * 1 * 128> state{};
  std::array<int64_t, 1> rate{16000};
  const std::array<int64_t, 2> audio_shape{1, 512};
  const std::array<int64_t, 3> state_shape{2, 1, 128};
  const std::array<int64_t, 1> rate_shape{1};
  std::array<Ort::Value, 3> values{
      Ort::Value::CreateTensor<float>(memory, audio.data(), audio.size(), audio_shape.data(),
                                      audio_shape.size()),
      Ort::Value::CreateTensor<float>(memory, state.data(), state.size(), state_shape.data(),
                                      state_shape.size()),
      Ort::Value::CreateTensor<int64_t>(memory, rate.data(), rate.size(), rate_shape.data(),
                                        rate_shape.size())};
  const char* input_names[] = {"input", "state", "sr"};
  const char* output_names[] = {"output", "stateN"};
  auto result = session.Run(Ort::RunOptions{nullptr}, input_names, values.data(), 3,
                            output_names, 2);
  ASSERT_EQ(result.size(), 2u);
  EXPECT_THAT(result[0].GetTensorTypeAndShapeInfo().GetShape(), ElementsAre(1, 1));
  EXPECT_THAT(result[1].GetTensorTypeAndShapeInfo().GetShape(), ElementsAre(2, 1, 128));
  const float probability = result[0].GetTensorData<float>()[0];
  EXPECT_GE(probability, 0.0f);
  EXPECT_LT(probability, 0.1f);
}

// ---- whisper.cpp and ggml -------------------------------------------------

TEST(Whisper, IsThePinnedVersionBuiltForThePortableBaseline) {
  EXPECT_STREQ(whisper_version(), "1.9.1");
  // The archives were built for AVX2/FMA/F16C, not for the build machine
  // and not for plain x86-64 (which would make transcription several times
  // slower).
  const std::string info = whisper_print_system_info();
  EXPECT_THAT(info, HasSubstr("AVX2 = 1"));
  EXPECT_THAT(info, HasSubstr("F16C = 1"));
  EXPECT_THAT(info, HasSubstr("FMA = 1"));
  EXPECT_THAT(info, ::testing::Not(HasSubstr("AVX512 = 1")));
}

TEST(Whisper, MissingModelFailsCleanly) {
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = true;
  params.flash_attn = false;  // this version's default is on
  params.gpu_device = 0;
  whisper_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  whisper_context* ctx =
      whisper_init_from_file_with_params("/nonexistent/ggml-model.bin", params);
  whisper_log_set(nullptr, nullptr);
  EXPECT_EQ(ctx, nullptr);
  if (ctx) whisper_free(ctx);
}

// A matrix product on the CPU backend, with F32 and with the F16 weights
// that whisper models store.
TEST(Ggml, MatrixProductOnTheCpuBackend) {
  for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
    ggml_init_params init{/*mem_size=*/16 * 1024 * 1024, /*mem_buffer=*/nullptr,
                          /*no_alloc=*/false};
    std::unique_ptr<ggml_context, decltype(&ggml_free)> ctx(ggml_init(init), ggml_free);
    ASSERT_NE(ctx, nullptr);
    // ggml_mul_mat(a, b)[n][m] = sum over k of a[m][k] * b[n][k]; ne0 is
    // the length of a row.
    ggml_tensor* a = ggml_new_tensor_2d(ctx.get(), type, /*k=*/3, /*m=*/2);
    ggml_tensor* b = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 3, /*n=*/2);
    const float a_rows[2][3] = {{1, 2, 3}, {4, 5, 6}};
    const float b_rows[2][3] = {{1, 0, -1}, {0.5f, 0.5f, 0.5f}};
    for (int m = 0; m < 2; ++m) {
      for (int k = 0; k < 3; ++k) {
        ggml_set_f32_nd(a, k, m, 0, 0, a_rows[m][k]);
        ggml_set_f32_nd(b, k, m, 0, 0, b_rows[m][k]);
      }
    }
    ggml_tensor* c = ggml_mul_mat(ctx.get(), a, b);
    ggml_cgraph* graph = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(graph, c);
    ASSERT_EQ(ggml_graph_compute_with_ctx(ctx.get(), graph, /*n_threads=*/2), GGML_STATUS_SUCCESS);
    ASSERT_EQ(c->ne[0], 2);
    ASSERT_EQ(c->ne[1], 2);
    const float expected[2][2] = {{-2, -2}, {3, 7.5f}};  // [n][m]
    for (int n = 0; n < 2; ++n) {
      for (int m = 0; m < 2; ++m) {
        EXPECT_FLOAT_EQ(ggml_get_f32_nd(c, m, n, 0, 0), expected[n][m])
            << ggml_type_name(type) << " n=" << n << " m=" << m;
      }
    }
  }
}

// ---- WebRTC voice activity detector ---------------------------------------

class WebRtcVadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vad_ = WebRtcVad_Create();
    ASSERT_NE(vad_, nullptr);
    ASSERT_EQ(WebRtcVad_Init(vad_), 0);
  }
  void TearDown() override { WebRtcVad_Free(vad_); }

  // Speech decisions for consecutive 30 ms frames at 8 kHz.
  std::vector<int> decide(const std::vector<int16_t>& audio) {
    constexpr size_t kFrame = 240;
    std::vector<int> decisions;
    for (size_t at = 0; at + kFrame <= audio.size(); at += kFrame) {
      decisions.push_back(WebRtcVad_Process(vad_, 8000, audio.data() + at, kFrame));
    }
    return decisions;
  }

  VadInst* vad_ = nullptr;
};

TEST_F(WebRtcVadTest, AcceptsOnlyTheFramesItSupports) {
  struct Case {
    int rate;
    size_t samples;
    int valid;  // 0 accepted, -1 refused
  };
  const Case cases[] = {
      {8000, 80, 0},   {8000, 160, 0},   {8000, 240, 0},  // 10, 20, 30 ms
      {16000, 480, 0}, {8000, 320, -1},  {8000, 100, -1}, {11025, 110, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WebRtcVad_ValidRateAndFrameLength(c.rate, c.samples), c.valid)
        << c.rate << " Hz, " << c.samples << " samples";
  }
  const std::vector<int16_t> frame(100, 0);
  EXPECT_EQ(WebRtcVad_Process(vad_, 8000, frame.data(), frame.size()), -1);
  EXPECT_EQ(WebRtcVad_set_mode(vad_, 4), -1);
}

TEST_F(WebRtcVadTest, TellsSilenceFromALoudVoicedSound) {
  ASSERT_EQ(WebRtcVad_set_mode(vad_, 3), 0);  // the most aggressive mode
  constexpr int kRate = 8000;
  const std::vector<int16_t> silence(kRate, 0);  // one second
  // One second of a loud voiced sound: a 150 Hz fundamental with its
  // harmonics up to 3 kHz, like a vowel.
  std::vector<int16_t> voiced(kRate);
  for (int i = 0; i < kRate; ++i) {
    double v = 0;
    for (int h = 1; h * 150 <= 3000; ++h) {
      v += std::sin(2 * std::numbers::pi * 150 * h * i / kRate) / h;
    }
    voiced[i] = static_cast<int16_t>(8000 * v);
  }
  const auto quiet = decide(silence);
  ASSERT_EQ(quiet.size(), 33u);
  EXPECT_THAT(quiet, ::testing::Each(0));
  const auto loud = decide(voiced);
  ASSERT_EQ(loud.size(), 33u);
  EXPECT_THAT(loud, ::testing::Each(1));
}

// ---- bun ----------------------------------------------------------------

std::string run_and_capture(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return "popen failed";
  std::string out;
  std::array<char, 256> buf;
  while (size_t n = fread(buf.data(), 1, buf.size(), pipe.get())) out.append(buf.data(), n);
  return out;
}

TEST(Bun, RunsFromItsInstalledPath) {
  const std::string bun = std::string("'") + GLIMMERBOX_BUN + "'";
  EXPECT_EQ(run_and_capture(bun + " --version 2>&1"), "1.4.5\n");
  EXPECT_EQ(run_and_capture(bun + " -e 'console.log(6 * 7)' 2>&1"), "42\n");
}

}  // namespace
