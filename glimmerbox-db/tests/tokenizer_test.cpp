#include "glimmerbox/db/tokenizer.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "glimmerbox/base/process.h"
#include "glimmerbox/test/require_tool.h"
#include "glimmerbox/test/sqlite3_shell.h"
#include "glimmerbox/test/temp_dir.h"

namespace glimmerbox::db {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

using Param = std::optional<std::string>;  // nullopt binds NULL

struct QueryResult {
  std::vector<std::string> rows;  // each row's columns joined with '|'
  std::string error;              // SQLite's message when a step failed
};

QueryResult run_query(sqlite3* db, const std::string& sql, const std::vector<Param>& params = {}) {
  QueryResult result;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    result.error = sqlite3_errmsg(db);
    return result;
  }
  for (std::size_t i = 0; i < params.size(); ++i) {
    const int index = static_cast<int>(i) + 1;
    const int rc = params[i] ? sqlite3_bind_text(statement, index, params[i]->data(),
                                                 static_cast<int>(params[i]->size()),
                                                 SQLITE_TRANSIENT)
                             : sqlite3_bind_null(statement, index);
    if (rc != SQLITE_OK) result.error = sqlite3_errmsg(db);
  }
  int rc = SQLITE_ROW;
  while (result.error.empty() && (rc = sqlite3_step(statement)) == SQLITE_ROW) {
    std::string row;
    for (int column = 0; column < sqlite3_column_count(statement); ++column) {
      if (column > 0) row += '|';
      const unsigned char* text = sqlite3_column_text(statement, column);
      if (text != nullptr) row += reinterpret_cast<const char*>(text);
    }
    result.rows.push_back(std::move(row));
  }
  if (result.error.empty() && rc != SQLITE_DONE) result.error = sqlite3_errmsg(db);
  sqlite3_finalize(statement);
  return result;
}

// The one value of a one-row, one-column query; the error text when it failed.
std::string scalar(sqlite3* db, const std::string& sql, const std::vector<Param>& params = {}) {
  QueryResult result = run_query(db, sql, params);
  if (!result.error.empty()) return "error: " + result.error;
  return result.rows.size() == 1 ? result.rows[0] : "rows: " + std::to_string(result.rows.size());
}

// An in-memory connection with the tokenizer registered.
class TokenizerDb {
 public:
  TokenizerDb() {
    EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    const auto registered = register_tokenizer(db_);
    EXPECT_TRUE(registered.has_value()) << registered.error().message;
  }
  ~TokenizerDb() { sqlite3_close(db_); }
  TokenizerDb(const TokenizerDb&) = delete;
  TokenizerDb& operator=(const TokenizerDb&) = delete;

  sqlite3* get() const { return db_; }
  void exec(const std::string& sql) {
    char* error = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << (error != nullptr ? error : "") << "\n  in: " << sql;
    sqlite3_free(error);
  }

 private:
  sqlite3* db_ = nullptr;
};

using test::read_file;
using test::TempDir;

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
  EXPECT_TRUE(out.good()) << path;
}

const std::vector<std::string> kDictionaryFiles = {
    "jieba.dict.utf8", "hmm_model.utf8", "user.dict.utf8", "idf.utf8", "stop_words.utf8"};

// The terms fts5vocab reports for one document: "offset:term", ordered by position and then
// term, so colocated tokens (the pinyin of a Han character) share the character's offset.
std::string indexed_terms(TokenizerDb& db, const std::string& text) {
  db.exec("DELETE FROM doc");
  EXPECT_EQ(run_query(db.get(), "INSERT INTO doc(body) VALUES (?1)", {text}).error, "");
  const QueryResult terms = run_query(
      db.get(), "SELECT offset || ':' || term FROM doc_terms ORDER BY offset, term");
  EXPECT_EQ(terms.error, "");
  std::string joined;
  for (const std::string& term : terms.rows) joined += (joined.empty() ? "" : " ") + term;
  return joined;
}

