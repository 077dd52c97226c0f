/* libplomert: the sound transformation of the plomert tool as a library.
 *
 * A sound's channels are each split into k components by Kullback-Leibler
 * non-negative matrix factorisation of their magnitude spectrograms (the
 * spectral shapes W, numBins x k, and the envelopes H, k x numFrames); a
 * plan pairs shapes with envelopes anew; the rendering resynthesises the
 * pairs through a soft mask over the source's own short-time Fourier
 * transform. The calls give the bytes the command line gives for the same
 * settings.
 *
 * How it is used:
 *
 *     plomert_handle* h = plomert_create();
 *     plomert_settings s;
 *     plomert_settings_init(&s);              // the command line's defaults
 *     s.k = 30;
 *     if (plomert_set_source(h, samples, frames, channels, 44100.0) != PLOMERT_OK ||
 *         plomert_analyse(h, &s) != PLOMERT_OK)
 *         fprintf(stderr, "%s\n", plomert_message(h));
 *     plomert_plan* plan = NULL;
 *     plomert_make_plan(h, "cscr", 0.5, 7, 1, &plan);
 *     plomert_render(h, plan, &s, out, frames);   // out: frames x channels doubles
 *     plomert_plan_destroy(plan);
 *     plomert_destroy(h);
 *
 * Conventions:
 * - Every call that can fail returns a status (PLOMERT_OK = 0 or a negative
 *   code below); the handle's plomert_message() then tells why in the
 *   tool's own words. Nothing is ever printed and nothing ends the process.
 * - Samples are interleaved frames (frame 0 channel 0, frame 0 channel 1,
 *   ...) of doubles or floats, full scale 1.0. A 16-bit file's sample s is
 *   s / 32768, as the tool reads it.
 * - Components are counted from 0 in W, H and the pairs of a plan; the
 *   component numbers of plomert_plan_keep and plomert_plan_mute count
 *   from 1, as --keep and --mute do.
 * - Handles share nothing: each has its own settings, generator, messages
 *   and results, so two handles may be used at the same time from two
 *   threads. One handle is used by one thread at a time.
 * - Memory the library hands out is owned by the handle or plan it came
 *   from; buffers passed in stay the caller's and are copied when kept.
 * - Process-wide: the library's products run on OpenBLAS; where the host
 *   loaded its threads build first, the first analysis tells it to use one
 *   thread (openblas_set_num_threads(1)), which the host's products share.
 */
#ifndef PLOMERT_PLOMERT_H
#define PLOMERT_PLOMERT_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define PLOMERT_EXPORT __attribute__((visibility("default")))
#else
#define PLOMERT_EXPORT
#endif

/* ---- Version ------------------------------------------------------------ */

#define PLOMERT_VERSION_MAJOR 0
#define PLOMERT_VERSION_MINOR 1
#define PLOMERT_VERSION_STRING "0.1"

/* "0.1": the library's version, which is the tool's. */
PLOMERT_EXPORT const char* plomert_version(void);

/* ---- Status codes ---------------------------------------------------------- */

enum {
    PLOMERT_OK = 0,
    /* The tool refused or failed: an unreadable file, a window too short
     * for the rate, an impossible one-to-one matching, ... */
    PLOMERT_ERROR = -1,
    /* A sound longer than the tool's limit of 600 seconds. */
    PLOMERT_TOO_LONG = -2,
    /* A bad argument: a null pointer, a value out of its range, a buffer of
     * the wrong size, a call before the one it needs (a plan before an
     * analysis). */
    PLOMERT_INVALID = -3,
    /* The progress callback or the cancellation flag stopped the call. */
    PLOMERT_CANCELLED = -4,
    /* Memory ran out; everything the call had taken is freed. */
    PLOMERT_NO_MEMORY = -5
};

/* The code's name ("PLOMERT_ERROR"), or "unknown status". */
PLOMERT_EXPORT const char* plomert_status_name(int status);

/* ---- Handles ------------------------------------------------------------- */

typedef struct plomert_handle plomert_handle;

/* A new handle, or NULL when memory runs out. */
PLOMERT_EXPORT plomert_handle* plomert_create(void);
/* Frees the handle and all it holds (NULL is allowed). */
PLOMERT_EXPORT void plomert_destroy(plomert_handle* handle);

/* Why the handle's last failing call failed: its message as the tool
 * prints it ("Error: analysis window too short ..."), followed on lines of
 * their own by the system's reasons ("plomert: x.wav: No such file or
 * directory"); "" when the last call succeeded. Valid until the next call
 * on the handle. */
PLOMERT_EXPORT const char* plomert_message(const plomert_handle* handle);
/* Every line the handle's calls printed so far, as the command line prints
 * them ("Reading source file: ...", "Analyzing source sound (channel 1)
 * with k=30...done.", warnings, errors). Valid until the next call. */
PLOMERT_EXPORT const char* plomert_transcript(const plomert_handle* handle);
/* Empties the transcript. */
PLOMERT_EXPORT void plomert_clear_transcript(plomert_handle* handle);

/* ---- Settings ------------------------------------------------------------ */

