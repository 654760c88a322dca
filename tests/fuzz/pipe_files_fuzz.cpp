// Fuzz harness for the readers of pipe files that arrive from outside (a URL install, another
// device through sync): pipe.md front matter, the sync manifest, and schedule texts.
//
// The first byte picks what the rest of the input is:
//   0  a pipe.md. What reads must be written by render_pipe_md to a text that reads back to
//      the same record and body, with no line of the front matter starting with "---".
//   1  a sync manifest. What reads must serialise to JSON that reads back to the same manifest.
//   2  a schedule text. A cron expression that parses must give firings that only move
//      forward, and asking again from just before a firing must give that same firing.

#include <string>

#include "fuzz_support.h"
#include "glimmerbox/base/json.h"
#include "glimmerbox/core/pipes/pipe_config.h"
#include "glimmerbox/core/pipes/schedule.h"
#include "glimmerbox/core/pipes/sync_manifest.h"

namespace {

using glimmerbox::fuzz::require;
namespace pipes = glimmerbox::core::pipes;

void pipe_md(std::string_view text) {
  auto parsed = pipes::parse_frontmatter(text);
  if (!parsed) return;
  auto written = pipes::render_pipe_md(parsed->config, parsed->body);
  require(written.has_value(), "render_pipe_md refused a record parse_frontmatter produced");
  const std::size_t close = written->find("\n---", 3);
  require(close != std::string::npos && written->compare(close, 6, "\n---\n\n") == 0,
          "written front matter must end at its own closing line");
  auto again = pipes::parse_frontmatter(*written);
  require(again.has_value(), "a written pipe.md must read back");
  // Compared as JSON text, which treats NaN like NaN.
  require(glimmerbox::base::dump_json(pipes::pipe_config_to_json(again->config)) ==
              glimmerbox::base::dump_json(pipes::pipe_config_to_json(parsed->config)),
          "a written pipe.md must read back to the same config");
  require(again->body == parsed->body, "a written pipe.md must read back to the same body");
}

void manifest(std::string_view text) {
  auto parsed = pipes::PipeSyncManifest::deserialize(text);
  if (!parsed) return;
  auto again = pipes::PipeSyncManifest::deserialize(parsed->serialize());
  require(again.has_value() && *again == *parsed, "a serialised manifest must read back to the same manifest");
}

void schedule(std::string_view text) {
  (void)pipes::parse_every_interval(text);
  auto cron = pipes::CronSchedule::parse(text);
  if (!cron) return;
  auto t = glimmerbox::base::parse_rfc3339("2026-02-27T23:59:58.5Z").value();
  for (int i = 0; i < 3; ++i) {
    const auto next = cron->next_after(t);
    if (!next) return;
    require(*next > t, "the next firing must lie after the time asked from");
    require(cron->next_after(*next - std::chrono::seconds(1)) == next, "asking again just before a firing");
    t = *next;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = glimmerbox::fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: pipe_md(text); break;
    case 1: manifest(text); break;
    default: schedule(text); break;
  }
  return 0;
}