TEST(TokenizerTest, IndexesWordsCharactersPinyinAndEmoji) {
  TokenizerDb db;
  db.exec("CREATE VIRTUAL TABLE doc USING fts5(body, tokenize='simple');"
          "CREATE VIRTUAL TABLE doc_terms USING fts5vocab(doc, 'instance');");
  struct Case {
    std::string text;
    std::string terms;
  };
  const Case cases[] = {
      {"Hello, World! don't", "0:hello 1:world 2:don 3:t"},
      // Case and Latin accents fold; full-width ASCII is ASCII; '_' and '.' separate.
      {"ÉCOLE Café Ünïcode İstanbul", "0:ecole 1:cafe 2:unicode 3:istanbul"},
      {"ＡＢＣ１２３ snake_case 3.14 v2", "0:abc123 1:snake 2:case 3:3 4:14 5:v2"},
      // Marks of other scripts are letters there, and their accents stay.
      {"नमस्ते Привет ΚΑΛΗΜΈΡΑ", "0:नमस्ते 1:привет 2:καλημέρα"},
      // Emoji are tokens; the variation selector and the zero-width joiners are not.
      {"I \u2764\uFE0F 🍕! 👨\u200D👩\u200D👧", "0:i 1:❤ 2:🍕 3:👨 4:👩 5:👧"},
      // A soft hyphen does not split a word.
      {"co\u00ADop", "0:coop"},
      // Every Han character is a token, with each toneless reading at its position (行 has
      // several); Latin inside Chinese is its own word.
      {"微信app登录", "0:wei 0:微 1:shen 1:xin 1:信 2:app 3:de 3:deng 3:登 4:lu 4:录"},
      {"中国 行", "0:zhong 0:中 1:guo 1:国 2:hang 2:heng 2:xing 2:行"},
      // Kana and Hangul are single characters too, without pinyin.
      {"カタカナ한국", "0:カ 1:タ 2:カ 3:ナ 4:한 5:국"},
      // Malformed UTF-8 separates; it never ends the text or glues words.
      {"ab\xFF" "cd\xE4\xB8", "0:ab 1:cd"},
      {"  ...!!! ", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(indexed_terms(db, c.text), c.terms) << c.text;
}

TEST(TokenizerTest, HighlightsTheOriginalBytesOfAMatch) {
  // highlight() maps token positions back to byte ranges: the ranges must cover the input as
  // written (full-width, accented, with a soft hyphen), not the folded token.
  TokenizerDb db;
  db.exec("CREATE VIRTUAL TABLE doc USING fts5(body, tokenize='simple')");
  struct Case {
    std::string text;
    std::string search;
    std::string highlighted;
  };
  const Case cases[] = {
      {"我爱北京天安门", "beijing", "我爱[北京]天安门"},
      {"我爱北京天安门", "天安", "我爱北京[天安]门"},
      {"ＡＢＣ１２３ end", "abc123", "[ＡＢＣ１２３] end"},
      {"Café crème", "CREME", "Café [crème]"},
      {"co\u00ADop now", "coop", "[co\u00ADop] now"},
  };
  for (const Case& c : cases) {
    db.exec("DELETE FROM doc");
    EXPECT_EQ(run_query(db.get(), "INSERT INTO doc(body) VALUES (?1)", {c.text}).error, "");
    EXPECT_EQ(scalar(db.get(),
                     "SELECT highlight(doc, 0, '[', ']') FROM doc "
                     "WHERE doc MATCH (SELECT simple_query(?1))",
                     {c.search}),
              c.highlighted)
        << c.search;
  }
}

TEST(TokenizerTest, RefusesTokenizerArguments) {
  TokenizerDb db;
  const QueryResult created =
      run_query(db.get(), "CREATE VIRTUAL TABLE doc USING fts5(body, tokenize='simple porter')");
  EXPECT_THAT(created.error, HasSubstr("tokenizer"));
}

// A table shaped like the frames index, with the rows the query cases look for.
class SimpleQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_.exec(
        "CREATE VIRTUAL TABLE frames_fts USING fts5(full_text, app_name, window_name, "
        "browser_url, id UNINDEXED, tokenize='simple')");
    const char* rows[][4] = {
        {"中国人民银行 annual report", "WeChat", "微信", ""},
        {"Searching the database with SQLite", "Firefox", "Docs", "https://sqlite.org/fts5.html"},
        {"北京天气 晴", "微信", "", ""},
        {"Café au lait", "", "", ""},
        {"行业分析", "", "", ""},
        {"to be or not to be", "", "", ""},
        {"国中", "", "", ""},
    };
    int id = 1;
    for (const auto& row : rows) {
      const std::vector<Param> params = {row[0], row[1], row[2], row[3], std::to_string(id++)};
      EXPECT_EQ(run_query(db_.get(),
                      "INSERT INTO frames_fts(full_text, app_name, window_name, browser_url, id) "
                      "VALUES (?1, ?2, ?3, ?4, ?5)",
                      params)
                    .error,
                "");
    }
  }

  // The ids the search statement finds, or the statement's error.
  QueryResult search(const Param& text) {
    return run_query(db_.get(),
                 "SELECT id FROM frames_fts WHERE frames_fts MATCH (SELECT simple_query(?1)) "
                 "ORDER BY id",
                 {text});
  }

  TokenizerDb db_;
};

