// The kernels against naive loops, at sizes that are not multiples of the vector width or of
// the thread count, with the pool at 1, 2 and 16 threads and at each instruction level the
// processor has: a wrong split, a dropped or overread tail element, or a level whose kernel
// differs from the others shows as a wrong output row.
#include "kernels.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bf16.h"
#include "thread_pool.h"

namespace glimmerbox::sonaduct {
namespace {

std::vector<float> random_floats(std::size_t n, unsigned seed, float scale = 1.0f) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-scale, scale);
  std::vector<float> v(n);
  for (float& x : v) x = dist(gen);
  return v;
}

std::vector<uint16_t> to_bf16(const std::vector<float>& v) {
  std::vector<uint16_t> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = f32_to_bf16(v[i]);
  return out;
}

void expect_close(const std::vector<float>& got, const std::vector<double>& want, double tol) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_NEAR(got[i], want[i], tol * (1.0 + std::abs(want[i]))) << "at " << i;
}

class KernelsTest : public ::testing::TestWithParam<std::tuple<int, SimdLevel>> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(set_simd_level(std::get<1>(GetParam())));
    set_pool_threads(std::get<0>(GetParam()));
  }
  void TearDown() override {
    set_pool_threads(1);
    set_simd_level(simd_supported());
  }
};

TEST_P(KernelsTest, LinearMatchesNaiveProduct) {
  const std::size_t m = 7, k = 37, n = 19;
  const auto x = random_floats(m * k, 1), w = random_floats(n * k, 2), b = random_floats(n, 3);
  std::vector<float> y(m * n);
  linear(y.data(), x.data(), w.data(), b.data(), m, k, n);
  std::vector<double> want(m * n);
  for (std::size_t r = 0; r < m; ++r)
    for (std::size_t o = 0; o < n; ++o) {
      double s = b[o];
      for (std::size_t i = 0; i < k; ++i) s += static_cast<double>(x[r * k + i]) * w[o * k + i];
      want[r * n + o] = s;
    }
  expect_close(y, want, 1e-5);
}

TEST_P(KernelsTest, Bf16ProductsMatchNaiveLoops) {
  // 1 row takes the pool's matrix-vector path, 5 rows the widen-and-sgemm path.
  const std::size_t k = 203, n = 67;
  const auto wf = random_floats(n * k, 4);
  const auto w = to_bf16(wf);
  for (std::size_t m : {1u, 5u}) {
    SCOPED_TRACE(m);
    const auto x = random_floats(m * k, 5 + static_cast<unsigned>(m));
    std::vector<float> y(m * n, -99.0f);
    ASSERT_TRUE(linear_bf16(y.data(), x.data(), w.data(), m, k, n));
    std::vector<double> want(m * n);
    for (std::size_t r = 0; r < m; ++r)
      for (std::size_t o = 0; o < n; ++o) {
        double s = 0;
        for (std::size_t i = 0; i < k; ++i) s += static_cast<double>(bf16_to_f32(w[o * k + i])) * x[r * k + i];
        want[r * n + o] = s;
      }
    expect_close(y, want, 1e-5);
  }
}

TEST_P(KernelsTest, QkvSplitsTheConcatenatedRows) {
  const std::size_t width = 45, nq = 21, nkv = 11;
  const auto wq = to_bf16(random_floats(nq * width, 6)), wk = to_bf16(random_floats(nkv * width, 7)),
             wv = to_bf16(random_floats(nkv * width, 8));
  const auto x = random_floats(width, 9);
  std::vector<float> q(nq), k(nkv), v(nkv);
  qkv_bf16(q.data(), k.data(), v.data(), wq.data(), wk.data(), wv.data(), x.data(), nq, nkv, width);
  auto naive = [&](const std::vector<uint16_t>& w, std::size_t rows) {
    std::vector<double> out(rows);
    for (std::size_t r = 0; r < rows; ++r)
      for (std::size_t i = 0; i < width; ++i) out[r] += static_cast<double>(bf16_to_f32(w[r * width + i])) * x[i];
    return out;
  };
  expect_close(q, naive(wq, nq), 1e-5);
  expect_close(k, naive(wk, nkv), 1e-5);
  expect_close(v, naive(wv, nkv), 1e-5);
}

