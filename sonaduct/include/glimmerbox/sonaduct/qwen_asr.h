#pragma once
/* The built-in speech-recognition engine: Qwen3-ASR on the CPU.
 *
 * One context per loaded model folder (safetensors weights, vocab.json, merges.txt). Every
 * function here takes one process-wide lock: the worker pool, the widened-weight cache and each
 * context's decoder state are shared, so calls are serialised whatever thread makes them.
 * Failures print a line to stderr naming the stage and return null (or -1). */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct qwen_context qwen_context;

/* Called with each decoded piece of text (NUL-terminated) while a transcription runs. */
typedef void (*qwen_token_callback)(const char* piece, void* user_data);

/* Loads the model folder (no trailing separator); dimensions are read from the tensors'
 * shapes. Null on failure. */
qwen_context* qwen_load(const char* model_dir);

/* Transcribes mono 16 kHz float samples. Returns a malloc'ed UTF-8 string (possibly empty) the
 * caller releases with free(), or null on failure (fewer than 160 samples, a missing vocab.json,
 * memory exhausted). */
char* qwen_transcribe_audio(qwen_context* ctx, const float* samples, int n_samples);

/* Releases the context and every widened copy made from its weights; null is accepted. */
void qwen_free(qwen_context* ctx);

/* Sets the process-wide worker pool (clamped to 1..16 threads) and the linear-algebra
 * library's thread count. */
void qwen_set_threads(int n_threads);
/* Logical processors of the machine, at least 1. */
int qwen_cpu_count(void);

/* Segment mode: audio longer than segment_sec + min(segment_sec / 2, search_sec) is cut at the
 * quietest 100 ms within search_sec of every segment_sec and transcribed piece by piece, so no
 * span runs into the decoding cap. segment_sec <= 0 turns it off (the default). */
void qwen_set_segment_mode(qwen_context* ctx, float segment_sec, float search_sec);

/* In segment mode, gives each segment the text decoded so far; a segment that then collapses
 * (no text, too few tokens for its length, a long repeat) is decoded again without it, and two
 * collapses turn it off for the rest of the call. Off by default. */
void qwen_set_past_text_conditioning(qwen_context* ctx, int enabled);

/* Caps the tokens decoded per span (default and maximum 2048). A span that reaches the cap is
 * reported on stderr as cut. Tests use small caps. */
void qwen_set_max_decode_tokens(qwen_context* ctx, int max_tokens);

/* Text for the system turn of the prompt; null or "" for none. */
void qwen_set_prompt(qwen_context* ctx, const char* prompt);
/* Makes the answer start with "language <name>" and the transcription marker, so the text starts
 * at the first decoded token; null or "" lets the model choose. */
void qwen_set_language(qwen_context* ctx, const char* language);
/* Shortens pauses longer than 0.6 s before transcribing (off by default). */
void qwen_set_skip_silence(qwen_context* ctx, int enabled);

void qwen_set_token_callback(qwen_context* ctx, qwen_token_callback callback, void* user_data);

/* Statistics of the last transcription, in milliseconds and tokens. */
typedef struct qwen_stats {
  double total_ms;
  double encode_ms; /* mel_ms + encoder_ms */
  double decode_ms; /* prefill_ms + steps_ms */
  double audio_ms;
  double mel_ms;
  double encoder_ms;
  double prefill_ms; /* the prompt through the decoder, and the first step */
  double steps_ms;   /* every later decoding step */
  int text_tokens;
  int decoded_tokens; /* tokens examined, end token included */
  int spans;          /* spans decoded (segments in segment mode) */
  int spans_cut;      /* spans that reached the decoding cap */
  int spans_failed;   /* segments left out because they could not be decoded */
} qwen_stats;
void qwen_get_stats(const qwen_context* ctx, qwen_stats* out);

/* 0 (default) prints only failures; 1 load progress; 2 per-stage timings. */
void qwen_set_verbosity(int level);

#ifdef __cplusplus
}
#endif
