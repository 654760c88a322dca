// GLIMMERBOX.md, the document written at the root of every remote-sync target. Its example
// queries are run against a migrated database by the tests, so they stay true to the schema.

#include "glimmerbox/connect/remote_sync.h"

namespace glimmerbox::connect {

std::string_view data_reference_document() {
  static constexpr std::string_view kDocument = R"MD(# Glimmerbox Data Reference

This folder holds data synced from the Glimmerbox application: a one-way copy of its data folder, made over SSH.

## Database: db.sqlite

SQLite database with full-text search. Open with `sqlite3 db.sqlite`.

### Key tables

**frames** — Screen captures with metadata

```sql
SELECT timestamp, app_name, window_name, browser_url, accessibility_text
FROM frames ORDER BY timestamp DESC LIMIT 20;
```

**ocr_text** — OCR text from screen captures

```sql
SELECT f.timestamp, o.text, o.app_name, o.window_name
FROM ocr_text o JOIN frames f ON f.id = o.frame_id
WHERE o.text LIKE '%search%' ORDER BY f.timestamp DESC LIMIT 20;
```

**audio_transcriptions** — Speech-to-text (mic + system audio)

```sql
SELECT timestamp, transcription, device, is_input_device
FROM audio_transcriptions
WHERE transcription LIKE '%search%' ORDER BY timestamp DESC LIMIT 20;
```

**frames.accessibility_text** — Accessibility tree text of the focused window

```sql
SELECT timestamp, app_name, window_name, accessibility_text
FROM frames WHERE accessibility_text LIKE '%search%' ORDER BY timestamp DESC LIMIT 20;
```

**speakers** — Identified speakers

```sql
SELECT s.id, s.name, COUNT(t.id) AS utterances
FROM speakers s LEFT JOIN audio_transcriptions t ON t.speaker_id = s.id
GROUP BY s.id ORDER BY utterances DESC;
```

**meetings** — Detected meetings/calls

```sql
SELECT meeting_start, meeting_end, meeting_app, title, attendees
FROM meetings ORDER BY meeting_start DESC LIMIT 20;
```

### Full-text search

The full-text tables use the application's own tokenizer ("simple"): the sqlite3 shell searches them once the application's SQLite extension is loaded (`.load` with its path); without it, use LIKE as above.

```sql
-- Search audio
SELECT t.timestamp, t.transcription, t.device
FROM audio_transcriptions_fts
JOIN audio_transcriptions t ON t.id = audio_transcriptions_fts.rowid
WHERE audio_transcriptions_fts MATCH 'query'
ORDER BY t.timestamp DESC LIMIT 20;
```

## Audio files: data/*.mp4

30-second AAC chunks (~260KB each). Format: `{device}_{YYYY-MM-DD_HH-MM-SS}.mp4`
)MD";
  return kDocument;
}

}  // namespace glimmerbox::connect
