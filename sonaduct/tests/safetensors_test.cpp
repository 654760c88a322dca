// The weight reader must refuse any file whose header points outside the file or disagrees with
// dtype x shape: the decoder reads its matrices straight from the mapping, so a lying header
// would otherwise become an out-of-bounds read at inference time.
#include "safetensors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::sonaduct {
namespace {

using test::TempDir;

// A file with the given header text and `data` bytes after it. The header is padded with spaces
// to a multiple of 8 bytes, as writers of the format do, so the data is aligned.
std::string safetensors_bytes(std::string header, const std::string& data) {
  header.append((8 - header.size() % 8) % 8, ' ');
  std::string out(8, '\0');
  uint64_t n = header.size();
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  return out + header + data;
}

void write(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string floats(std::initializer_list<float> values) {
  std::string out;
  for (float v : values) out.append(reinterpret_cast<const char*>(&v), 4);
  return out;
}

TEST(Safetensors, ReadsTensorsInPlaceAndAsF32) {
  TempDir dir;
  // BF16 0x3f80 = 1.0, 0xc000 = -2.0; one F32 scalar; one F16 pair; metadata skipped.
  const std::string header =
      R"({"__metadata__":{"format":"pt","nested":{"a":[1,2]}},)"
      R"("w":{"dtype":"BF16","shape":[2],"data_offsets":[0,4]},)"
      R"("s":{"shape":[],"dtype":"F32","data_offsets":[4,8]},)"
      R"("h":{"dtype":"F16","shape":[2],"data_offsets":[8,12]}})";
  std::string data = std::string("\x80\x3f\x00\xc0", 4) + floats({2.5f}) + std::string(4, '\0');
  write(dir.path() / "model.safetensors", safetensors_bytes(header, data));

  auto model = ModelFiles::open(dir.path().string());
  ASSERT_TRUE(model) << model.error().message;
  const SafetensorsFile* file = nullptr;
  const TensorInfo* w = model->find("w", &file);
  ASSERT_NE(w, nullptr);
  const uint16_t* raw = tensor_bf16(*file, *w);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw[0], 0x3f80);
  auto widened = tensor_f32(*file, *w);
  ASSERT_TRUE(widened);
  EXPECT_EQ(*widened, (std::vector<float>{1.0f, -2.0f}));

  const TensorInfo* s = model->find("s");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->element_count(), 1);
  EXPECT_EQ(*tensor_f32(*file, *s), std::vector<float>{2.5f});

  const TensorInfo* h = model->find("h");
  ASSERT_NE(h, nullptr) << "an F16 tensor is found by name";
  EXPECT_EQ(tensor_bf16(*file, *h), nullptr);
  EXPECT_FALSE(tensor_f32(*file, *h));
  EXPECT_EQ(model->find("__metadata__"), nullptr);
  EXPECT_EQ(model->find("missing"), nullptr);
}