TEST_P(KernelsTest, FusedGateUpGivesTheSwigluOfBothRowsOfEachUnit) {
  // An odd unit count, so the units split unevenly between threads; each thread must pair the
  // gate and up rows of the units it owns, whichever rows the others computed.
  const std::size_t width = 37, half = 53;
  const auto w = to_bf16(random_floats(2 * half * width, 19));
  const auto x = random_floats(width, 20, 2.0f);
  std::vector<float> gate_up(2 * half), out(half, -99.0f);
  gate_up_swiglu_bf16(out.data(), gate_up.data(), w.data(), x.data(), half, width);
  std::vector<double> want(half);
  for (std::size_t j = 0; j < half; ++j) {
    double g = 0, u = 0;
    for (std::size_t i = 0; i < width; ++i) {
      g += static_cast<double>(bf16_to_f32(w[2 * j * width + i])) * x[i];
      u += static_cast<double>(bf16_to_f32(w[(2 * j + 1) * width + i])) * x[i];
    }
    want[j] = g / (1 + std::exp(-g)) * u;
  }
  expect_close(out, want, 1e-5);
}

TEST_P(KernelsTest, ArgmaxFindsTheBestRowAndLowestTiedIndex) {
  const std::size_t n = 1001, k = 33;
  auto wf = random_floats(n * k, 10, 0.1f);
  const auto x = random_floats(k, 11);
  // Rows 3 and 700 are the same strong row: the lower index must win on every thread count,
  // even when 700 lies in an earlier-finishing thread's range.
  for (std::size_t i = 0; i < k; ++i) wf[3 * k + i] = wf[700 * k + i] = x[i];
  const auto w = to_bf16(wf);
  EXPECT_EQ(argmax_bf16(w.data(), x.data(), n, k), 3u);

  // Ten rows where 3 and 7 tie for the best.
  std::vector<float> small(10 * k, 0.0f);
  for (std::size_t i = 0; i < k; ++i) small[3 * k + i] = small[7 * k + i] = 1.0f;
  const auto ws = to_bf16(small);
  const std::vector<float> ones(k, 1.0f);
  EXPECT_EQ(argmax_bf16(ws.data(), ones.data(), 10, k), 3u);
}

TEST_P(KernelsTest, CausalAttentionMatchesSoftmaxAndGroupsHeads) {
  // 4 query heads over 2 key/value heads: heads 0-1 read kv head 0, heads 2-3 kv head 1 (with 6
  // over 2, three heads share one, so one of them goes alone). A head of 21 values takes both the
  // full-vector and the tail path of each level. A single query (a decoding step) goes through
  // the cache in blocks of positions: fewer keys than one block, an odd count with a last block
  // cut short, the serial path below 128 keys, a query that sees only part of the cache, and so
  // many keys that the blocks grow past their usual size.
  struct Case {
    std::size_t n_q, n_keys, offset, heads = 4;
  };
  for (const Case& c : {Case{3, 130, 127}, Case{1, 21, 20}, Case{1, 127, 126}, Case{1, 301, 300},
                        Case{1, 301, 300, 6}, Case{1, 300, 200}, Case{1, 17000, 16999}}) {
    SCOPED_TRACE("queries " + std::to_string(c.n_q) + ", keys " + std::to_string(c.n_keys) + ", offset " +
                 std::to_string(c.offset) + ", heads " + std::to_string(c.heads));
    const std::size_t heads = c.heads, kv_heads = 2, hd = 21, n_q = c.n_q, n_keys = c.n_keys, offset = c.offset;
    const auto q = random_floats(n_q * heads * hd, 12), kc = random_floats(n_keys * kv_heads * hd, 13),
               vc = random_floats(n_keys * kv_heads * hd, 14);
    const float scale = 0.3f;
    std::vector<float> out(n_q * heads * hd);
    causal_attention(out.data(), q.data(), kc.data(), vc.data(), n_q, n_keys, heads, kv_heads, hd, offset, scale);
    std::vector<double> want(out.size());
    for (std::size_t i = 0; i < n_q; ++i)
      for (std::size_t h = 0; h < heads; ++h) {
        const std::size_t kvh = h / (heads / kv_heads), keys = std::min(n_keys, offset + i + 1);
        std::vector<double> s(keys);
        double max = -1e300, sum = 0;
        for (std::size_t j = 0; j < keys; ++j) {
          for (std::size_t d = 0; d < hd; ++d)
            s[j] += static_cast<double>(q[(i * heads + h) * hd + d]) * kc[(j * kv_heads + kvh) * hd + d];
          s[j] *= scale;
          max = std::max(max, s[j]);
        }
        for (double& v : s) sum += (v = std::exp(v - max));
        for (std::size_t j = 0; j < keys; ++j)
          for (std::size_t d = 0; d < hd; ++d)
            want[(i * heads + h) * hd + d] += s[j] / sum * vc[(j * kv_heads + kvh) * hd + d];
      }
    expect_close(out, want, 1e-5);
  }
}

