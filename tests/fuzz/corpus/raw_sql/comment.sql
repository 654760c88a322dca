-- a note
select * from audio_transcriptions /* hi */ limit 5; -- end