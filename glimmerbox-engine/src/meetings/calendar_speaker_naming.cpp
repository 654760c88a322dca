#include "glimmerbox/engine/meetings/calendar_speaker_naming.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "glimmerbox/base/json.h"
#include "glimmerbox/base/log.h"
#include "glimmerbox/base/task_group.h"
#include "glimmerbox/core/unicode_case.h"
#include "glimmerbox/db/speakers.h"
#include "glimmerbox/engine/meetings/speaker_naming.h"
#include "glimmerbox/events/event_bus.h"
#include "glimmerbox/base/text.h"

namespace glimmerbox::engine::meetings {

namespace {

const auto& calendar_speaker_naming_log() {
  static const auto l = base::logger("glimmerbox_engine::calendar_speaker_id");
  return l;
}

constexpr std::string_view kSpaces = " \t\r\n\f\v";

// The part before the first '@', with '.' and '_' read as spaces.
std::string normalise(std::string_view lower) {
  std::string out(lower.substr(0, lower.find('@')));
  std::replace_if(out.begin(), out.end(), [](char c) { return c == '.' || c == '_'; }, ' ');
  return out;
}

std::string_view first_word(std::string_view s) {
  const auto start = s.find_first_not_of(kSpaces);
  if (start == std::string_view::npos) return {};
  const auto end = s.find_first_of(kSpaces, start);
  return s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

bool starts_with_word(std::string_view text, std::string_view prefix) {
  return text.size() > prefix.size() && text.starts_with(prefix) && text[prefix.size()] == ' ';
}

using MeetingSubscription = events::TypedEventSubscription<MeetingEventData>;

// Stores the next "meeting_ended" itself, so an event taken in the same instant as a tick is
// not lost when first_of cancels this wait.
base::Task<void> await_meeting_end(MeetingSubscription& ended, std::optional<std::optional<MeetingEventData>>& out) {
  auto next = ended.next();
  out = co_await std::move(next);
}

base::Timestamp wall_now(const base::TimeSource& clock) {
  auto now = base::from_unix_millis(static_cast<std::int64_t>(clock.unix_ms()));
  return now ? *now : base::now_utc();
}

}  // namespace

bool attendee_matches_user(std::string_view attendee, std::string_view user_name) {
  const std::string a = core::to_lower_unicode(base::trim(attendee));
  const std::string u = core::to_lower_unicode(base::trim(user_name));
  if (a.empty() || u.empty()) return false;
  if (a == u) return true;
  const std::string na = normalise(a);
  const std::string nu = normalise(u);
  if (na == nu) return true;
  if (starts_with_word(na, nu) || starts_with_word(nu, na)) return true;
  const std::string_view wa = first_word(na);
  return wa.size() >= 2 && wa == first_word(nu) &&
         (na.find(' ') != std::string::npos || nu.find(' ') != std::string::npos);
}

CalendarSpeakerNaming::CalendarSpeakerNaming(std::shared_ptr<db::DatabaseManager> db,
                                             std::optional<std::string> user_name)
    : db_(std::move(db)), user_name_(std::move(user_name)) {}

bool CalendarSpeakerNaming::start_meeting(const MeetingEventData& event, base::Timestamp now) {
  if (!event.calendar_attendees || event.calendar_attendees->size() < 2) return false;
  calendar_speaker_naming_log()->info("speaker identification: meeting started with {} attendees", event.calendar_attendees->size());
  meeting_ = Meeting{now, event.calendar_title, *event.calendar_attendees, {}};
  return true;
}

std::size_t CalendarSpeakerNaming::end_meeting() {
  const std::size_t named = meeting_ ? meeting_->named.size() : 0;
  if (meeting_) calendar_speaker_naming_log()->info("speaker identification: meeting ended, named {} speakers", named);
  meeting_.reset();
  return named;
}

base::Task<void> CalendarSpeakerNaming::pass(base::Timestamp now) {
  if (!meeting_) co_return;
  auto querying = db::get_speakers_in_time_range(*db_, meeting_->start, now);
  auto rows = co_await std::move(querying);
  if (!rows) {
    calendar_speaker_naming_log()->debug("speaker identification: DB query failed: {}", rows.error().message);
    co_return;
  }
  std::erase_if(*rows, [&](const db::SpeakerActivity& r) { return meeting_->named.contains(r.speaker_id); });

  // A voice heard on both device kinds may be the user's own voice played back, or an echo:
  // naming it either way could be wrong.
  std::set<std::int64_t> on_input;
  std::set<std::int64_t> on_output;
  for (const auto& r : *rows) (r.is_input_device ? on_input : on_output).insert(r.speaker_id);
  std::vector<std::int64_t> input_candidates;
  std::vector<std::int64_t> output_candidates;
  for (const auto& r : *rows) {
    if (!base::trim(r.speaker_name).empty() || r.transcription_count < kCalendarNamingMinTranscriptions) continue;
    if (on_input.contains(r.speaker_id) && on_output.contains(r.speaker_id)) continue;
    (r.is_input_device ? input_candidates : output_candidates).push_back(r.speaker_id);
  }

  struct Naming {
    std::int64_t id;
    std::string name;
    const char* reason;
  };
  std::vector<Naming> namings;
  std::vector<std::int64_t> notes;
  const bool user_known = usable_user_name(user_name_);
  if (input_candidates.size() == 1 && user_known) {
    namings.push_back({input_candidates.front(), *user_name_, "sole unnamed speaker on input device during meeting"});
  }
  const auto& attendees = meeting_->attendees;
  if (attendees.size() == 2) {
    if (output_candidates.size() == 1 && user_known) {
      const bool first = attendee_matches_user(attendees[0], *user_name_);
      const bool second = attendee_matches_user(attendees[1], *user_name_);
      if (first != second) {
        namings.push_back({output_candidates.front(), first ? attendees[1] : attendees[0],
                           "sole unnamed output speaker in 1:1 meeting"});
      }
    }
  } else if (attendees.size() > 2) {
    notes = output_candidates;
  }

  for (Naming& n : namings) {
    auto naming = db::update_speaker_name(*db_, n.id, n.name);
    auto named = co_await std::move(naming);
    if (!named) {
      calendar_speaker_naming_log()->warn("speaker identification: failed to name speaker {}: {}", n.id, named.error().message);
      continue;
    }
    calendar_speaker_naming_log()->info("speaker identification: named speaker {} as '{}' ({})", n.id, n.name, n.reason);
    meeting_->named.insert(n.id);
  }

  if (notes.empty()) co_return;
  std::string joined;
  for (const auto& a : attendees) joined += (joined.empty() ? "" : ", ") + a;
  // Merged into the speaker's metadata: its other members (voice samples among them) stay.
  const std::string note = meeting_->title.value_or("unknown meeting") + "; attendees: " + joined;
  for (const std::int64_t id : notes) {
    auto writing = db::set_speaker_metadata_text(*db_, id, "last_meeting", note);
    auto written = co_await std::move(writing);
    if (!written) {
      calendar_speaker_naming_log()->debug("speaker identification: failed to update metadata for speaker {}: {}", id,
                   written.error().message);
    }
  }
}

base::Task<void> run_calendar_speaker_id(std::shared_ptr<db::DatabaseManager> db, std::optional<std::string> user_name,
                                         std::shared_ptr<events::EventBus> bus, std::shared_ptr<base::TimeSource> clock,
                                         std::chrono::milliseconds interval) {
  calendar_speaker_naming_log()->info("speaker identification: started (user_name={})", user_name ? *user_name : std::string("<not set>"));
  if (!bus) bus = events::init_event_bus();
  MeetingSubscription started = bus->subscribe_to<MeetingEventData>("meeting_started");
  MeetingSubscription ended = bus->subscribe_to<MeetingEventData>("meeting_ended");
  bus.reset();  // the subscriptions end with the bus
  CalendarSpeakerNaming naming(std::move(db), std::move(user_name));

  for (;;) {
    auto next_start = started.next();
    std::optional<MeetingEventData> start = co_await std::move(next_start);
    if (!start) co_return;
    // Ends announced while nothing was tracked (a meeting without attendees, say) belong to
    // earlier meetings: left queued, they would end this one before its first pass. An end
    // stamped at or after this start is this meeting's own, announced before we woke.
    bool already_ended = false;
    while (std::optional<MeetingEventData> queued = ended.try_next()) {
      if (queued->timestamp >= start->timestamp) {
        already_ended = true;
        break;
      }
    }
    if (!naming.start_meeting(*start, wall_now(*clock))) continue;
    if (already_ended) {
      naming.end_meeting();
      continue;
    }

    base::Deadline next_tick = clock->now();  // the first pass at once
    for (;;) {
      if (ended.try_next()) break;
      if (clock->now() >= next_tick) {
        auto passing = naming.pass(wall_now(*clock));
        co_await std::move(passing);
        next_tick += interval;
        continue;
      }
      std::optional<std::optional<MeetingEventData>> end_event;
      auto waiting = base::first_of(await_meeting_end(ended, end_event), clock->sleep_until(next_tick));
      (void)co_await std::move(waiting);
      if (end_event) {
        if (!*end_event) co_return;  // the bus is gone
        break;
      }
    }
    naming.end_meeting();
  }
}

}  // namespace glimmerbox::engine::meetings
