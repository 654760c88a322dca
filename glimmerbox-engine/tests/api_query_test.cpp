// Query-string records: form decoding, defaults, required and duplicate fields, and the exact
// refusal texts.

#include <gtest/gtest.h>

#include <string>

// Record headers name the JSON library through its forward declarations only, so that a unit
// that merely holds records does not parse it (this test is built without a precompiled
// header, so the check sees what the headers really include). Headers of records that hold
// JSON values come after the check.
#include "glimmerbox/engine/api/content_types.h"
#include "glimmerbox/engine/api/keyword_types.h"
#include "glimmerbox/engine/api/query_records.h"
#include "glimmerbox/engine/api/query_string.h"
#include "glimmerbox/engine/api/speaker_types.h"
#include "glimmerbox/engine/api/tag_types.h"
#include "glimmerbox/engine/routes/frame_stream_items.h"
#include "glimmerbox/engine/server/pipeline_metrics.h"
#include "glimmerbox/engine/server/power.h"
#ifdef INCLUDE_NLOHMANN_JSON_HPP_
#error "a record header includes nlohmann/json.hpp; include base/json_fields.h or api/body_fields.h instead"
#endif

#include "glimmerbox/engine/api/frame_types.h"
#include "glimmerbox/engine/api/meeting_memory_types.h"
#include "glimmerbox/engine/api/pipe_types.h"
#include "glimmerbox/engine/api/search_types.h"

