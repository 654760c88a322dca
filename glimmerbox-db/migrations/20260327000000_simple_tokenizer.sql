-- The four searchable tables move to the "simple" tokenizer, which also indexes Chinese
-- characters and their pinyin. Every trigger writing to them goes first.
DROP TRIGGER IF EXISTS frames_ai;
DROP TRIGGER IF EXISTS frames_au;
DROP TRIGGER IF EXISTS frames_ad;
DROP TRIGGER IF EXISTS audio_transcriptions_ai;
DROP TRIGGER IF EXISTS audio_transcriptions_au;
DROP TRIGGER IF EXISTS audio_transcriptions_ad;
DROP TRIGGER IF EXISTS audio_transcriptions_update;
DROP TRIGGER IF EXISTS audio_transcriptions_delete;
DROP TRIGGER IF EXISTS elements_ai;
DROP TRIGGER IF EXISTS elements_au;
DROP TRIGGER IF EXISTS elements_ad;
DROP TRIGGER IF EXISTS memories_ai;
DROP TRIGGER IF EXISTS memories_au;
DROP TRIGGER IF EXISTS memories_ad;

DROP TABLE IF EXISTS frames_fts;
DROP TABLE IF EXISTS audio_transcriptions_fts;
DROP TABLE IF EXISTS elements_fts;
DROP TABLE IF EXISTS memories_fts;

-- frames_fts and audio_transcriptions_fts keep their own copy of the text, so that matching
-- needs no join into the large source tables. Their rows are keyed by the source row's id
-- (rowid): an update or delete of one frame or transcription touches only its own index row.
-- The id and audio_chunk_id columns carry the same keys for queries.
CREATE VIRTUAL TABLE frames_fts USING fts5(
    full_text,
    app_name,
    window_name,
    browser_url,
    id UNINDEXED,
    tokenize='simple'
);

CREATE VIRTUAL TABLE audio_transcriptions_fts USING fts5(
    transcription,
    device,
    audio_chunk_id UNINDEXED,
    tokenize='simple'
);

CREATE VIRTUAL TABLE elements_fts USING fts5(
    text,
    role,
    frame_id UNINDEXED,
    content='elements',
    content_rowid='id',
    tokenize='simple'
);

CREATE VIRTUAL TABLE memories_fts USING fts5(
    content,
    tags,
    content='memories',
    content_rowid='id',
    tokenize='simple'
);

-- Every existing row goes back into its index, exactly as the triggers below would have
-- written it: otherwise older transcriptions, elements and memories could no longer be found,
-- and a later 'delete' of a never-indexed element or memory would corrupt its index.
INSERT INTO frames_fts (rowid, id, full_text, app_name, window_name, browser_url)
SELECT id, id, full_text, COALESCE(app_name, ''), COALESCE(window_name, ''), COALESCE(browser_url, '')
FROM frames
WHERE full_text IS NOT NULL AND full_text != '';

INSERT INTO audio_transcriptions_fts (rowid, audio_chunk_id, transcription, device)
SELECT id, audio_chunk_id, transcription, COALESCE(device, '')
FROM audio_transcriptions
WHERE transcription IS NOT NULL AND transcription != '' AND audio_chunk_id IS NOT NULL;

INSERT INTO elements_fts (rowid, text, role, frame_id)
SELECT id, text, role, frame_id
FROM elements
WHERE text IS NOT NULL AND text != '';

INSERT INTO memories_fts (rowid, content, tags)
SELECT id, content, COALESCE(tags, '')
FROM memories
WHERE content IS NOT NULL AND content != '';

CREATE TRIGGER frames_ai AFTER INSERT ON frames
WHEN NEW.full_text IS NOT NULL AND NEW.full_text != ''
BEGIN
    INSERT INTO frames_fts (rowid, id, full_text, app_name, window_name, browser_url)
    VALUES (NEW.id, NEW.id, NEW.full_text, COALESCE(NEW.app_name, ''), COALESCE(NEW.window_name, ''),
            COALESCE(NEW.browser_url, ''));
END;

CREATE TRIGGER frames_au AFTER UPDATE OF full_text, app_name, window_name, browser_url ON frames
BEGIN
    DELETE FROM frames_fts WHERE rowid = OLD.id;
    INSERT INTO frames_fts (rowid, id, full_text, app_name, window_name, browser_url)
    SELECT NEW.id, NEW.id, COALESCE(NEW.full_text, ''), COALESCE(NEW.app_name, ''),
           COALESCE(NEW.window_name, ''), COALESCE(NEW.browser_url, '')
    WHERE NEW.full_text IS NOT NULL AND NEW.full_text != '';