TEST_F(SimpleQueryTest, FindsChinesePinyinAndLatinAsIndexed) {
  struct Case {
    std::string text;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"中国", {"1"}},
      {"国中", {"7"}},  // characters are a phrase: order matters
      {"zhongguo", {"1"}},
      {"ZhongGuo", {"1"}},
      {"zhong guo", {"1", "7"}},  // two words: both anywhere
      {"guozhong", {"7"}},
      {"beijing", {"3"}},
      {"hangye", {"5"}},  // 行 is read hang here...
      {"xingye", {"5"}},  // ...and xing elsewhere: every reading is indexed
      {"cafe", {"4"}},
      {"CAFÉ", {"4"}},
      {"search", {}},  // whole words unless asked...
      {"search*", {"2"}},  // ...for a prefix
      {"sqlite fts5", {"2"}},
      {"report 银行", {"1"}},
      {"中国 missing", {}},
      {"app_name:\"微信\"", {"3"}},  // row 1 has 微信 in window_name only
      {"window_name:\"微信\"", {"1"}},
      {"app_name:\"weixin\"", {"3"}},
      {"app_name:\"WeChat\" window_name:\"微信\" 中国", {"1"}},
      {"app_name:\"Firefox\" 中国", {}},
      // A filter value without any token must not silently drop the filter.
      {"app_name:\"---\"", {}},
      {"app_name:\"---\" report", {}},
      // Operator names are words of the text.
      {"or NOT", {"6"}},
      {"\"to be\" AND", {}},
  };
  for (const Case& c : cases) {
    const QueryResult found = search(c.text);
    EXPECT_EQ(found.error, "") << c.text;
    EXPECT_EQ(found.rows, c.ids) << c.text;
  }
}

