DELETE FROM audio_transcriptions
WHERE transcription IS NULL
   OR trim(transcription, ' ' || char(9, 10, 11, 12, 13)) = '';