/* What a progress callback hears: the stage, the channel (from 0; -1 for
 * both channels of a linked analysis) and the fraction done (0 to 1).
 * Returning non-zero cancels the call, which then returns
 * PLOMERT_CANCELLED. It is called on the thread that made the call. */
enum { PLOMERT_STAGE_SOURCE = 1, PLOMERT_STAGE_TARGET = 2, PLOMERT_STAGE_RENDER = 3 };
typedef int (*plomert_progress_fn)(void* context, int stage, int channel, double fraction);

/* The command line's settings by their option names; plomert_settings_init
 * gives each its command-line default. */
typedef struct plomert_settings {
    int k;                 /* -k: components of each source channel, 1-1000 (30) */
    int c;                 /* -c: components of each target channel, 1-1000 (30) */
    double window;         /* -w: analysis window in seconds (0.08) */
    double overlap;        /* -v: overlap of successive frames, 0-0.8 (0.75) */
    const char* operation; /* -p: the operation the analysis is drawn for ("scr") */
    double factor;         /* -f: its factor, 0-1 (0.8) */
    uint32_t seed;         /* --seed: the generator's seed (1, the unseeded run) */
    int stereo_link;       /* --stereo-link: one factorisation of both channels (0) */
    int pad;               /* --pad (0) */
    int ola_normalise;     /* --ola-normalise (0) */
    int threads;           /* --threads: 0 chooses for the run and the machine (0) */
    int any_pcm;           /* --any-pcm: files of any linear PCM width (0) */
    int bits;              /* --bits: 16 or 24, for files written (16) */
    const char* level;     /* --level: "peak", "source" or "none", for files written ("peak") */
    int dither;            /* --dither, for files written (0) */
    const char* format;    /* --format: "wav", "flac", "aiff", "caf" or "auto" ("wav") */
    /* Hears of the long calls' progress; may be NULL. */
    plomert_progress_fn progress;
    void* progress_context;
    /* When not NULL, a long call stops once *cancel is non-zero (it is read
     * at every step, from the calling thread; set it from any thread). */
    const volatile int* cancel;
} plomert_settings;

/* Every field at the command line's default. */
PLOMERT_EXPORT void plomert_settings_init(plomert_settings* settings);

/* ---- The source and the target ------------------------------------------ */

/* The sound to transform: frames interleaved frames of channels channels
 * (at least 1; a third channel and more are dropped, with a warning, as
 * the tool drops them) at rate samples a second, copied. Every value must
 * be finite; at most 600 seconds. Forgets any analysis. */
PLOMERT_EXPORT int plomert_set_source(plomert_handle* handle, const double* samples, size_t frames,
                                      int channels, double rate);
PLOMERT_EXPORT int plomert_set_source_float(plomert_handle* handle, const float* samples,
                                            size_t frames, int channels, double rate);
/* The source read from a sound file, as -i reads it (16-bit linear PCM, or
 * any width with settings->any_pcm; settings may be NULL). */
PLOMERT_EXPORT int plomert_read_source(plomert_handle* handle, const char* path,
                                       const plomert_settings* settings);
/* The target of cross-synthesis ("xsynth", "xsynth_inj"), as -t gives it:
 * the same forms. Its rate must be the source's. */
PLOMERT_EXPORT int plomert_set_target(plomert_handle* handle, const double* samples, size_t frames,
                                      int channels, double rate);
PLOMERT_EXPORT int plomert_set_target_float(plomert_handle* handle, const float* samples,
                                            size_t frames, int channels, double rate);
PLOMERT_EXPORT int plomert_read_target(plomert_handle* handle, const char* path,
                                       const plomert_settings* settings);

/* Of the source as set: channels processed (1 or 2), frames, rate; 0 before
 * a source is set. */
PLOMERT_EXPORT int plomert_source_channels(const plomert_handle* handle);
PLOMERT_EXPORT size_t plomert_source_frames(const plomert_handle* handle);
PLOMERT_EXPORT double plomert_source_rate(const plomert_handle* handle);

/* ---- Analysis -------------------------------------------------------------- */

/* Factorises every channel of the source (and of the target when
 * settings->operation needs one) as the command line does with these
 * settings; settings may be NULL for the defaults. The start values come
 * from the handle's own generator, seeded with settings->seed: the
 * factorisation equals the one a run of the command line with the same
 * options makes (the draws of channel 1's plan of settings->operation come
 * between the channels' start values, as in that run). */
PLOMERT_EXPORT int plomert_analyse(plomert_handle* handle, const plomert_settings* settings);

/* Loads a saved analysis (.npz, as --analysis writes it) for the source as
 * set and these settings, refusing one made from other samples or settings
 * (the tool's message says what differs). */
PLOMERT_EXPORT int plomert_load_analysis(plomert_handle* handle, const char* path,
                                         const plomert_settings* settings);
/* Saves the analysis as --analysis saves it: a command line run with
 * --analysis path and the same source and settings loads it. */
PLOMERT_EXPORT int plomert_save_analysis(plomert_handle* handle, const char* path);

/* The analysis's sizes: components (k), bins per shape (FFT size / 2 + 1),
 * frames per envelope, and the target's components (c; 0 without one).
 * 0 before an analysis. */