TEST_F(SimpleQueryTest, QuotesEveryTokenSoUserTextIsNeverSyntax) {
  struct Case {
    Param text;
    std::string expression;
  };
  const Case cases[] = {
      {std::nullopt, "\"\""},
      {"", "\"\""},
      {"!!! ...", "\"\""},
      {"a\" OR \"b", "\"a\" AND \"or\" AND \"b\""},
      {"NEAR(a b, 2)", "\"near\" AND \"a\" AND \"b\" AND \"2\""},
      {"data* *", "\"data\"*"},
      {"中国 中 国", "\"中\" + \"国\" AND \"中\" AND \"国\""},
      {"xian", "(\"xian\" OR \"xi\" + \"an\")"},
      {"app_name:\"Google Chrome\"", "app_name : (\"google\" AND \"chrome\")"},
      {"full_text:\"x\" nosuch:\"y\"", "\"full\" AND \"text\" AND \"x\" AND \"nosuch\" AND \"y\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scalar(db_.get(), "SELECT simple_query(?1)", {c.text}), c.expression)
        << c.text.value_or("NULL");
  }
}

TEST_F(SimpleQueryTest, HostileTextNeverMakesTheMatchFail) {
  const std::string long_text = [] {
    std::string text;
    for (int i = 0; i < 5000; ++i) text += "w" + std::to_string(i) + " 中文 ";
    return text;
  }();
  const Param cases[] = {
      std::nullopt, "", " \t\n ", "\"", "\"\"", "\"unbalanced", "a\"b", "'; DROP TABLE x; --",
      "AND", "OR", "NOT", "a AND", "AND OR NOT", "NEAR", "NEAR(", "NEAR(a b", "NEAR/2 x",
      "*", "**", "a*b*", "*a", "^", "^start", "a^b", ":", "::", "col:", ":\"x\"", "app_name:",
      "app_name:\"", "app_name:\"x", "app_name:\"x\"y", "app_name:\"\"", "full_text:\"x\"",
      "nosuch:\"x\"", "nosuch : x", "{app_name}: x", "{app_name window_name}: \"x\"",
      "-app_name: x", "- x", "+", "a + b", "(", ")", "((a)", "(a OR b", "\\", "\\\"",
      "\xFF\xFE", "a\xC0\xAF" "b", std::string("nul\0byte", 8), "\u3000全角\u3000",
      "\"中\" OR \"国\"", "🍕*", long_text,
  };
  for (const Param& text : cases) {
    const QueryResult found = search(text);
    EXPECT_EQ(found.error, "") << text.value_or("NULL").substr(0, 80);
  }
}

TEST(JiebaTest, LoadsOnceForAllConnectionsAndCutsQueriesIntoWords) {
  // Several connections ask at once: each gets the dictionary, loaded a single time.
  std::vector<std::string> answers(4);
  {
    std::vector<std::thread> threads;
    for (std::string& answer : answers) {
      threads.emplace_back([&answer] {
        TokenizerDb db;
        answer = scalar(db.get(), "SELECT jieba_dict(?1)", {GLIMMERBOX_JIEBA_DICT_DIR});
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  for (const std::string& answer : answers) EXPECT_EQ(answer, GLIMMERBOX_JIEBA_DICT_DIR);

  TokenizerDb db;  // a connection that never called jieba_dict
  EXPECT_EQ(scalar(db.get(), "SELECT jieba_query('我爱北京天安门')"),
            "\"我\" AND \"爱\" AND \"北\" + \"京\" AND \"天\" + \"安\" + \"门\"");
  // The dictionary is never replaced: another folder (even a wrong one) keeps the first.
  EXPECT_EQ(scalar(db.get(), "SELECT jieba_dict('/nonexistent')"), GLIMMERBOX_JIEBA_DICT_DIR);

  // simple_query wants the characters as one phrase; jieba_query wants each word.
  db.exec("CREATE VIRTUAL TABLE doc USING fts5(body, tokenize='simple');"
          "INSERT INTO doc(rowid, body) VALUES (1, '天安门在北京'), (2, '北京天安门');");
  const auto ids = [&](const std::string& function) {
    return run_query(db.get(), "SELECT rowid FROM doc WHERE doc MATCH (SELECT " + function +
                               "('北京天安门')) ORDER BY rowid")
        .rows;
  };
  EXPECT_EQ(ids("simple_query"), std::vector<std::string>{"2"});
  EXPECT_EQ(ids("jieba_query"), (std::vector<std::string>{"1", "2"}));
}

class LoadableExtensionTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef GLIMMERBOX_SANITIZED_BUILD
    GTEST_SKIP() << "an instrumented extension cannot load into the uninstrumented shell";
#endif
    GLIMMERBOX_REQUIRE_TOOL("sqlite3");
  }
  const std::string load_ = std::string(".load ") + GLIMMERBOX_SQLITE_EXT_PATH + "\n";
};

TEST_F(LoadableExtensionTest, StockShellIndexesAndSearchesChinese) {
  TempDir dir;
  const auto database = dir.path() / "db.sqlite";
  const auto created = test::run_sqlite3_script(database, ".bail on\n" + load_ + R"sql(
CREATE VIRTUAL TABLE t USING fts5(body, tokenize='simple');
INSERT INTO t(rowid, body) VALUES (1, '我们在北京天安门广场'), (2, 'SQLite full-text search');
SELECT 'chinese', rowid FROM t WHERE t MATCH (SELECT simple_query('天安门'));
SELECT 'pinyin', rowid FROM t WHERE t MATCH (SELECT simple_query('TianAnMen'));
SELECT 'latin', rowid FROM t WHERE t MATCH (SELECT simple_query('FULL text'));
INSERT INTO t(t) VALUES('integrity-check');
SELECT 'vector', vec_length(vec_f32('[1,2,3]'));
)sql");
  EXPECT_TRUE(created.status.success()) << created.status.describe() << ": " << created.err;
  EXPECT_EQ(created.out, "chinese|1\npinyin|1\nlatin|2\nvector|3\n");

  // A later process reads the same index through a fresh load.
  const auto reopened = test::run_sqlite3_script(database, ".bail on\n" + load_ + R"sql(
SELECT rowid FROM t WHERE t MATCH (SELECT simple_query('guangchang'));
INSERT INTO t(t) VALUES('integrity-check');
)sql");
  EXPECT_TRUE(reopened.status.success()) << reopened.status.describe() << ": " << reopened.err;
  EXPECT_EQ(reopened.out, "1\n");
}

TEST_F(LoadableExtensionTest, JiebaDictRefusesBadFoldersWithoutAbortingAndReadsCrlfFiles) {
  // A fresh process, so that no dictionary is loaded yet. cppjieba itself would abort the
  // whole process on each of the bad folders below.
  TempDir dir;
  const auto make_folder = [&](const std::string& name, const std::string& dict,
                               const std::string& model) {
    const auto folder = dir.path() / name;
    std::filesystem::create_directory(folder);
    write_file(folder / "jieba.dict.utf8", dict);
    write_file(folder / "hmm_model.utf8", model);
    for (const char* file : {"user.dict.utf8", "idf.utf8", "stop_words.utf8"}) {
      write_file(folder / file, "");
    }
    return folder;
  };
  // The model is sound here, so only the dictionary line stands between cppjieba and abort().
  const std::string model =
      read_file(std::filesystem::path(GLIMMERBOX_JIEBA_DICT_DIR) / "hmm_model.utf8");
  const auto bad_dict = make_folder("bad-dict", "中国 100 ns\nbroken line\n", model);
  const auto bad_model = make_folder("bad-model", "中国 100 ns\n", "#start\n0.1 0.2 0.3\n");
  const auto short_model = make_folder("short-model", "中国 100 ns\n", "-1 -2 -3 -4\n");
  const auto no_idf = make_folder("no-idf", "中国 100 ns\n", "");
  std::filesystem::remove(no_idf / "idf.utf8");

  // The program writes its dictionary files with CRLF line ends, into a folder whose name
  // may hold ';' (which cppjieba would take as a list of user dictionaries).
  const auto crlf = dir.path() / "data;dir" / "jieba_dict";
  std::filesystem::create_directories(crlf);
  for (const std::string& file : kDictionaryFiles) {
    std::string content = read_file(std::filesystem::path(GLIMMERBOX_JIEBA_DICT_DIR) / file);
    ASSERT_FALSE(content.empty()) << file;
    std::string converted;
    for (const char c : content) converted += c == '\n' ? std::string("\r\n") : std::string(1, c);
    write_file(crlf / file, converted);
  }

  const auto output = test::run_sqlite3_script(dir.path() / "db.sqlite", load_ + R"sql(
SELECT 'before', jieba_query('北京');
SELECT 'missing', jieba_dict('/nonexistent/jieba_dict');
SELECT 'null', jieba_dict(NULL);
SELECT 'bad', jieba_dict(')sql" + bad_dict.string() + R"sql(');
SELECT 'bad', jieba_dict(')sql" + bad_model.string() + R"sql(');
SELECT 'bad', jieba_dict(')sql" + short_model.string() + R"sql(');
SELECT 'bad', jieba_dict(')sql" + no_idf.string() + R"sql(');
SELECT 'loaded', jieba_dict(')sql" + crlf.string() + R"sql(');
SELECT 'user words', jieba_query('云计算 区块链');
SELECT 'query', jieba_query('我爱北京天安门');
)sql");
  EXPECT_EQ(output.status.signal, 0) << output.err;
  EXPECT_EQ(output.out, "loaded|" + crlf.string() +
                            "\nuser words|\"云\" + \"计\" + \"算\" AND \"区\" + \"块\" + \"链\""
                            "\nquery|\"我\" AND \"爱\" AND \"北\" + \"京\" AND \"天\" + \"安\" + "
                            "\"门\"\n");
  const std::string messages[] = {
      "jieba_query: no jieba dictionary loaded; call jieba_dict(folder) first",
      "failed to load jieba dictionary from /nonexistent/jieba_dict: no such folder",
      "failed to load jieba dictionary from : no such folder",
      "jieba.dict.utf8 line 2: expected a word, a frequency and a tag",
      "hmm_model.utf8 line 2: expected four probabilities",
      "hmm_model.utf8 ends early",
      "idf.utf8 is missing",
  };
  for (const std::string& message : messages) EXPECT_THAT(output.err, HasSubstr(message));
}

}  // namespace
}  // namespace glimmerbox::db
