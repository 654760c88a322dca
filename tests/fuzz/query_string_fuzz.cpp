// Fuzz harness for query strings: the form decoding of pairs, the record readers of the
// search, keyword, frame, meeting and memory queries, and the /ws/events query.
//
// Invariants: decoded keys and values are valid UTF-8 (bytes that are not become U+FFFD);
// there are never more pairs than pieces between '&'; refusals carry a message.

#include <algorithm>
#include <string_view>

#include "fuzz_support.h"
#include "glimmerbox/engine/api/frame_types.h"
#include "glimmerbox/engine/api/keyword_types.h"
#include "glimmerbox/engine/api/meeting_memory_types.h"
#include "glimmerbox/engine/api/query_records.h"
#include "glimmerbox/engine/api/query_string.h"
#include "glimmerbox/engine/api/search_types.h"
#include "glimmerbox/engine/server/events_channel.h"
#include "utf8_check.h"

namespace {

namespace api = glimmerbox::engine::api;
using glimmerbox::fuzz::is_valid_utf8;
using glimmerbox::fuzz::require;

template <class T>
void decode_as(std::string_view query) {
  const auto r = api::decode_query<T>(query);
  if (!r) require(!api::query_rejection_text(r.error()).ends_with(": "), "a query refusal without a message");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view query = glimmerbox::fuzz::as_text(data, size);
  const std::vector<api::QueryPair> pairs = api::parse_query_pairs(query);
  require(pairs.size() <= static_cast<std::size_t>(std::count(query.begin(), query.end(), '&')) + 1,
          "more pairs than pieces");
  for (const api::QueryPair& pair : pairs) {
    require(is_valid_utf8(pair.key) && is_valid_utf8(pair.value), "a decoded pair that is not UTF-8");
  }

  decode_as<api::SearchQuery>(query);
  decode_as<api::KeywordSearchRequest>(query);
  decode_as<api::NextValidFrameQuery>(query);
  decode_as<api::VideoExportQuery>(query);
  decode_as<api::ActivitySummaryQuery>(query);
  decode_as<api::ListMeetingsRequest>(query);
  decode_as<api::ListMemoriesQuery>(query);

  const auto events = glimmerbox::engine::server::parse_events_query(query);
  if (!events) require(events.error().status == 400 && !events.error().body.empty(), "an events query refusal other than 400");
  return 0;
}
