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

#ifdef __cplusplus
}
#endif

#endif