TEST_P(KernelsTest, Conv2dMatchesDirectConvolution) {
  const int cin = 3, h = 9, w = 7, cout = 5, stride = 2, pad = 1;
  const int ho = (h + 2 * pad - 3) / stride + 1, wo = (w + 2 * pad - 3) / stride + 1;
  const auto in = random_floats(static_cast<std::size_t>(cin * h * w), 15),
             kern = random_floats(static_cast<std::size_t>(cout * cin * 9), 16), bias = random_floats(cout, 17);
  std::vector<float> out(static_cast<std::size_t>(cout * ho * wo));
  ASSERT_TRUE(conv2d(out.data(), in.data(), kern.data(), bias.data(), cin, h, w, cout, 3, 3, stride, pad));
  std::vector<double> want(out.size());
  for (int o = 0; o < cout; ++o)
    for (int y = 0; y < ho; ++y)
      for (int x = 0; x < wo; ++x) {
        double s = bias[o];
        for (int c = 0; c < cin; ++c)
          for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
              const int iy = y * stride + i - pad, ix = x * stride + j - pad;
              if (iy >= 0 && iy < h && ix >= 0 && ix < w) s += static_cast<double>(in[(c * h + iy) * w + ix]) * kern[((o * cin + c) * 3 + i) * 3 + j];
            }
        want[(o * ho + y) * wo + x] = s;
      }
  expect_close(out, want, 1e-5);
}

TEST_P(KernelsTest, SwigluSplitsRowsLikeTheSerialLoop) {
  const std::size_t rows = 3, half = 300;
  const auto in = random_floats(rows * 2 * half, 18, 4.0f);
  std::vector<float> out(rows * half);
  swiglu(out.data(), in.data(), rows, half);
  std::vector<double> want(out.size());
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t j = 0; j < half; ++j) {
      const double z = in[r * 2 * half + 2 * j];
      want[r * half + j] = z / (1 + std::exp(-z)) * in[r * 2 * half + 2 * j + 1];
    }
  expect_close(out, want, 1e-5);
}

// Every level this processor runs, the portable one always: the others' instructions would
// fault here, and the test names show which levels a machine covered.
std::vector<SimdLevel> runnable_levels() {
  std::vector<SimdLevel> levels;
  for (SimdLevel level : {SimdLevel::kPortable, SimdLevel::kAvx2, SimdLevel::kAvx512}) {
    if (static_cast<int>(level) <= static_cast<int>(simd_supported())) levels.push_back(level);
  }
  return levels;
}

INSTANTIATE_TEST_SUITE_P(ThreadsAndLevels, KernelsTest,
                         ::testing::Combine(::testing::Values(1, 2, 16), ::testing::ValuesIn(runnable_levels())),
                         [](const auto& info) {
                           return std::to_string(std::get<0>(info.param)) + "_" +
                                  simd_level_name(std::get<1>(info.param));
                         });

TEST(SimdLevels, TheBestSupportedIsUsedAndNoneAboveItCanBeSet) {
  EXPECT_EQ(simd_level(), simd_supported());
  for (SimdLevel level : {SimdLevel::kPortable, SimdLevel::kAvx2, SimdLevel::kAvx512}) {
    const SimdLevel before = simd_level();
    const bool supported = static_cast<int>(level) <= static_cast<int>(simd_supported());
    EXPECT_EQ(set_simd_level(level), supported) << simd_level_name(level);
    EXPECT_EQ(simd_level(), supported ? level : before) << simd_level_name(level);
  }
  set_simd_level(simd_supported());
}

TEST(Pool, ThreadCountIsClampedAndEveryChunkRunsOnce) {
  for (auto [asked, want] : {std::pair{0, 1}, {1, 1}, {3, 3}, {40, 16}}) {
    set_pool_threads(asked);
    EXPECT_EQ(pool_threads(), want) << asked;
    for (int chunks : {0, 1, 7, kMaxPoolChunks}) {
      std::vector<std::atomic<int>> ran(kMaxPoolChunks);
      pool_run([](int c, int, void* arg) { ++static_cast<std::atomic<int>*>(arg)[c]; }, ran.data(), chunks);
      const int expected = chunks == 0 ? want : chunks;
      for (int c = 0; c < kMaxPoolChunks; ++c) EXPECT_EQ(ran[c], c < expected ? 1 : 0) << "chunk " << c;
    }
  }
  set_pool_threads(1);
}

