UPDATE audio_transcriptions
SET speaker_id = NULL
WHERE speaker_id IS NOT NULL
  AND NOT EXISTS (SELECT 1 FROM speakers WHERE speakers.id = audio_transcriptions.speaker_id);
