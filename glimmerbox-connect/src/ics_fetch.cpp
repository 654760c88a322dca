#include "glimmerbox/base/http_client.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/utf8.h"
#include "glimmerbox/connect/ics_calendar.h"
#include "replace_all.h"

namespace glimmerbox::connect {
namespace {

constexpr std::string_view kIcsFetchLogTarget = "glimmerbox_connect::ics_calendar";

// The client reports a body over the cap, or a connection that closed before the announced
// length arrived, as a failed request; here both mean the answer came but its body could not
// be read.
bool is_body_failure(const base::Error& error) {
  return error.message.find("response larger than") != std::string::npos ||
         error.message.find("transfer closed") != std::string::npos;
}

}  // namespace

std::string ics_request_url(std::string_view url) {
  return detail::replace_all(url, "webcal://", "https://");
}

std::expected<std::string, IcsDownloadFailure> download_ics_text(base::HttpClient& client,
                                                                 std::string_view url,
                                                                 const IcsFetchLimits& limits) {
  base::HttpRequest request;
  request.url = std::string(url);
  request.connect_timeout = limits.connect_timeout;
  request.timeout = limits.timeout;
  request.max_response_bytes = limits.max_body_bytes;
  request.follow_redirects = true;
  auto response = client.send(request);
  if (!response) {
    const auto stage = is_body_failure(response.error()) ? IcsDownloadFailure::Stage::kReadBody
                                                         : IcsDownloadFailure::Stage::kFetch;
    return std::unexpected(IcsDownloadFailure{stage, response.error().message});
  }
  // Calendars are UTF-8 by RFC 5545; a stray byte must not cost the whole calendar.
  return base::utf8_lossy(response->body);
}

std::vector<CalendarEvent> fetch_ics_calendar(base::HttpClient& client, const IcsCalendarEntry& entry,
                                              const IcsFetchLimits& limits,
                                              const IcsParseContext& context) {
  const auto log = base::logger(kIcsFetchLogTarget);
  auto text = download_ics_text(client, ics_request_url(entry.url), limits);
  if (!text) {
    if (text.error().stage == IcsDownloadFailure::Stage::kFetch) {
      log->warn("ics_calendar: failed to fetch '{}': {}", entry.name, text.error().message);
    } else {
      log->warn("ics_calendar: failed to read body from '{}': {}", entry.name, text.error().message);
    }
    return {};
  }
  auto events = parse_ics_events(*text, entry.name, context);
  log->debug("ics_calendar: fetched {} events from '{}'", events.size(), entry.name);
  return events;
}

}  // namespace glimmerbox::connect
