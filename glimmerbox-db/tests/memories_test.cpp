#include "glimmerbox/db/memories.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "glimmerbox/test/migrated_db.h"

namespace glimmerbox::db {
namespace {

class MemoriesTest : public test::MigratedDatabaseTest {
 protected:
  void SetUp() override {
    test::MigratedDatabaseTest::SetUp();
    // importance and created_at chosen so that the order and every bound can be told apart.
    exec(
        "INSERT INTO memories (id, content, source, source_context, tags, importance, created_at, updated_at) VALUES "
        "(1, 'prefers dark roast coffee', 'user', NULL, '[\"food\",\"coffee\"]', 0.9, "
        "'2025-01-01T10:00:00.000Z', '2025-01-01T10:00:00.000Z'),"
        "(2, 'decided to ship on friday', 'agent', 'standup', '[\"work\"]', 0.5, "
        "'2025-01-02T10:00:00.000Z', '2025-01-02T11:00:00.000Z'),"
        "(3, 'coffee machine is broken', 'user', NULL, '[\"work\",\"100%_sure\"]', 0.5, "
        "'2025-01-03T10:00:00.000Z', '2025-01-03T10:00:00.000Z'),"
        "(4, 'no importance at all', 'user', NULL, NULL, NULL, "
        "'2025-01-04T10:00:00.000Z', '2025-01-04T10:00:00.000Z')");
  }

  std::vector<std::int64_t> ids(MemoryFilters filters, std::uint32_t limit = 100, std::uint32_t offset = 0) {
    auto list = runtime_.block_on(list_memories(*db_, filters, limit, offset));
    EXPECT_TRUE(list.has_value()) << list.error().message;
    std::vector<std::int64_t> out;
    if (list) {
      for (const auto& m : *list) out.push_back(m.id);
    }
    auto count = runtime_.block_on(count_memories(*db_, filters));
    EXPECT_TRUE(count.has_value()) << count.error().message;
    // Without paging the count must agree with the list for every filter combination.
    if (count && limit == 100 && offset == 0) {
      EXPECT_EQ(*count, static_cast<std::int64_t>(out.size()));
    }
    return out;
  }
};

TEST_F(MemoriesTest, FiltersSelectTheRightRowsInImportanceThenNewestOrder) {
  using Ids = std::vector<std::int64_t>;
  struct Case {
    const char* name;
    MemoryFilters filters;
    Ids expected;
  };
  const std::vector<Case> cases = {
      // Equal importance 0.5: the newer created_at (3) comes first; NULL importance sorts last.
      {"none", {}, Ids{1, 3, 2, 4}},
      {"empty query is the plain form", {.query = ""}, Ids{1, 3, 2, 4}},
      {"query", {.query = "coffee"}, Ids{1, 3}},
      {"source", {.source = "agent"}, Ids{2}},
      {"empty source still filters", {.source = ""}, Ids{}},
      {"tags contains", {.tags = "work"}, Ids{3, 2}},
      // The memories_fts index has a tags column too; the filter must test the row's own text.
      {"query with tags", {.query = "coffee", .tags = "work"}, Ids{3}},
      // '%' and '_' in the tag text are literal characters, not wildcards.
      {"percent is literal", {.tags = "0%_s"}, Ids{3}},
      {"percent matches nothing else", {.tags = "%"}, Ids{3}},
      {"underscore is literal", {.tags = "o_d"}, Ids{}},
      {"min importance inclusive, NULL never passes", {.min_importance = 0.5}, Ids{1, 3, 2}},
      {"min importance zero still drops NULL", {.min_importance = 0.0}, Ids{1, 3, 2}},
      {"bounds inclusive",
       {.start_time = "2025-01-02T10:00:00.000Z", .end_time = "2025-01-03T10:00:00.000Z"},
       Ids{3, 2}},
      {"all filters with query",
       {.query = "coffee",
        .source = "user",
        .tags = "coffee",
        .min_importance = 0.6,
        .start_time = "2025-01-01T10:00:00.000Z",
        .end_time = "2025-01-01T10:00:00.000Z"},
       Ids{1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids(c.filters), c.expected);
  }
}

TEST_F(MemoriesTest, LimitAndOffsetPageTheOrderedList) {
  EXPECT_EQ(ids({}, 2, 0), (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(ids({}, 2, 2), (std::vector<std::int64_t>{2, 4}));
  EXPECT_EQ(ids({}, 2, 4), (std::vector<std::int64_t>{}));
  // The count ignores paging.
  auto count = runtime_.block_on(count_memories(*db_, {}));
  ASSERT_TRUE(count.has_value()) << count.error().message;
  EXPECT_EQ(*count, 4);
}

TEST_F(MemoriesTest, RecordsCarryEveryColumnAndNullImportanceReadsAsZero) {
  exec("INSERT INTO frames (id, timestamp) VALUES (7, '2025-01-01T00:00:00+00:00')");
  exec("UPDATE memories SET frame_id = 7 WHERE id = 2");
  auto two = runtime_.block_on(get_memory(*db_, 2));
  ASSERT_TRUE(two.has_value()) << two.error().message;
  ASSERT_TRUE(two->has_value());
  const MemoryRecord expected{2, "decided to ship on friday", "agent", "standup", "[\"work\"]", 0.5, 7,
                              "2025-01-02T10:00:00.000Z", "2025-01-02T11:00:00.000Z"};
  EXPECT_EQ(**two, expected);

  auto four = runtime_.block_on(get_memory(*db_, 4));
  ASSERT_TRUE(four.has_value()) << four.error().message;
  ASSERT_TRUE(four->has_value());
  EXPECT_EQ((*four)->importance, 0.0);
  EXPECT_EQ((*four)->tags, std::nullopt);
  EXPECT_EQ((*four)->frame_id, std::nullopt);

  // The full-text form reads the same record as the plain one.
  auto listed = runtime_.block_on(list_memories(*db_, {.query = "friday"}, 10, 0));
  ASSERT_TRUE(listed.has_value()) << listed.error().message;
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front(), expected);
}

TEST_F(MemoriesTest, UnknownIdIsNoneNotAnError) {
  auto missing = runtime_.block_on(get_memory(*db_, 999));
  ASSERT_TRUE(missing.has_value()) << missing.error().message;
  EXPECT_FALSE(missing->has_value());
}

TEST_F(MemoriesTest, FilterTextCannotChangeTheStatement) {
  // Quote characters and SQL in every text filter are data: nothing matches and nothing fails.
  const std::string hostile = "' OR 1=1 --";
  EXPECT_EQ(ids({.source = hostile}), std::vector<std::int64_t>{});
  EXPECT_EQ(ids({.tags = hostile}), std::vector<std::int64_t>{});
  EXPECT_EQ(ids({.start_time = hostile, .end_time = hostile}), std::vector<std::int64_t>{});
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM memories"), "4");
}
}  // namespace
}  // namespace glimmerbox::db