namespace glimmerbox::engine::api {
namespace {

template <class T>
std::string refusal(std::string_view query) {
  const base::Result<T> r = decode_query<T>(query);
  if (r) return "(decoded)";
  return query_rejection_text(r.error());
}

TEST(ApiQuery, PairsAreFormDecoded) {
  const std::vector<QueryPair> pairs = parse_query_pairs("a=1&b=%20x+y&&c&d=%2B5&e=%zz&f=%FF");
  const std::vector<QueryPair> expected = {
      {"a", "1"}, {"b", " x y"}, {"c", ""}, {"d", "+5"}, {"e", "%zz"}, {"f", "\xEF\xBF\xBD"}};
  EXPECT_EQ(pairs, expected);
}

TEST(ApiQuery, SearchQueryDefaultsAndPresence) {
  const SearchQuery empty = *decode_query<SearchQuery>("");
  EXPECT_EQ(empty.limit, 20u);
  EXPECT_EQ(empty.offset, 0u);
  EXPECT_EQ(empty.content_type, db::ContentType::kAll);
  EXPECT_FALSE(empty.include_frames);
  EXPECT_FALSE(empty.include_cloud);
  EXPECT_FALSE(empty.q || empty.focused || empty.start_time || empty.speaker_ids || empty.min_length);

  const SearchQuery q = *decode_query<SearchQuery>(
      "q=&content_type=All&focused=false&min_length=%2B5&max_content_length=18446744073709551615"
      "&speaker_ids=1,2&foo=bar&limit=5&start_time=&app_name=a+b");
  EXPECT_EQ(q.q, "");
  EXPECT_EQ(q.content_type, db::ContentType::kAll);
  EXPECT_EQ(q.focused, false);
  EXPECT_EQ(q.min_length, 5u);
  EXPECT_EQ(q.max_content_length, UINT64_MAX);
  EXPECT_EQ(q.speaker_ids, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(q.limit, 5u);
  EXPECT_FALSE(q.start_time.has_value());
  EXPECT_EQ(q.app_name, "a b");
  EXPECT_EQ(decode_query<SearchQuery>("limit=0")->limit, 0u);
  EXPECT_EQ(decode_query<SearchQuery>("start_time=2024-01-15T10:00:00Z")->start_time,
            *base::parse_rfc3339("2024-01-15T10:00:00Z"));
}

TEST(ApiQuery, SearchQueryRefusals) {
  const std::string p = "Failed to deserialize query string: ";
  struct Case {
    std::string query;
    std::string expected;
  };
  const Case cases[] = {
      {"content_type=OCR",
       "unknown variant `OCR`, expected one of `All`, `all`, `ocr`, `audio`, `input`, `accessibility`, `memory`"},
      {"include_frames=1", "provided string was not `true` or `false`"},
      {"include_frames=TRUE", "provided string was not `true` or `false`"},
      {"include_frames", "provided string was not `true` or `false`"},
      {"min_length=-1", "invalid digit found in string"},
      {"min_length=", "cannot parse integer from empty string"},
      {"max_content_length=18446744073709551616", "number too large to fit in target type"},
      {"limit=10&limit=20", "duplicate field `limit`"},
      {"app_name=a&app_name=b", "duplicate field `app_name`"},
      {"speaker_ids=1,,2", "cannot parse integer from empty string"},
      {"start_time=%20", "invalid time ' ': expected ISO 8601 (e.g. 2024-01-15T10:00:00Z) or relative (e.g. 16h "
                         "ago, 2d ago, now)"},
      // The paging pair is read after every own field, whatever the order in the query.
      {"limit=x&focused=maybe", "provided string was not `true` or `false`"},
      {"limit=-5", "invalid digit found in string"},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal<SearchQuery>(c.query), p + c.expected) << c.query;
}

TEST(ApiQuery, KeywordSearchRequest) {
  const std::string p = "Failed to deserialize query string: ";
  EXPECT_EQ(refusal<KeywordSearchRequest>(""), p + "missing field `query`");
  const KeywordSearchRequest r = *decode_query<KeywordSearchRequest>("query=hello");
  EXPECT_EQ(r.limit, 20u);
  EXPECT_EQ(r.order, db::Order::kDescending);
  EXPECT_FALSE(r.group || r.fuzzy_match || r.app_names || r.start_time);
  EXPECT_EQ(decode_query<KeywordSearchRequest>("query=")->query, "");
  EXPECT_EQ(decode_query<KeywordSearchRequest>("foo=1&query=x&app_names=a,%20b")->app_names,
            (std::vector<std::string>{"a", " b"}));
  EXPECT_EQ(decode_query<KeywordSearchRequest>("query=x&app_names=a,,b")->app_names,
            (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(decode_query<KeywordSearchRequest>("query=x&limit=%2B5")->limit, 5u);
  EXPECT_EQ(refusal<KeywordSearchRequest>("query=x&order=asc"),
            p + "unknown variant `asc`, expected `ascending` or `descending`");
  EXPECT_EQ(refusal<KeywordSearchRequest>("query=x&group=true&group=false"), p + "duplicate field `group`");
  EXPECT_EQ(refusal<KeywordSearchRequest>("query=x&fuzzy_match=yes"), p + "provided string was not `true` or `false`");
  EXPECT_EQ(refusal<KeywordSearchRequest>("query=x&limit=4294967296"), p + "number too large to fit in target type");
  // Faults met while reading come before the missing-field test.
  EXPECT_EQ(refusal<KeywordSearchRequest>("limit=-1"), p + "invalid digit found in string");
}

TEST(ApiQuery, FrameAndElementRecords) {
  const std::string p = "Failed to deserialize query string: ";
  const ElementsQuery e = *decode_query<ElementsQuery>("frame_id=-5&start_time=");
  EXPECT_EQ(e.limit, 50u);
  EXPECT_EQ(e.frame_id, -5);
  EXPECT_FALSE(e.start_time.has_value());
  EXPECT_EQ(refusal<ElementsQuery>("limit=-1"), p + "invalid digit found in string");
  EXPECT_EQ(refusal<ElementsQuery>("offset=4294967296"), p + "number too large to fit in target type");

  EXPECT_EQ(refusal<NextValidFrameQuery>("direction=backward"), p + "missing field `frame_id`");
  const NextValidFrameQuery n = *decode_query<NextValidFrameQuery>("frame_id=7");
  EXPECT_EQ(n.direction, "forward");
  EXPECT_EQ(n.limit, 50u);
  // Unsigned and capped: a negative limit is refused, a huge one lowered.
  EXPECT_EQ(refusal<NextValidFrameQuery>("frame_id=7&limit=-3"), p + "invalid digit found in string");
  EXPECT_EQ(decode_query<NextValidFrameQuery>("frame_id=7&limit=4000000000")->limit, kNextValidFrameMaxLimit);

  EXPECT_EQ(refusal<GetFrameQuery>("redact_pii=1"), p + "provided string was not `true` or `false`");
  EXPECT_FALSE(decode_query<GetFrameQuery>("")->redact_pii);

  const VideoExportQuery v = *decode_query<VideoExportQuery>("frame_ids=3,%204&fps=2");
  EXPECT_EQ(v.frame_ids, (std::vector<std::int64_t>{3, 4}));
  EXPECT_EQ(v.fps, 2.0);
  EXPECT_TRUE(decode_query<VideoExportQuery>("frame_ids=")->frame_ids.empty());
  EXPECT_EQ(decode_query<VideoExportQuery>("")->fps, 0.5);
  EXPECT_EQ(refusal<VideoExportQuery>("frame_ids=3,,4"), p + "cannot parse integer from empty string");
  EXPECT_EQ(refusal<VideoExportQuery>("frame_ids=3,a"), p + "invalid digit found in string");

  EXPECT_EQ(refusal<ActivitySummaryQuery>("start_time=2024-01-01T00:00:00Z"), p + "missing field `end_time`");
  EXPECT_EQ(refusal<ActivitySummaryQuery>(""), p + "missing field `start_time`");
  EXPECT_EQ(refusal<ActivitySummaryQuery>("start_time=&end_time=now"),
            p + "invalid time '': expected ISO 8601 (e.g. 2024-01-15T10:00:00Z) or relative (e.g. 16h ago, 2d ago, "
                "now)");
}

TEST(ApiQuery, FurtherRecords) {
  const std::string p = "Failed to deserialize query string: ";
  const ListMeetingsRequest m = *decode_query<ListMeetingsRequest>("start_time=yesterday");
  EXPECT_EQ(m.limit, 20u);
  EXPECT_EQ(m.start_time, "yesterday");
  const StoreSearchQuery s = *decode_query<StoreSearchQuery>("");
  EXPECT_FALSE(s.limit || s.offset || s.q);
  EXPECT_EQ(decode_query<ExecutionsQuery>("limit=-1")->limit, -1);
  EXPECT_EQ(refusal<ExecutionsQuery>("limit=abc"), p + "invalid digit found in string");
  EXPECT_EQ(refusal<ExecutionsQuery>("limit=2147483648"), p + "number too large to fit in target type");
  EXPECT_EQ(decode_query<EventsQuery>("images=true")->images, true);
  EXPECT_FALSE(decode_query<EventsQuery>("")->images.has_value());
  EXPECT_EQ(refusal<EventsQuery>("images=1"), p + "provided string was not `true` or `false`");
  EXPECT_EQ(refusal<ValidateMediaParams>(""), p + "missing field `file_path`");
  EXPECT_EQ(refusal<AppIconQuery>("path=/x"), p + "missing field `name`");
  EXPECT_EQ(decode_query<AppIconQuery>("name=")->name, "");
  EXPECT_FALSE(decode_query<SearchSpeakersRequest>("")->name.has_value());
  EXPECT_EQ(refusal<ListPipesQuery>("include_executions=TRUE"), p + "provided string was not `true` or `false`");
  EXPECT_EQ(refusal<ListPipesQuery>("include_executions=true&include_executions=true"),
            p + "duplicate field `include_executions`");

  const ListMemoriesQuery lm = *decode_query<ListMemoriesQuery>("limit=%2B5&q=");
  EXPECT_EQ(lm.limit, 5u);
  EXPECT_EQ(lm.q, "");
  EXPECT_EQ(refusal<ListMemoriesQuery>("limit=+5"), p + "invalid digit found in string");  // '+' is a space
  EXPECT_EQ(refusal<ListMemoriesQuery>("min_importance=x"), p + "invalid float literal");
  EXPECT_EQ(refusal<ListMemoriesQuery>("q=a&q=b"), p + "duplicate field `q`");
}

TEST(ApiQuery, SpeakerRecords) {
  const std::string p = "Failed to deserialize query string: ";
  EXPECT_EQ(refusal<GetSimilarSpeakersRequest>(""), p + "missing field `speaker_id`");
  EXPECT_EQ(refusal<GetSimilarSpeakersRequest>("speaker_id=5"), p + "missing field `limit`");
  EXPECT_EQ(refusal<GetSimilarSpeakersRequest>("speaker_id=5&speaker_id=6&limit=1"), p + "duplicate field `speaker_id`");
  EXPECT_EQ(decode_query<GetSimilarSpeakersRequest>("speaker_id=-3&limit=4294967295&foo=1")->speaker_id, -3);
  EXPECT_EQ(refusal<GetSimilarSpeakersRequest>("speaker_id=1&limit="), p + "cannot parse integer from empty string");
  EXPECT_EQ(refusal<GetUnnamedSpeakersRequest>("limit=10"), p + "missing field `offset`");
  EXPECT_FALSE(decode_query<GetUnnamedSpeakersRequest>("limit=10&offset=0")->speaker_ids.has_value());
  EXPECT_EQ(refusal<GetUnnamedSpeakersRequest>("limit=1&offset=0&speaker_ids=1&speaker_ids=2"),
            p + "duplicate field `speaker_ids`");
}

}  // namespace
}  // namespace glimmerbox::engine::api
