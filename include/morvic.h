/*
 * quorvane-morvic: video restoration (stabilize, denoise, upscale, interpolate, audio clean).
 *
 * A flat C interface. Every input and output is a media file named by a path; the work is
 * done by ffmpeg and ffprobe child processes and, for neural upscaling, by an ESRGAN model
 * run in process. Results are integers (0 success, -1 failure, 2 cancelled), JSON texts,
 * and a process-wide status block (last error, progress, phase, cancel flag).
 *
 *   morvic_init(NULL);
 *   if (morvic_process("in.mp4", "out.mp4", "{\"upscale_factor\":2}") != 0)
 *       fprintf(stderr, "%s\n", morvic_last_error());
 *   morvic_cleanup();
 *
 * Texts returned by the library belong to the library; the host never frees them.
 */
#ifndef MORVIC_H
#define MORVIC_H

#if defined(MORVIC_BUILDING)
#define MORVIC_API __attribute__((visibility("default")))
#else
#define MORVIC_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Lifecycle ------------------------------------------------------------------- */

/* Starts the library's working life: clears the last error, resets progress, phase and the
 * cancel flag, loads the sibling engines and, when "esrgan_path" names an upscaler model (or
 * one lies beside the library or in its "models" folder), loads the neural upscaler; with
 * "sd_model_path" also the image model. Only those two keys are read; each operation takes
 * its own options. `options_json` may be NULL or empty. Always 0: a model that fails to load
 * only makes upscales fall back to lanczos scaling. Call it before starting work, from one
 * thread. A second call runs every step again. */
MORVIC_API int morvic_init(const char* options_json);
/* Releases the engines and the neural contexts, clears the last error and resets the
 * status. Background jobs and their results are left alone; work still running goes on
 * without the neural upscaler. */
MORVIC_API void morvic_cleanup(void);

/* ---- Operations ------------------------------------------------------------------ */
/*
 * Each takes an input path, an output path and an options text in JSON (NULL or empty for
 * the defaults; a text that is not valid JSON also leaves the defaults) and runs on the
 * calling thread until the work is done. 0 success, -1 failure (the message is in
 * morvic_last_error). Several may run at once on different threads; they share the one
 * status block. Options keys: "stabilize", "denoise", "denoise_strength", "upscale",
 * "upscale_factor", "use_esrgan" ("esrgan"), "interpolate", "target_fps", "audio_clean",
 * "codec", "quality" ("ultra", "high", "medium", "low").
 */

/* Every enabled stage in the order stabilize, denoise, upscale, interpolate, audio clean
 * (by default all but interpolate), each reading the file the one before it wrote; with no
 * stage enabled, a plain re-encode (nothing at all when both paths are the same). Stage
 * files live in a directory of the run's own (mode 0700) in $TMPDIR, else /tmp, or in the
 * working directory when that cannot be used, and are removed at every ending. A path of 512 bytes or more is refused. Reports progress and phase, and
 * returns 2 when morvic_cancel ended it. */
MORVIC_API int morvic_process(const char* input_path, const char* output_path, const char* options_json);
/* Stabilization: the sibling stabilizer program when present, else ffmpeg's deshake. */
MORVIC_API int morvic_stabilize(const char* input_path, const char* output_path, const char* options_json);
/* Denoise: a temporal blend for clips of up to 48 frames, else ffmpeg's atadenoise. */
MORVIC_API int morvic_denoise(const char* input_path, const char* output_path, const char* options_json);
/* Upscale by "upscale_factor" (default 2): neural when "use_esrgan" is true and an upscaler
 * is loaded, else lanczos scaling. Also 2 when morvic_cancel stopped neural upscaling. */
MORVIC_API int morvic_upscale(const char* input_path, const char* output_path, const char* options_json);
/* Frame-rate interpolation to "target_fps" (default 60). */
MORVIC_API int morvic_interpolate(const char* input_path, const char* output_path, const char* options_json);
/* Audio noise reduction; the video stream is copied. */
MORVIC_API int morvic_audio_clean(const char* input_path, const char* output_path, const char* options_json);

/* ---- Inspection ------------------------------------------------------------------ */
/*
 * Both answer compact JSON: "ok" true with the answer, or "ok" false with "error". The text
 * belongs to the library and stays as it is until the calling thread's next call of the
 * same function. Any thread; inspections run one at a time.
 */

/* What ffprobe reports about the file: "width", "height", "fps", "duration", "frame_count",
 * "bitrate", "has_video", "has_audio", "video_codec", "audio_codec", "audio_sample_rate",
 * "audio_channels" and "quality_score" (20 to 100). */
MORVIC_API const char* morvic_probe(const char* path);
/* Recommended options for the file; the text (less "ok") is itself a valid options text. */
MORVIC_API const char* morvic_auto_detect(const char* path);

/* ---- Status ---------------------------------------------------------------------- */

/* Progress of the running work, 0 to 100. Any thread. */
MORVIC_API int morvic_progress(void);
/* Name of the current phase ("idle", "init", "upscale", ..., "completed", "error",
 * "cancelled"). The text belongs to the library and stays as it is until the calling
 * thread's next call of this function. Any thread. */
MORVIC_API const char* morvic_progress_phase(void);
/* Asks every running pipeline and neural upscale to stop; always 0. Any thread. */
MORVIC_API int morvic_cancel(void);
/* The last error message, or an empty text. Owned by the library, valid until the
 * calling thread's next call of this function. Any thread. */
MORVIC_API const char* morvic_last_error(void);
/* The library's version, "1.1.1"; a constant text. */
MORVIC_API const char* morvic_version(void);

/* ---- Jobs ------------------------------------------------------------------------ */
/*
 * Background runs of morvic_process. Up to 64 jobs hold a slot at a time; a slot stays
 * taken after its job ends until morvic_free. All four may be called from any thread.
 */

/* Starts the pipeline on a thread of its own and returns the job's id (1, 2, 3, ... for the
 * life of the process), or -1 when a path is NULL or too long (512 bytes or more), all 64
 * slots are taken, or the thread cannot be started. The texts are copied. */
MORVIC_API int morvic_process_start(const char* input_path, const char* output_path, const char* options_json);
/* 0 running, 1 done, 2 cancelled, -1 failed or no such job. */
MORVIC_API int morvic_status(int job_id);
/* The job's result JSON once it has ended: {"ok":true,"job_id":..,"output_path":..,
 * "output_bytes":..,"upscale_mode":"esrgan"|"lanczos"|"none"}, {"ok":false,"error":..} or
 * {"ok":false,"cancelled":true}. "{}" while it runs and for no such job. The text belongs
 * to the library and stays valid until morvic_free for that job. */
MORVIC_API const char* morvic_result(int job_id);
/* Forgets the job and releases its result; its id is unknown from then on. A job still
 * running goes on to its end and then gives up its slot. Unknown ids are ignored. */
MORVIC_API void morvic_free(int job_id);

#ifdef __cplusplus
}
#endif

#endif
