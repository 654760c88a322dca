#include "glimmerbox/screen/tesseract_cli.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "glimmerbox/base/json.h"
#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::screen {
namespace {

using core::Language;

TEST(ShortestDecimal, NoExponentAndNoPointForWholeNumbers) {
  EXPECT_EQ(shortest_decimal(0.0f), "0");
  EXPECT_EQ(shortest_decimal(1.0f), "1");
  EXPECT_EQ(shortest_decimal(0.25f), "0.25");
  EXPECT_EQ(shortest_decimal(0.1f), "0.1");  // shortest for the float, not 0.100000001
  EXPECT_EQ(shortest_decimal(1e-7f), "0.0000001");
  EXPECT_EQ(shortest_decimal(100.0 / 1920.0), "0.052083333333333336");
}

TEST(TesseractCli, LanguageArgumentAndCommandLine) {
  EXPECT_EQ(tesseract_language_argument_for({}), "eng");
  const std::vector<Language> both = {Language::kChinese, Language::kEnglish};
  EXPECT_EQ(tesseract_language_argument_for(both), "eng+chi_sim");
  EXPECT_EQ(tesseract_arguments("/tmp/x.png", "eng"),
            (std::vector<std::string>{"/tmp/x.png", "stdout", "-l", "eng", "--dpi", "600", "--psm", "1", "--oem", "1",
                                      "-c", "tessedit_create_tsv=1", "tsv"}));
}

constexpr std::string_view kHeader =
    "level\tpage_num\tblock_num\tpar_num\tline_num\tword_num\tleft\ttop\twidth\theight\tconf\ttext\n";

TEST(TesseractTsv, WordsTextAndMeanConfidence) {
  const std::string tsv = std::string(kHeader) +
                          "1\t1\t0\t0\t0\t0\t0\t0\t200\t100\t-1\t\n"
                          "5\t1\t1\t1\t1\t1\t0\t0\t100\t25\t96.534\tHello\n"
                          "5\t1\t1\t1\t1\t2\t100\t50\t100\t50\t90\tworld\n"
                          "4\t1\t1\t1\t2\t0\t0\t0\t10\t10\t-1\n";  // text column missing: empty
  auto out = parse_tesseract_tsv(tsv, 200, 100);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(out->text, "Hello world");
  ASSERT_TRUE(out->confidence);
  EXPECT_DOUBLE_EQ(*out->confidence, static_cast<double>((-1.0f + 96.534f + 90.0f - 1.0f) / 4.0f));
  const auto words = nlohmann::json::parse(out->text_json);
  ASSERT_EQ(words.size(), 2u);
  EXPECT_EQ(words[0]["text"], "Hello");
  EXPECT_EQ(words[0]["conf"], "96.53");
  EXPECT_EQ(words[0]["left"], "0");
  EXPECT_EQ(words[0]["width"], "0.5");
  EXPECT_EQ(words[0]["height"], "0.25");
  EXPECT_EQ(words[1]["top"], "0.5");
  EXPECT_EQ(words[1]["conf"], "90.00");
  EXPECT_EQ(words[1]["word_num"], "2");
  EXPECT_EQ(words[1]["level"], "5");
}

TEST(TesseractTsv, EdgeCases) {
  auto header_only = parse_tesseract_tsv(kHeader, 10, 10);
  ASSERT_TRUE(header_only);
  EXPECT_EQ(*header_only, (OcrOutput{"", "[]", 0.0}));
  // Zero-size image: divisors become 1, so pixels come through as they are.
  auto zero = parse_tesseract_tsv(std::string(kHeader) + "5\t1\t1\t1\t1\t1\t3\t4\t5\t6\t50\tx\n", 0, 0);
  ASSERT_TRUE(zero);
  EXPECT_EQ(nlohmann::json::parse(zero->text_json)[0]["left"], "3");
  auto bad = parse_tesseract_tsv(std::string(kHeader) + "5\t1\tx\t1\t1\t1\t3\t4\t5\t6\t50\tx\n", 10, 10);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid line '5\t1\tx\t1\t1\t1\t3\t4\t5\t6\t50\tx'");
  EXPECT_FALSE(parse_tesseract_tsv(std::string(kHeader) + "5\t1\t1\n", 10, 10));
}

// A stand-in tesseract program: records its arguments and environment, checks that the image
// file exists, and prints a fixed TSV.
void write_fake_tesseract(const std::filesystem::path& path, const std::filesystem::path& log, int exit_code) {
  std::ofstream script(path);
  script << "#!/bin/sh\n"
         << "echo \"$@\" > '" << log.string() << "'\n"
         << "echo \"TESSDATA_PREFIX=$TESSDATA_PREFIX\" >> '" << log.string() << "'\n"
         << "test -s \"$1\" || exit 3\n"
         << "printf '" << "level\\tpage_num\\tblock_num\\tpar_num\\tline_num\\tword_num\\tleft\\ttop\\twidth\\theight\\tconf\\ttext\\n"
         << "5\\t1\\t1\\t1\\t1\\t1\\t2\\t0\\t4\\t2\\t88.5\\tInvoice\\n'\n"
         << "echo oops >&2\n"
         << "exit " << exit_code << "\n";
  script.close();
  ::chmod(path.c_str(), 0755);
}

TEST(TesseractCli, RunsTheProgramFoundOnTheSearchPathAndRemovesItsImage) {
  test::TempDir dir("gb-tess");
  std::filesystem::create_directories(dir.path() / "bin");
  const auto log = dir.path() / "args.txt";
  write_fake_tesseract(dir.path() / "bin/tesseract", log, 0);
  TesseractCliOptions options;
  options.search = TesseractSearch{"/nonexistent:" + (dir.path() / "bin").string(), "/nonexistent", "/nonexistent",
                                   "/nonexistent"};
  const std::vector<Language> english = {Language::kEnglish};
  auto out = perform_ocr_tesseract(RgbaImage(8, 4, 255, 255, 255), english, options);
  EXPECT_EQ(out.text, "Invoice");
  ASSERT_TRUE(out.confidence);
  EXPECT_DOUBLE_EQ(*out.confidence, 88.5);
  EXPECT_EQ(nlohmann::json::parse(out.text_json)[0]["width"], "0.5");

  const std::string args = test::read_file(log);
  const auto image = args.substr(0, args.find(' '));
  EXPECT_TRUE(image.ends_with(".png")) << args;
  EXPECT_FALSE(std::filesystem::exists(image)) << "temporary image left behind";
  EXPECT_NE(args.find(" stdout -l eng --dpi 600 --psm 1 --oem 1 -c tessedit_create_tsv=1 tsv"), std::string::npos)
      << args;

  // A failing program yields the empty result, not an error.
  write_fake_tesseract(dir.path() / "bin/tesseract", log, 1);
  EXPECT_EQ(perform_ocr_tesseract(RgbaImage(8, 4), english, options), (OcrOutput{"", "[]", std::nullopt}));
}

TEST(TesseractCli, SearchOrderAndMissingProgram) {
  test::TempDir dir("gb-tess");
  for (auto sub : {"cwd", "exe", "home/.local/bin"}) std::filesystem::create_directories(dir.path() / sub);
  TesseractSearch search{"", dir.path() / "cwd", dir.path() / "exe", dir.path() / "home"};
  EXPECT_FALSE(locate_tesseract(search));
  write_fake_tesseract(dir.path() / "home/.local/bin/tesseract", dir.path() / "log", 0);
  EXPECT_EQ(locate_tesseract(search), dir.path() / "home/.local/bin/tesseract");
  write_fake_tesseract(dir.path() / "exe/tesseract", dir.path() / "log", 0);
  EXPECT_EQ(locate_tesseract(search), dir.path() / "exe/tesseract");
  write_fake_tesseract(dir.path() / "cwd/tesseract", dir.path() / "log", 0);
  EXPECT_EQ(locate_tesseract(search), dir.path() / "cwd/tesseract");
  // A file without execute permission is not a program.
  std::ofstream(dir.path() / "plain") << "x";
  search.program_name = "plain";
  search.path_env = dir.path().string();
  EXPECT_FALSE(locate_tesseract(search));

  TesseractCliOptions options;
  options.search = TesseractSearch{"/nonexistent", "/nonexistent", "/nonexistent", "/nonexistent"};
  EXPECT_EQ(perform_ocr_tesseract(RgbaImage(8, 4), {}, options), (OcrOutput{"", "[]", std::nullopt}));
}

}  // namespace
}  // namespace glimmerbox::screen