END;

CREATE TRIGGER frames_ad AFTER DELETE ON frames
BEGIN
    DELETE FROM frames_fts WHERE rowid = OLD.id;
END;

CREATE TRIGGER audio_transcriptions_ai AFTER INSERT ON audio_transcriptions
WHEN NEW.transcription IS NOT NULL AND NEW.transcription != '' AND NEW.audio_chunk_id IS NOT NULL
BEGIN
    INSERT INTO audio_transcriptions_fts (rowid, audio_chunk_id, transcription, device)
    VALUES (NEW.id, NEW.audio_chunk_id, NEW.transcription, COALESCE(NEW.device, ''));
END;

CREATE TRIGGER audio_transcriptions_au
AFTER UPDATE OF transcription, device, audio_chunk_id ON audio_transcriptions
BEGIN
    DELETE FROM audio_transcriptions_fts WHERE rowid = OLD.id;
    INSERT INTO audio_transcriptions_fts (rowid, audio_chunk_id, transcription, device)
    SELECT NEW.id, NEW.audio_chunk_id, NEW.transcription, COALESCE(NEW.device, '')
    WHERE NEW.transcription IS NOT NULL AND NEW.transcription != '' AND NEW.audio_chunk_id IS NOT NULL;
END;

CREATE TRIGGER audio_transcriptions_ad AFTER DELETE ON audio_transcriptions
BEGIN
    DELETE FROM audio_transcriptions_fts WHERE rowid = OLD.id;
END;

CREATE TRIGGER elements_ai AFTER INSERT ON elements
WHEN NEW.text IS NOT NULL AND NEW.text != ''
BEGIN
    INSERT INTO elements_fts (rowid, text, role, frame_id)
    VALUES (NEW.id, NEW.text, NEW.role, NEW.frame_id);
END;

-- The external-content triggers remove and add under the same condition as the insert
-- trigger, so a 'delete' command always repeats values that really were indexed.
CREATE TRIGGER elements_au AFTER UPDATE ON elements
BEGIN
    INSERT INTO elements_fts (elements_fts, rowid, text, role, frame_id)
    SELECT 'delete', OLD.id, OLD.text, OLD.role, OLD.frame_id
    WHERE OLD.text IS NOT NULL AND OLD.text != '';
    INSERT INTO elements_fts (rowid, text, role, frame_id)
    SELECT NEW.id, NEW.text, NEW.role, NEW.frame_id
    WHERE NEW.text IS NOT NULL AND NEW.text != '';
END;

CREATE TRIGGER elements_ad AFTER DELETE ON elements
WHEN OLD.text IS NOT NULL AND OLD.text != ''
BEGIN
    INSERT INTO elements_fts (elements_fts, rowid, text, role, frame_id)
    VALUES ('delete', OLD.id, OLD.text, OLD.role, OLD.frame_id);
END;

CREATE TRIGGER memories_ai AFTER INSERT ON memories
WHEN NEW.content IS NOT NULL AND NEW.content != ''
BEGIN
    INSERT INTO memories_fts (rowid, content, tags)
    VALUES (NEW.id, NEW.content, COALESCE(NEW.tags, ''));
END;

CREATE TRIGGER memories_au AFTER UPDATE ON memories
BEGIN
    INSERT INTO memories_fts (memories_fts, rowid, content, tags)
    SELECT 'delete', OLD.id, OLD.content, COALESCE(OLD.tags, '')
    WHERE OLD.content IS NOT NULL AND OLD.content != '';
    INSERT INTO memories_fts (rowid, content, tags)
    SELECT NEW.id, NEW.content, COALESCE(NEW.tags, '')
    WHERE NEW.content IS NOT NULL AND NEW.content != '';
END;

CREATE TRIGGER memories_ad AFTER DELETE ON memories
WHEN OLD.content IS NOT NULL AND OLD.content != ''
BEGIN
    INSERT INTO memories_fts (memories_fts, rowid, content, tags)
    VALUES ('delete', OLD.id, OLD.content, COALESCE(OLD.tags, ''));
END;