PLOMERT_EXPORT int plomert_components(const plomert_handle* handle);
PLOMERT_EXPORT size_t plomert_bins(const plomert_handle* handle);
PLOMERT_EXPORT size_t plomert_frames(const plomert_handle* handle);
PLOMERT_EXPORT int plomert_target_components(const plomert_handle* handle);
/* Channel's spectral shapes W (bins x k, row-major: shape j is column j) or
 * envelopes H (k x frames, row-major), copied into out, which holds count
 * doubles: exactly bins * k, or k * frames. The target's shapes after
 * cross-synthesis: bins x c. */
PLOMERT_EXPORT int plomert_get_W(plomert_handle* handle, int channel, double* out, size_t count);
PLOMERT_EXPORT int plomert_get_H(plomert_handle* handle, int channel, double* out, size_t count);
PLOMERT_EXPORT int plomert_get_target_W(plomert_handle* handle, int channel, double* out,
                                        size_t count);

/* ---- Plans --------------------------------------------------------------- */

/* Which shape each envelope drives, for each unit of the analysis: one unit
 * per channel, or one for both channels of a linked analysis. Pair i of a
 * unit makes output component i from shape shapes[i] (a column of the
 * source's W, or of the target's after cross-synthesis) and envelope
 * envelopes[i] (a row of H). */
typedef struct plomert_plan plomert_plan;

/* The plan of an operation ("scr", "cscr", "rank", "xsynth", "xsynth_inj")
 * with factor (-f) and seed (--seed), for variation (from 1, as
 * --variations numbers them): the plans a run of the command line makes
 * with these options from the analysis loaded from a file. *plan is new
 * and the caller's, NULL on failure. */
PLOMERT_EXPORT int plomert_make_plan(plomert_handle* handle, const char* operation, double factor,
                                     uint32_t seed, int variation, plomert_plan** plan);
/* An empty plan for the handle's analysis (every unit without pairs), to
 * fill with plomert_plan_set_pairs. */
PLOMERT_EXPORT int plomert_new_plan(plomert_handle* handle, plomert_plan** plan);
PLOMERT_EXPORT void plomert_plan_destroy(plomert_plan* plan);
/* Why the plan's last failing call failed, in the tool's words ("Error:
 * option --keep takes component numbers from 1 to 1000."); "" when it
 * succeeded, "Error: no plan." for NULL. Valid until the next call on the
 * plan. */
PLOMERT_EXPORT const char* plomert_plan_message(const plomert_plan* plan);

/* Units (1 or 2) and the pairs of one. */
PLOMERT_EXPORT int plomert_plan_units(const plomert_plan* plan);
PLOMERT_EXPORT size_t plomert_plan_pairs(const plomert_plan* plan, int unit);
/* Whether the unit's shapes are the target's (cross-synthesis). */
PLOMERT_EXPORT int plomert_plan_target_shapes(const plomert_plan* plan, int unit);
/* Copies the unit's pairs into shapes and envelopes, count each (exactly
 * plomert_plan_pairs). */
PLOMERT_EXPORT int plomert_plan_get_pairs(const plomert_plan* plan, int unit, uint64_t* shapes,
                                          uint64_t* envelopes, size_t count);
/* Sets the unit's pairs (copied; checked against the analysis when
 * rendered); target_shapes: the shapes are the target's. */
PLOMERT_EXPORT int plomert_plan_set_pairs(plomert_plan* plan, int unit, const uint64_t* shapes,
                                          const uint64_t* envelopes, size_t count,
                                          int target_shapes);
/* Renders only the pairs whose shape number (from 1) is listed, as --keep;
 * or leaves them out, as --mute. Calls add to the lists; count 0 clears. */
PLOMERT_EXPORT int plomert_plan_keep(plomert_plan* plan, const int* components, size_t count);
PLOMERT_EXPORT int plomert_plan_mute(plomert_plan* plan, const int* components, size_t count);

/* ---- Rendering --------------------------------------------------------- */

/* Renders the plan into out: frames interleaved frames of
 * plomert_source_channels() channels, where frames must be
 * plomert_source_frames(). The values are the resynthesis itself, before
 * the level rule a written file applies (they may reach beyond 1.0).
 * settings: the progress and cancellation (NULL for none). */
PLOMERT_EXPORT int plomert_render(plomert_handle* handle, const plomert_plan* plan,
                                  const plomert_settings* settings, double* out, size_t frames);
PLOMERT_EXPORT int plomert_render_float(plomert_handle* handle, const plomert_plan* plan,
                                        const plomert_settings* settings, float* out,
                                        size_t frames);
/* Renders the plan and writes it as the command line writes -o: the
 * settings' --bits, --level, --dither and --format (NULL: the defaults),
 * through a temporary file renamed over path once complete. */
PLOMERT_EXPORT int plomert_render_file(plomert_handle* handle, const plomert_plan* plan,
                                       const plomert_settings* settings, const char* path);

#ifdef __cplusplus
}
#endif

#endif /* PLOMERT_PLOMERT_H */
