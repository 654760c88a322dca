ALTER TABLE audio_transcriptions ADD COLUMN transcription_engine TEXT NOT NULL DEFAULT 'Whisper';
UPDATE audio_transcriptions SET transcription_engine = 'Whisper' WHERE transcription_engine IS NULL;
