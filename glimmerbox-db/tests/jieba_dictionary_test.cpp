#include "glimmerbox/db/jieba_dictionary.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::db {
namespace {

namespace fs = std::filesystem;

using test::read_file;

class JiebaDictionaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/gb-jieba-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(JiebaDictionaryTest, WritesTheInstalledFilesOnceByteForByte) {
  const fs::path folder = dir_ / "data" / "jieba_dict";
  auto first = extract_jieba_dictionary(folder);
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_TRUE(*first);
  for (const DictionaryFile& file : embedded_jieba_dictionary()) {
    EXPECT_FALSE(file.content.empty()) << file.name;
    EXPECT_EQ(read_file(folder / file.name), read_file(fs::path(GLIMMERBOX_JIEBA_DICT_DIR) / file.name))
        << file.name;
    EXPECT_FALSE(fs::exists(folder / (std::string(file.name) + ".tmp")));
  }
  // A second start finds the main dictionary and writes nothing, even over a changed file.
  std::ofstream(folder / "user.dict.utf8") << "mine";
  auto second = extract_jieba_dictionary(folder);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(*second);
  EXPECT_EQ(read_file(folder / "user.dict.utf8"), "mine");
}

TEST_F(JiebaDictionaryTest, FolderThatCannotBeCreatedIsAnErrorNamingIt) {
  // A file where a parent folder should be: fails for root as well, unlike a read-only folder.
  std::ofstream(dir_ / "data") << "not a folder";
  auto r = extract_jieba_dictionary(dir_ / "data" / "jieba_dict");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message.find("jieba_dict"), std::string::npos) << r.error().message;
}

// The segmenter reads the files only at the first jieba_query; the start checks them so that a
// broken dictionary is reported then, not later.
TEST_F(JiebaDictionaryTest, CheckNamesTheFileThatIsMissingOrUnreadable) {
  const fs::path folder = dir_ / "jieba_dict";
  ASSERT_TRUE(extract_jieba_dictionary(folder).has_value());
  EXPECT_TRUE(check_jieba_dictionary(folder).has_value());

  struct Case {
    const char* file;
    bool as_folder;  // a folder in the file's place opens but cannot be read, even by root
    const char* expected;
  };
  for (const Case& c : {Case{"hmm_model.utf8", false, "missing "}, Case{"idf.utf8", true, "cannot read "}}) {
    SCOPED_TRACE(c.file);
    const fs::path broken = dir_ / (std::string("broken-") + c.file);
    fs::copy(folder, broken);
    fs::remove(broken / c.file);
    if (c.as_folder) fs::create_directory(broken / c.file);
    auto checked = check_jieba_dictionary(broken);
    ASSERT_FALSE(checked.has_value());
    EXPECT_TRUE(checked.error().message.starts_with(std::string(c.expected) + (broken / c.file).string()))
        << checked.error().message;
  }
}

}  // namespace
}  // namespace glimmerbox::db