// A worker held up in one chunk (as by a busy machine's scheduler) must not hold up the rest:
// the caller takes every other chunk. The held chunk waits, up to a limit, for the others to be
// done; with chunks tied to threads it would wait out the limit.
TEST(Pool, CallerTakesTheChunksOfAStalledWorker) {
  set_pool_threads(2);
  struct Arg {
    std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> done{0};
    std::atomic<bool> stalled{false};
    std::atomic<bool> timed_out{false};
    std::atomic<bool> caller_waited{false};
  } arg;
  constexpr int kChunks = 64;
  for (int attempt = 0; attempt < 20 && !arg.stalled; ++attempt) {
    arg.done = 0;
    arg.caller_waited = false;
    pool_run(
        [](int, int chunks, void* p) {
          auto* a = static_cast<Arg*>(p);
          if (std::this_thread::get_id() == a->caller) {
            if (a->caller_waited.exchange(true)) return void(++a->done);
            // Give a worker the time to wake and take a chunk, so that one of them stalls.
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (!a->stalled.load() && std::chrono::steady_clock::now() < limit) std::this_thread::yield();
          } else if (!a->stalled.exchange(true)) {
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (a->done.load() < chunks - 1)
              if (std::chrono::steady_clock::now() > limit) {
                a->timed_out = true;
                break;
              }
          }
          ++a->done;
        },
        &arg, kChunks);
    EXPECT_EQ(arg.done.load(), kChunks);
  }
  EXPECT_TRUE(arg.stalled) << "no worker took a chunk";
  EXPECT_FALSE(arg.timed_out) << "the caller waited for the stalled worker's share";
  set_pool_threads(1);
}

TEST(Bf16Cache, KeepsCopiesWithinItsLimitAndForgetsAFreedModelsWeights) {
  const auto a = to_bf16(random_floats(100000, 19)), b = to_bf16(random_floats(200000, 20));
  bf16_cache_set_limit(1 << 20);
  const float* first = bf16_widen_weights(a.data(), a.size());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(bf16_cache_used_bytes(), a.size() * 4);
  EXPECT_EQ(bf16_widen_weights(a.data(), a.size()), first) << "the same weights come from the cache";
  EXPECT_EQ(first[12345], bf16_to_f32(a[12345]));

  // 800 KB more would pass the 1 MiB limit: widened into the scratch buffer instead.
  const float* second = bf16_widen_weights(b.data(), b.size());
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(bf16_cache_used_bytes(), a.size() * 4);
  EXPECT_EQ(second[199999], bf16_to_f32(b[199999]));

  // Freed weights leave the cache, so other weights later at the same address are widened anew.
  bf16_cache_forget(a.data(), a.data() + a.size());
  EXPECT_EQ(bf16_cache_used_bytes(), 0u);
  bf16_cache_set_limit(0);
  EXPECT_NE(bf16_widen_weights(a.data(), a.size()), first);
  EXPECT_EQ(bf16_cache_used_bytes(), 0u) << "no limit, no cache";
}

TEST(RowKernels, NormsAndRope) {
  // Layer norm and RMS norm on one row with a known answer.
  const std::vector<float> x{1, 2, 3, 4}, ones(4, 1.0f), zeros(4, 0.0f);
  std::vector<float> y(4);
  layer_norm(y.data(), x.data(), ones.data(), zeros.data(), 1, 4, 0.0f);
  const double sd = std::sqrt(1.25);
  expect_close(y, {-1.5 / sd, -0.5 / sd, 0.5 / sd, 1.5 / sd}, 1e-6);
  rms_norm(y.data(), x.data(), ones.data(), 1, 4, 0.0f);
  const double rms = std::sqrt(7.5);
  expect_close(y, {1 / rms, 2 / rms, 3 / rms, 4 / rms}, 1e-6);

  // Rotating by a quarter turn maps (a, b) to (-b, a) in each half pair.
  std::vector<float> v{1, 2, 3, 4};
  const std::vector<float> c{0, 0, 0, 0}, s{1, 1, 1, 1};
  apply_rope(v.data(), c.data(), s.data(), 1, 1, 4);
  expect_close(v, {-3, -4, 1, 2}, 1e-6);
}

}  // namespace
}  // namespace glimmerbox::sonaduct
