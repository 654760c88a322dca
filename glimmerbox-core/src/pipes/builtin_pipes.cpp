// The built-in pipes: written into the pipes folder at start when missing (see
// install_builtin_pipes). Their prompt bodies are plain data.

#include "glimmerbox/core/pipes/pipe_folders.h"

namespace glimmerbox::core::pipes {

const std::vector<BuiltinPipe>& builtin_pipes() {
  static const std::vector<BuiltinPipe> kPipes = {
      {"obsidian-sync", R"pipe(---
schedule: every 1h
enabled: false
connections:
  - obsidian
---

Keep a daily log of the user's activity in their Obsidian vault.

1. Read the Obsidian connection from GET /connections/obsidian of the Glimmerbox API given
   above: it holds the vault path and the folder of daily notes. If it is missing, stop and
   say that the Obsidian connection needs to be set up.
2. Search the time range given above in 30-minute chunks (GET /search with start_time,
   end_time and limit=20 for each chunk; content_type=all).
3. For each chunk write one line: the time span, the main applications and what was done.
   Collect action items (things the user said or wrote they would do) separately.
4. Merge the result into today's daily note, <vault>/<daily folder>/YYYY-MM-DD.md, under a
   heading "## Activity log": add new lines, keep the lines already there, never delete
   anything else in the note. Put new action items under "## Action items" as "- [ ]" lines,
   skipping ones that are already listed.

Do not write outside the vault. Report which note you changed and how many lines you added.
)pipe"},
      {"idea-tracker", R"pipe(---
schedule: every 4h
enabled: false
---

Find what the user has been researching and turn it into notes on trends and opportunities.

1. Search the time range given above (GET /search of the Glimmerbox API, content_type=all,
   limit=20, at most 5 searches) for the topics the user read about, searched for or
   discussed: browser pages, documents, conversations.
2. Pick the two or three topics that came up most often.
3. For each, use web search to find what is new: recent developments, tools, people and
   open problems.
4. Write ./output/ideas-YYYY-MM-DD-HHMM.md with one section per topic: "What you looked
   at" (with times), "What is happening" (with links) and "Opportunities" (two or three
   concrete ideas the user could act on).

Keep every claim tied to a source: a time in the user's record or a link.
)pipe"},
      {"day-recap", R"pipe(---
schedule: manual
enabled: true
template: true
title: "Day Recap"
description: "Today's accomplishments, key moments, and unfinished work"
icon: "📋"
featured: true
---

Write a recap of the user's day from the last 16 hours of their record (use the last 16 hours even when the time range above is shorter).

Rules:
- Use at most 4 searches of the Glimmerbox API given above, each with limit=10 or less.
- Stay inside the time range given above; do not invent anything the data does not show.
- Write exactly the layout below, in Markdown, and nothing before or after it.
- End with one recommended next step, a single sentence.

Layout:

# Day recap — <date>

## Accomplished
- <3 to 6 bullets, each with the time and the application>

## Key moments
- <2 to 4 bullets: meetings, decisions, conversations>

## Unfinished
- <what was started and not finished, with where it was left>

## Next step
<one sentence>
)pipe"},
      {"standup-update", R"pipe(---
schedule: manual
enabled: true
template: true
title: "Standup Update"
description: "What you did, what's next, and any blockers"
icon: "🏢"
featured: true
---

Write the user's stand-up update from the last 24 hours of their record.

Rules:
- Use at most 4 searches of the Glimmerbox API given above, each with limit=10 or less.
- Stay inside the time range given above; do not invent anything the data does not show.
- Write exactly the layout below, in Markdown, and nothing before or after it.
- End with one recommended next step, a single sentence.

Layout:

**Yesterday**
- <2 to 5 bullets of work done>

**Today**
- <2 to 4 bullets of what is planned or was left open>

**Blockers**
- <blockers, or "None">

**Next step:** <one sentence>
)pipe"},
      {"top-of-mind", R"pipe(---
schedule: manual
enabled: true
template: true
title: "What's Top of Mind"
description: "Recurring topics and themes from your activity"
icon: "💡"
featured: true
---

Find the topics that kept coming back in the last 8 hours of the user's record.

Rules:
- Use at most 3 searches of the Glimmerbox API given above, each with limit=10 or less.
- Stay inside the time range given above; do not invent anything the data does not show.
- Write exactly the layout below, in Markdown, and nothing before or after it.
- End with one recommended next step, a single sentence.

Layout:

# Top of mind

1. **<topic>** — <how often and where it came up, with times>
2. **<topic>** — <...>
3. **<topic>** — <...>

## Pattern
<two or three sentences on what ties these together>

## Next step
<one sentence>
)pipe"},
      {"ai-habits", R"pipe(---
schedule: manual
enabled: true
template: true
title: "AI Habits"
description: "How you use AI tools — patterns and insights"
icon: "🤖"
featured: true
---

Describe how the user used AI tools (chat assistants, coding assistants, AI features of other applications) in the last 24 hours.

Rules:
- Use at most 4 searches of the Glimmerbox API given above, each with limit=10 or less.
- Stay inside the time range given above; do not invent anything the data does not show.
- Write exactly the layout below, in Markdown, and nothing before or after it.
- End with one recommended next step, a single sentence.

Layout:

# AI habits — last 24 hours

## Tools used
| Tool | Time spent (estimate) | Used for |
|---|---|---|

## Patterns
- <2 to 4 bullets: when, for what kind of task, how prompts were phrased>

## What worked and what did not
- <2 to 3 bullets>

## Next step
<one sentence>
)pipe"},
      {"morning-brief", R"pipe(---
schedule: manual
enabled: true
template: true
title: "Morning Brief"
description: "Catch up on yesterday's unfinished work and pending items"
icon: "🌅"
featured: false
---

Help the user start the day: find where they left off yesterday evening and what is still pending.

Rules:
- Use at most 4 searches of the Glimmerbox API given above, each with limit=10 or less.
- Stay inside the time range given above; do not invent anything the data does not show.
- Write exactly the layout below, in Markdown, and nothing before or after it.
- End with one recommended next step, a single sentence.

Layout:

# Morning brief

## Where you left off
- <the last things worked on, with application and time>

## Pending
- <messages not answered, tasks promised, documents left open>

## Today's first hour
- <2 or 3 suggestions in order>

## Next step
<one sentence>
)pipe"},
      {"time-breakdown", R"pipe(---
schedule: manual
enabled: true
template: true
title: "Time Breakdown"
description: "Where your time went — by app, project, and category"
icon: "⏱"
featured: false
---

Show where the user's time went in the last 12 hours.

Prefer one aggregate query through POST /raw_sql (count frames per application and per window title over the time range, grouped) over many searches; if raw SQL is not permitted, fall back to searches.

Rules:
- Use at most 3 searches of the Glimmerbox API given above, each with limit=10 or less.
- Stay inside the time range given above; do not invent anything the data does not show.
- Write exactly the layout below, in Markdown, and nothing before or after it.
- End with one recommended next step, a single sentence.

Layout:

# Time breakdown — last 12 hours

| Application | Minutes | Share |
|---|---|---|

## By category
- <work, communication, browsing, entertainment ...: minutes each>

## By project
- <projects recognised from window titles and files: minutes each>

## Next step
<one sentence>
)pipe"},
      {"collaboration-patterns", R"pipe(---
schedule: manual
enabled: true
template: true
title: "Collaboration Patterns"
description: "Who you interact with and how"
icon: "👥"
featured: false
---

Find who the user interacted with in the last 24 hours and through which channels (meetings, chat, e-mail, documents).

Rules:
- Use at most 4 searches of the Glimmerbox API given above, each with limit=10 or less.
- Stay inside the time range given above; do not invent anything the data does not show.
- Write exactly the layout below, in Markdown, and nothing before or after it.
- End with one recommended next step, a single sentence.

Layout:

# Collaboration patterns

## People
| Person | Channel | When | About |
|---|---|---|---|

## Channels
- <each channel with how much of the interaction went through it>

## Observations
- <2 or 3 bullets>

## Next step
<one sentence>
)pipe"},
      {"video-export", R"pipe(---
schedule: manual
enabled: true
template: true
title: "Export Video Clip"
description: "Create a video of your recent screen activity"
icon: "🎬"
featured: false
---

Export the last 5 minutes of the user's screen as a video.

Find the frames of the last 5 minutes (GET /search with content_type=ocr, start_time and end_time, limit=100), then export them with POST /frames/export of the Glimmerbox API at 1 frame per second and save the video under ./output/. If there are no frames, say so and stop.

Rules:
- Use at most 1 searches of the Glimmerbox API given above, each with limit=100 or less.
- Stay inside the time range given above; do not invent anything the data does not show.
- Write exactly the layout below, in Markdown, and nothing before or after it.
- End with one recommended next step, a single sentence.

Layout:

# Video clip

- File: <path of the video in ./output/>
- Covers: <start> to <end>
- Frames: <count>

## Next step
<one sentence>
)pipe"},
      {"meeting-summary", R"pipe(---
schedule: manual
enabled: true
template: true
title: "Meeting Summary"
description: "Summarize meeting transcript with key takeaways and action items"
icon: "🤝"
featured: false
---

Summarise the meeting whose transcript is given in the context above. If no transcript is given, search the audio of the time range (content_type=audio) for it.

Rules:
- Use at most 2 searches of the Glimmerbox API given above, each with limit=10 or less.
- Stay inside the time range given above; do not invent anything the data does not show.
- Write exactly the layout below, in Markdown, and nothing before or after it.
- End with one recommended next step, a single sentence.

Layout:

# Meeting summary — <title or time>

## Key takeaways
- <3 to 5 bullets>

## Decisions
- <each decision, or "None recorded">

## Action items
- [ ] <owner>: <task> (<due date if said>)

## Next step
<one sentence>
)pipe"},
  };
  return kPipes;
}

}  // namespace glimmerbox::core::pipes
