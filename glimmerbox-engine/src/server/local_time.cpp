#include "glimmerbox/engine/server/local_time.h"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <chrono>
#include <cstdint>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/json_escape.h"
#include "glimmerbox/base/timestamp.h"
#include "glimmerbox/base/utf8.h"
#include "api/json_writer.h"

namespace glimmerbox::engine::server {

namespace {

bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int to_int(std::string_view s) {
  int v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// "YYYY-MM-DD HH:MM:SS" with an optional fraction of 1 to 9 digits, taken as UTC.
std::optional<base::Timestamp> parse_plain_utc(std::string_view s) {
  if (s.size() < 19 || s.size() > 26 || s[10] != ' ') return std::nullopt;
  if (!digits(s.substr(0, 4)) || s[4] != '-' || !digits(s.substr(5, 2)) || s[7] != '-' || !digits(s.substr(8, 2)) ||
      !digits(s.substr(11, 2)) || s[13] != ':' || !digits(s.substr(14, 2)) || s[16] != ':' || !digits(s.substr(17, 2))) {
    return std::nullopt;
  }
  std::int64_t nanos = 0;
  if (s.size() > 19) {
    const std::string_view fraction = s.substr(20);
    if (s[19] != '.' || fraction.empty() || fraction.size() > 9 || !digits(fraction)) return std::nullopt;
    nanos = to_int(fraction);
    for (std::size_t i = fraction.size(); i < 9; ++i) nanos *= 10;
  }
  using namespace std::chrono;
  const year_month_day ymd{year(to_int(s.substr(0, 4))), month(static_cast<unsigned>(to_int(s.substr(5, 2)))),
                           day(static_cast<unsigned>(to_int(s.substr(8, 2))))};
  const int hh = to_int(s.substr(11, 2)), mm = to_int(s.substr(14, 2)), ss = to_int(s.substr(17, 2));
  if (!ymd.ok() || hh > 23 || mm > 59 || ss > 59) return std::nullopt;
  return base::Timestamp(sys_days(ymd)) + hours(hh) + minutes(mm) + seconds(ss) + nanoseconds(nanos);
}

std::string format_local(base::Timestamp t) {
  using namespace std::chrono;
  const auto secs = floor<seconds>(t);
  const std::int64_t nanos = (t - secs).count();
  const time_t tt = static_cast<time_t>(secs.time_since_epoch().count());
  struct tm tm {};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    if (nanos % 1000000 == 0) {
      out += fmt::format(".{:03}", nanos / 1000000);
    } else if (nanos % 1000 == 0) {
      out += fmt::format(".{:06}", nanos / 1000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  const long offset = tm.tm_gmtoff;
  const long abs_offset = offset < 0 ? -offset : offset;
  out += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', abs_offset / 3600, (abs_offset % 3600) / 60);
  return out;
}

bool visible_ascii(std::string_view value) {
  for (char c : value) {
    if (c == '\t') continue;
    if (c < ' ' || c > '~') return false;
  }
  return true;
}

// Writes `value` as parsing its dumped text, converting and dumping again would: the parse
// gives every object as a map sorted by byte order, and the texts, numbers and escapes it reads
// back are the ones dumped. Floating-point numbers are written by the JSON library itself, whose
// shortest form reads back as the same number. False when a name or text is not UTF-8.
template <class Json>
bool write_local(const Json& value, std::string& out, api::JsonWriter& writer) {
  using Type = typename Json::value_t;
  switch (value.type()) {
    case Type::object: {
      writer.begin_object();
      auto member = [&](const std::string& name, const Json& element) {
        if (!base::is_valid_utf8(name)) return false;
        writer.key(name);
        return write_local(element, out, writer);
      };
      using Member = typename Json::object_t::value_type;
      const auto& members = *value.template get_ptr<const typename Json::object_t*>();
      if constexpr (std::is_same_v<Json, nlohmann::json>) {
        // A map already in that order.
        for (const Member& m : members) {
          if (!member(m.first, m.second)) return false;
        }
      } else {
        std::vector<const Member*> sorted;
        sorted.reserve(members.size());
        for (const Member& m : members) sorted.push_back(&m);
        std::sort(sorted.begin(), sorted.end(), [](const Member* a, const Member* b) { return a->first < b->first; });
        for (const Member* m : sorted) {
          if (!member(m->first, m->second)) return false;
        }
      }
      writer.end_object();
      return true;
    }
    case Type::array:
      writer.begin_array();
      for (const Json& element : value) {
        writer.element();
        if (!write_local(element, out, writer)) return false;
      }
      writer.end_array();
      return true;
    case Type::string: {
      const std::string& text = value.template get_ref<const std::string&>();
      if (!base::is_valid_utf8(text)) return false;
      if (auto local = localize_timestamp(text)) {
        writer.string(*local);
      } else {
        writer.string(text);
      }
      return true;
    }
    case Type::boolean: writer.boolean(value.template get<bool>()); return true;
    case Type::number_integer: writer.integer(value.template get<std::int64_t>()); return true;
    case Type::number_unsigned: writer.unsigned_integer(value.template get<std::uint64_t>()); return true;
    case Type::number_float: out += value.dump(); return true;
    case Type::null: writer.null(); return true;
    default: return false;  // binary values are never in answers
  }
}

template <class Json>
std::optional<std::string> write_local_text(const Json& value) {
  std::string out;
  api::JsonWriter writer(out);
  if (!write_local(value, out, writer)) return std::nullopt;
  return out;
}

// Whether every object in `value` has its members in ascending byte order of their names,
// as the local form writes them.
bool members_in_order(const nlohmann::json&) { return true; }  // std::map objects
bool members_in_order(const nlohmann::ordered_json& value) {
  if (value.is_object()) {
    const std::string* previous = nullptr;
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (previous != nullptr && !(*previous < it.key())) return false;
      previous = &it.key();
      if (!members_in_order(it.value())) return false;
    }
  } else if (value.is_array()) {
    for (const auto& element : value) {
      if (!members_in_order(element)) return false;
    }
  }
  return true;
}

// Holds the document of an answer for the layer, and whether the answer's text already has
// the local form's shape.
template <class Json>
class DocumentSource final : public JsonAnswerSource {
 public:
  DocumentSource(Json value, bool shaped) : value_(std::move(value)), shaped_(shaped) {}
  std::optional<std::string> local_time_text() const override { return local_json_text(value_); }
  bool text_in_local_shape() const override { return shaped_; }

 private:
  const Json value_;
  const bool shaped_;
};

// Appends `text` (valid UTF-8) as a JSON string, escaped as the dump escapes it.
void append_dumped_string(std::string& out, std::string_view text) {
  out += '"';
  base::append_json_escaped(out, text);
  out += '"';
}

// Appends the compact dump of `value`, members in the document's own order, byte for byte what
// the JSON library's dump writes; false (with `out` partly written) when a name or text is not
// UTF-8. The library checks and escapes texts a byte at a time, which made the dump most of the
// cost of large answers (runs' output, megabytes of it); here plain runs go eight bytes at once.
template <class Json>
bool append_dumped(const Json& value, std::string& out) {
  using Type = typename Json::value_t;
  switch (value.type()) {
    case Type::object: {
      out += '{';
      bool first = true;
      for (const auto& [name, element] : *value.template get_ptr<const typename Json::object_t*>()) {
        if (!base::is_valid_utf8(name)) return false;
        if (!first) out += ',';
        first = false;
        append_dumped_string(out, name);
        out += ':';
        if (!append_dumped(element, out)) return false;
      }
      out += '}';
      return true;
    }
    case Type::array: {
      out += '[';
      bool first = true;
      for (const Json& element : value) {
        if (!first) out += ',';
        first = false;
        if (!append_dumped(element, out)) return false;
      }
      out += ']';
      return true;
    }
    case Type::string: {
      const std::string& text = value.template get_ref<const std::string&>();
      if (!base::is_valid_utf8(text)) return false;
      append_dumped_string(out, text);
      return true;
    }
    case Type::boolean: out += value.template get<bool>() ? "true" : "false"; return true;
    case Type::null: out += "null"; return true;
    case Type::number_integer:
    case Type::number_unsigned: {
      char buffer[24];
      const auto r = value.type() == Type::number_integer
                         ? std::to_chars(buffer, buffer + sizeof buffer, value.template get<std::int64_t>())
                         : std::to_chars(buffer, buffer + sizeof buffer, value.template get<std::uint64_t>());
      out.append(buffer, r.ptr);
      return true;
    }
    case Type::number_float: out += value.dump(); return true;  // the library's own shortest form
    default: return false;  // binary values: left to the library
  }
}

template <class Json>
HttpResponse document_answer(unsigned status, Json value) {
  // The strict dump's text whenever it can be written; only bytes that are not UTF-8 stop it,
  // and those take the replacing dump, whose text only a parse can render in local time.
  std::string text;
  bool valid_utf8 = append_dumped(value, text);
  if (!valid_utf8) text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  const bool shaped = valid_utf8 && members_in_order(value);
  HttpResponse response = HttpResponse::json(status, std::move(text));
  response.json_source = std::make_shared<const DocumentSource<Json>>(std::move(value), shaped);
  return response;
}

// An answer whose local form was written ahead (a cached answer served many times).
class PreparedLocalText final : public JsonAnswerSource {
 public:
  explicit PreparedLocalText(std::shared_ptr<const std::string> text) : text_(std::move(text)) {}
  std::optional<std::string> local_time_text() const override { return *text_; }

 private:
  const std::shared_ptr<const std::string> text_;
};

class FinalText final : public JsonAnswerSource {
 public:
  std::optional<std::string> local_time_text() const override { return std::nullopt; }
  bool text_is_final() const override { return true; }
};

// The index of the quotation mark closing the JSON string opened at `open`, or text.size()
// when it is not closed. In well-formed text a mark inside a string is escaped, and a mark
// preceded by an even number of backslashes (each pair one escaped backslash) closes it.
std::size_t json_string_end(std::string_view text, std::size_t open) {
  std::size_t at = open + 1;
  while (at < text.size()) {
    const void* found = std::memchr(text.data() + at, '"', text.size() - at);
    if (found == nullptr) break;
    const auto close = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    std::size_t backslashes = 0;
    while (close - backslashes > open + 1 && text[close - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return close;
    at = close + 1;
  }
  return text.size();
}

// Whether a string's written text may be a timestamp: both accepted forms begin "YYYY-" and are
// at least "YYYY-MM-DD HH:MM:SS" long. Timestamps hold nothing JSON escapes, so their written
// text is the text itself.
bool may_be_timestamp(std::string_view written) {
  return written.size() >= 19 && digits(written.substr(0, 4)) && written[4] == '-';
}

}  // namespace

std::optional<std::string> local_json_text(const nlohmann::ordered_json& value) { return write_local_text(value); }
std::optional<std::string> local_json_text(const nlohmann::json& value) { return write_local_text(value); }

HttpResponse json_document_answer(unsigned status, nlohmann::ordered_json value) {
  return document_answer(status, std::move(value));
}
HttpResponse json_document_answer(unsigned status, nlohmann::json value) {
  return document_answer(status, std::move(value));
}

HttpResponse prepared_json_answer(unsigned status, std::string text, std::shared_ptr<const std::string> local_text) {
  HttpResponse response = HttpResponse::json(status, std::move(text));
  if (local_text) response.json_source = std::make_shared<const PreparedLocalText>(std::move(local_text));
  return response;
}

HttpResponse final_json_answer(unsigned status, std::string text) {
  HttpResponse response = HttpResponse::json(status, std::move(text));
  response.json_source = std::make_shared<const FinalText>();
  return response;
}

std::string localize_shaped_json_text(std::string_view text) {
  std::string out;
  // Room for a few dozen timestamps growing by their offset, so a large answer is not copied
  // again on the way.
  out.reserve(text.size() + 256);
  std::size_t copied = 0;  // text before this is in `out`
  std::size_t at = 0;
  while (at < text.size()) {
    const void* found = std::memchr(text.data() + at, '"', text.size() - at);
    if (found == nullptr) break;
    const auto open = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    const std::size_t close = json_string_end(text, open);
    if (close >= text.size()) break;
    const std::string_view written = text.substr(open + 1, close - open - 1);
    // In compact text a member name is followed by its colon at once; names stay as they are.
    const bool is_name = close + 1 < text.size() && text[close + 1] == ':';
    if (!is_name && may_be_timestamp(written)) {
      if (auto local = localize_timestamp(written)) {
        out.append(text.data() + copied, open + 1 - copied);
        out += *local;
        copied = close;
      }
    }
    at = close + 1;
  }
  out.append(text.data() + copied, text.size() - copied);
  return out;
}

std::optional<std::string> localize_timestamp(std::string_view text) {
  if (!text.empty() && (text.back() == 'Z' || (text.size() >= 6 && text.ends_with("+00:00")))) {
    // The base parser also takes a space separator and a lower-case 't'; both are RFC 3339.
    if (auto t = base::parse_rfc3339(text)) return format_local(*t);
  }
  if (auto t = parse_plain_utc(text)) return format_local(*t);
  return std::nullopt;
}

void convert_utc_timestamps(nlohmann::json& value) {
  if (value.is_string()) {
    if (auto local = localize_timestamp(value.get_ref<const std::string&>())) value = std::move(*local);
  } else if (value.is_structured()) {
    for (auto& element : value) convert_utc_timestamps(element);
  }
}

std::string localize_json_text(std::string_view text) {
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::string(text);
  convert_utc_timestamps(value);
  try {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception&) {
    return std::string(text);
  }
}

bool wants_utc(std::string_view query) {
  while (true) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (piece == "timezone=utc" || piece == "timezone=UTC") return true;
    if (amp == std::string_view::npos) return false;
    query.remove_prefix(amp + 1);
  }
}

base::Task<HttpResponse> local_time_layer(HttpRequest& request, const Handler& next) {
  // The API description is served byte for byte as written (its key order is part of it) and
  // holds no timestamps.
  const bool keep_utc = wants_utc(request.query) || request.path == "/openapi.json";
  HttpResponse response = co_await next(request);
  // Nothing outside this layer needs the document; the answer's text stands for it.
  const std::shared_ptr<const JsonAnswerSource> source = std::move(response.json_source);
  response.json_source.reset();
  // A body in pieces was written in its final form (raw SQL writes its times as asked).
  if (keep_utc || response.body_pieces || (source && source->text_is_final())) co_return response;
  const auto content_type = response.headers.get("content-type");
  if (!content_type || !visible_ascii(*content_type) || content_type->find("application/json") == std::string_view::npos) {
    co_return response;
  }
  if (source && source->text_in_local_shape()) {
    response.body = localize_shaped_json_text(response.body);
    response.headers.remove("content-length");
    co_return response;
  }
  if (source) {
    if (auto local = source->local_time_text()) {
      response.body = std::move(*local);
      response.headers.remove("content-length");
      co_return response;
    }
  }
  nlohmann::json value = nlohmann::json::parse(response.body, nullptr, false);
  if (value.is_discarded()) co_return response;
  convert_utc_timestamps(value);
  try {
    response.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception&) {
    // The handler's own bytes stay.
  }
  response.headers.remove("content-length");
  co_return response;
}

}  // namespace glimmerbox::engine::server