TEST(Safetensors, RefusesTruncatedAndLyingFiles) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;  // part of the error text
  };
  const std::string ok_tensor = R"({"t":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})";
  std::string huge_len = safetensors_bytes("{}", "");
  huge_len[7] = '\x7f';
  const Case cases[] = {
      {"shorter than the length field", std::string("\x02\0\0", 3), "too small"},
      {"header length beyond the file", huge_len, "beyond the end"},
      {"data cut short", safetensors_bytes(ok_tensor, floats({1.0f})), "outside the file"},
      {"offsets past the end", safetensors_bytes(R"({"t":{"dtype":"F32","shape":[2],"data_offsets":[8,16]}})",
                                                 floats({1, 2})),
       "outside the file"},
      {"size disagrees with shape", safetensors_bytes(R"({"t":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})",
                                                      floats({1, 2})),
       "does not match"},
      {"size disagrees with dtype", safetensors_bytes(R"({"t":{"dtype":"BF16","shape":[2],"data_offsets":[0,8]}})",
                                                      floats({1, 2})),
       "does not match"},
      {"end before begin", safetensors_bytes(R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[8,4]}})",
                                             floats({1, 2, 3})),
       "malformed"},
      {"negative dimension", safetensors_bytes(R"({"t":{"dtype":"F32","shape":[-2],"data_offsets":[0,0]}})", ""),
       "negative"},
      {"shape product overflows",
       safetensors_bytes(R"({"t":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,8]}})",
                         floats({1, 2})),
       "overflows"},
      {"nine dimensions",
       safetensors_bytes(R"({"t":{"dtype":"F32","shape":[1,1,1,1,1,1,1,1,1],"data_offsets":[0,4]}})", floats({1})),
       "malformed"},
      {"name longer than 255 bytes",
       safetensors_bytes("{\"" + std::string(256, 'n') + R"(":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})",
                         floats({1})),
       "malformed"},
      {"header not an object", safetensors_bytes("[1]", ""), "not a JSON object"},
      {"header cut inside a string", safetensors_bytes(R"({"t":{"dtype":"F3)", ""), "malformed"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto path = dir.path() / "bad.safetensors";
    write(path, c.bytes);
    auto file = SafetensorsFile::open(path.string());
    ASSERT_FALSE(file);
    EXPECT_NE(file.error().message.find(c.error), std::string::npos) << file.error().message;
  }
}

TEST(Safetensors, EmptyHeaderHasNoTensors) {
  TempDir dir;
  write(dir.path() / "model.safetensors", safetensors_bytes("{}", ""));
  auto model = ModelFiles::open(dir.path().string());
  ASSERT_TRUE(model);
  EXPECT_EQ(model->find("anything"), nullptr);
}

TEST(Safetensors, ShardsOpenInNameOrderAndAtMostEight) {
  TempDir dir;
  auto shard = [&](const std::string& name, float value) {
    write(dir.path() / name,
          safetensors_bytes(R"({"shared":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},)"
                            R"(")" + name + R"(":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})",
                            floats({value})));
  };
  // Written out of order; the tenth and ninth names sort last and are ignored.
  for (int i : {10, 2, 9, 1, 3, 4, 5, 6, 7, 8})
    shard("model-" + std::string(i < 10 ? "0000" : "000") + std::to_string(i) + "-of-00010.safetensors",
          static_cast<float>(i));
  write(dir.path() / "other.safetensors", "not a model file");

  auto model = ModelFiles::open(dir.path().string());
  ASSERT_TRUE(model) << model.error().message;
  EXPECT_EQ(model->files().size(), ModelFiles::kMaxShards);
  const SafetensorsFile* file = nullptr;
  const TensorInfo* shared = model->find("shared", &file);
  ASSERT_NE(shared, nullptr);
  EXPECT_EQ((*tensor_f32(*file, *shared))[0], 1.0f) << "the same name resolves to the earliest shard";
  EXPECT_NE(model->find("model-00008-of-00010.safetensors"), nullptr);
  EXPECT_EQ(model->find("model-00009-of-00010.safetensors"), nullptr);

  // model.safetensors beside shards is the whole model.
  write(dir.path() / "model.safetensors",
        safetensors_bytes(R"({"single":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})", floats({0})));
  auto single = ModelFiles::open(dir.path().string());
  ASSERT_TRUE(single);
  EXPECT_EQ(single->files().size(), 1u);
  EXPECT_EQ(single->find("shared"), nullptr);
}

TEST(Safetensors, FolderErrors) {
  TempDir dir;
  auto none = ModelFiles::open(dir.path().string());
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message.find("no safetensors files in"), std::string::npos);

  write(dir.path() / "model-00001-of-00001.safetensors", "short");
  auto broken = ModelFiles::open(dir.path().string());
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message.find("failed to open"), std::string::npos) << broken.error().message;
}

}  // namespace
}  // namespace glimmerbox::sonaduct
