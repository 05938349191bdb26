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
 *
 * Outputs. Every video output is H.264 (HEVC where "codec" is "h265" and the library encodes
 * the frames itself, see below) with AAC audio; morvic_audio_clean copies the input's video
 * stream. ffmpeg picks the container from the output's file name, so name one that holds
 * them, such as .mp4, .mov or .mkv.
 *
 * ffmpeg's own messages. The environment variable QJZQ_FFMPEG_LOG, when it names a file, gets
 * what each whole-file ffmpeg pass says (appended; the passes run with "-loglevel error", so
 * each line is an error). Otherwise it goes to the null device. morvic_last_error gives the
 * library's message only ("FFmpeg filter pass execution failed"); the cause is in the log.
 *
 * Ending the process while work runs. When the host returns from main or calls exit while
 * operations or jobs still run, the library ends the ffmpeg children it started, asks the
 * running work to stop, waits up to five seconds for it to return, and removes its stage files
 * and their directories. Output files stay as the work left them.
 *
 * Unloading. From its first operation, inspection or job on, the library stays loaded until the
 * process ends (on Windows it pins itself with GetModuleHandleEx and
 * GET_MODULE_HANDLE_EX_FLAG_PIN; on Linux it marks itself RTLD_NODELETE): its own threads may
 * be running its code at any moment. FreeLibrary or dlclose then leaves it in place, work still
 * running goes on, and the steps above happen when the process ends. A library that has done
 * no work unloads as usual.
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
 * thread. A second call runs every step again.
 *
 * Whether the neural model loaded shows only in what an upscale did: a job's result names
 * its "upscale_mode" ("esrgan" or "lanczos"), and morvic_progress_phase reads
 * "upscale-esrgan" while the neural path runs and "upscale-lanczos" while lanczos scaling
 * runs. With no model loaded the fallback leaves no message; when the neural path started
 * and failed, its message stays in morvic_last_error after the (successful) fallback. */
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
 * status block. An output path that names the input's file or an existing folder, or whose
 * folder does not exist or cannot take a new file, is refused before any work starts.
 *
 * A picture with an odd side is written with one black column or row more (its encoding
 * holds only even sides), never fewer pixels. Inside morvic_process a stage that enlarges
 * works on the picture without the pad an earlier stage added, so the output has the size
 * the single operation gives.
 *
 * Options: one JSON object. Keys not listed here, and keys inside nested values, are
 * ignored without a word; a key given twice counts once, the first time.
 *
 *   key                  type        default  what works
 *   "stabilize"          true/false  true     process: the stabilize stage
 *   "denoise"            true/false  true     process: the denoise stage
 *   "upscale"            true/false  true     process: the upscale stage
 *   "interpolate"        true/false  false    process: the interpolate stage
 *   "audio_clean"        true/false  true     process: the audio clean stage
 *   "denoise_strength"   number      0.3      0.1 (light) to 1.0 (strong); 0 or less: 0.3
 *   "upscale_factor"     integer     2        1 or more, the output at most 16384 pixels a
 *                                             side; 0 or less: 2
 *   "use_esrgan"         true/false  false    neural upscaling when an upscaler model is
 *                                             loaded (morvic_init), else lanczos scaling
 *   "esrgan"             true/false  false    the same; decides when both are given
 *   "target_fps"         integer     60       1 to 1000 frames a second; 0 or less: 60
 *   "codec"              text        "h264"   "h264" or "h265" (HEVC), for the frames the
 *                                             library encodes itself (denoise of clips of up
 *                                             to 48 frames, neural upscaling); any other
 *                                             name gives H.264. Whole-file ffmpeg passes
 *                                             always write H.264.
 *   "quality"            text        "high"   "ultra", "high", "medium", "low": the video
 *                                             bitrate; any other name counts as "high"
 *   "esrgan_path"        text        *        upscaler model file (.pth, .safetensors);
 *                                             read by morvic_init only
 *   "sd_model_path"      text        none     image model; read by morvic_init only
 *   "temporal_chunk_size" integer    8        accepted, not used
 *   "temporal_overlap"   integer     4        accepted, not used
 *
 *   * RealESRGAN_x4plus.pth, else RealESRGAN_x4plus_anime_6B.pth, beside the library or in
 *     its "models" folder.
 *
 * A switch is on only for JSON true: 1 or "true" switch it off. An integer must be written
 * without fraction or exponent (4.0 counts as 0, so the default); a text must be a
 * non-empty string (anything else leaves the default). Texts longer than their fields are
 * cut: 15 bytes for "codec" and "quality", 511 for the paths.
 *
 * Cancelling (morvic_cancel): morvic_process and background jobs stop before their next
 * stage, and a neural upscale (morvic_upscale or the pipeline's upscale stage) before its
 * next frame, deleting its partial output. Inside a stage nothing stops: stabilize,
 * denoise, lanczos upscaling, interpolate and audio clean run to their end, and so do
 * morvic_stabilize, morvic_denoise, morvic_interpolate, morvic_audio_clean and a lanczos
 * morvic_upscale. A cancel request made during the last stage has no effect on that run,
 * and one made before a morvic_process or a job starts is cleared by that start.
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
 * is loaded, else lanczos scaling. A picture without a colour description that the
 * enlargement takes to a size players show as HD (1280 wide or more, or more than 576 high)
 * is converted to BT.709 and described so, since players show such a picture below that size
 * as BT.601; so it looks as its source did. Also 2 when morvic_cancel stopped neural
 * upscaling. The neural path reports progress frame by frame: 10 at its start to 95 after
 * its last frame, phase "upscale-esrgan"; lanczos scaling reports 10 and "upscale-lanczos"
 * for its whole pass. */
MORVIC_API int morvic_upscale(const char* input_path, const char* output_path, const char* options_json);
/* Frame-rate interpolation to "target_fps" (default 60). The picture runs to the end of the
 * source's last frame, and ends on it. A clip of one or two frames is refused: it gives the
 * interpolation nothing to blend. */
MORVIC_API int morvic_interpolate(const char* input_path, const char* output_path, const char* options_json);
/* Audio noise reduction with a 60 Hz high-pass and a 16 kHz low-pass; the video stream is
 * copied. A band limit at or above half the sound's sample rate is left out (such a sound
 * holds nothing there, and some ffmpeg builds refuse the filter). */
MORVIC_API int morvic_audio_clean(const char* input_path, const char* output_path, const char* options_json);

/* ---- Inspection ------------------------------------------------------------------ */
/*
 * Both answer compact JSON: "ok" true with the answer, or "ok" false with "error". The text
 * belongs to the library and stays as it is until the calling thread's next call of the
 * same function. Any thread; inspections run one at a time.
 */

/* What ffprobe reports about the file: "width", "height", "fps", "duration", "frame_count",
 * "bitrate", "has_video", "has_audio", "video_codec", "audio_codec", "audio_sample_rate",
 * "audio_channels" and "quality_score" (20 to 100). A frame rate that is 0, negative,
 * divided by 0 or above 1000 frames a second names none: the stream's other rate, else its
 * frames over its duration, stand in; with neither, "fps" reads 24.0, no frame count is
 * estimated from it, and the paths that take frames one by one refuse the clip. Within one operation or
 * pipeline run each file is probed once while it stays unchanged; each morvic_probe call
 * probes anew. */
MORVIC_API const char* morvic_probe(const char* path);
/* Recommended options for the file; the text (less "ok") is itself a valid options text. */
MORVIC_API const char* morvic_auto_detect(const char* path);

/* ---- Status ---------------------------------------------------------------------- */

/* Progress of the running work, 0 to 100. Any thread. morvic_process sets it when each stage
 * starts (its stages share 10 to 90, in equal parts), then 95 for a closing re-encode and
 * 100 when done; meanwhile its upscale stage places the upscale's own values (see
 * morvic_upscale) inside the stage's share, up to the next stage's start, so that the
 * percent of one run never goes back until it ends ("error" and "cancelled" read 0). The
 * other operations report none and leave what was there. */
MORVIC_API int morvic_progress(void);
/* Name of the current phase ("idle", "init", "upscale", ..., "completed", "error",
 * "cancelled"). The text belongs to the library and stays as it is until the calling
 * thread's next call of this function. Any thread. */
MORVIC_API const char* morvic_progress_phase(void);
/* Asks every running pipeline and neural upscale to stop where it can (see "Cancelling"
 * above); always 0. Any thread. */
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
/* Forgets the job and releases its result; its id is unknown from then on. For an ended job
 * it returns once the job's thread is gone, so a host that frees its jobs can end at once. A
 * job still running goes on to its end and then gives up its slot. Unknown ids are ignored. */
MORVIC_API void morvic_free(int job_id);

#ifdef __cplusplus
}
#endif

#endif
