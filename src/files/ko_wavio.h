// Sound file reading and writing: linear PCM files to per-channel signals of
// doubles and back to 16- or 24-bit WAVE (or FLAC, AIFF, CAF) files. A 16-bit file sample s reads
// as s / 32768; the writer stores x as x * 32768 truncated toward zero. Every routine prints its
// own message on failure: on the console it is given, or on standard output (the routines whose
// signatures are fixed). The ko_readSound, ko_wavread and ko_wavwrite entry points add options
// (other sample widths, level modes, dither); with their default options they behave as
// ko_wavreadOSX_Seek's whole-file mode and ko_wavwriteOSX.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ko_flacwriter.h"
#include "pf_audioTypes.h"
#include "pf_random.h"
#include "pf_soundFile.h"
#include "pl_console.h"

struct ko_ReadOptions {
    // Also accept 8-, 24- and 32-bit integer and 32- and 64-bit float data:
    // an integer sample s of b bits reads as s / 2^(b-1), a float as stored
    // (both exact). A float file holding NaN or an infinity is refused.
    bool anyPcm = false;
    // Threads a 16-bit WAVE file may be read on at once (the same values).
    int threads = 1;
};
// ko_wavreadOSX_Seek in whole-file mode (chunk length 0, reset 0; it moves
// the same position) with options.
[[nodiscard]] int ko_wavread(const char* path, double** channel1, double** channel2,
                             int* numSamples, AudioStreamBasicDescription* description,
                             const ko_ReadOptions& options);
// What a file's data chunk claimed beyond what the file holds: the reader
// takes the samples it holds. claimed is 0 when nothing is missing.
struct ko_Shortfall {
    uint64_t claimed = 0;
    uint64_t held = 0;
};
// A whole sound as read. The caller frees channel1 and channel2 (null for a
// mono file).
struct ko_Sound {
    double* channel1 = nullptr;
    double* channel2 = nullptr;
    int numSamples = 0;
    AudioStreamBasicDescription description{};
    ko_Shortfall shortfall;
};
// The whole-file read of ko_wavread with nothing kept between calls: no
// position moves, and the shortfall comes back in *sound; the channels
// only on success. Its messages go to console (the --any-pcm hint after
// "Unsupported bit number." to its err stream). Returns 0, -1 on failure,
// -2 for a file over 600 s.
[[nodiscard]] int ko_readSound(const char* path, const ko_ReadOptions& options,
                               const pl_Console& console, ko_Sound* sound);
// Prints a "Warning: ..." line on console for a shortfall, else nothing.
// Separate from the read so that the caller's progress line can be
// finished first.
void ko_printShortfall(const ko_Shortfall& shortfall, const pl_Console& console);
// ko_printShortfall on standard output for the last read of the readers
// above (ko_readSound not counted), once: the shortfall waits for it,
// process-wide.
void ko_wavreadWarnings();

enum class ko_Level {
    peak,    // scaled down only when the peak reaches 1.0 (ko_wavwriteOSX's rule)
    source,  // scaled to an RMS of sourceRms, then the peak rule
    none,    // never scaled; values beyond full scale are clipped
};

// The container of a written file: WAVE (format tag 1, little-endian), FLAC,
// AIFF or CAF (both big-endian PCM).
enum class ko_FileFormat { wav, flac, aiff, caf };

struct ko_WriteOptions {
    int bits = 16;  // sample width of the file: 16 or 24
    ko_Level level = ko_Level::peak;
    double sourceRms = 0.0;  // the RMS that ko_Level::source matches
    // TPDF dither drawn from here (two draws per sample, in file order);
    // null: none.
    pf_Random* dither = nullptr;
    ko_FileFormat format = ko_FileFormat::wav;
    // The file is made under its own name, which must be free, with no
    // temporary of its own: its folder is a temporary itself (a new folder,
    // pf_temporaryFolder.h). Such writes may run on several threads at once,
    // each with its own console.
    bool direct = false;
    // FLAC's compression level, from 0 (fastest) to 1; negative: the
    // library's default.
    double compression = -1.0;
    // 16-bit FLAC through this layer's own encoder (ko_flacwriter.h, about
    // twice as fast as libsndfile's fastest level, as large) in place of
    // libsndfile's; compression is then unused.
    bool ownFlacEncoder = false;
    // Threads the level and the conversion may take at once without
    // dither (the same samples and results).
    int threads = 1;
};

// What a write did. The level fields are those of the level step; the
// sample fields describe the samples as the file holds them, in units of
// full scale (2^(B-1) at B bits), over every channel of the file.
struct ko_WriteResult {
    ko_Level level = ko_Level::peak;
    size_t frames = 0;
    size_t channels = 0;
    // The factor the level step multiplied the values by: the RMS match
    // times the peak rule's factor (1 for level none).
    double gain = 1.0;
    double peakRuleGain = 1.0;       // 0.999 / peak when the peak rule scaled, else 1
    bool matched = false;            // level source found an RMS to match and matched it
    double peak = 0.0;               // the largest magnitude written
    double rms = 0.0;                // the RMS of the samples written
    unsigned long long clipped = 0;  // values limited to full scale beyond it
    // Level source, when the peak rule scaled after the match: how many dB
    // the samples written fall short of sourceRms (their RMS against it).
    // Else 0.
    double heldBelowDb = 0.0;
};

// Writes numSamples frames of one or two channels as a file of
// options.format and options.bits bits with the description's rate and
// channel count (its sample-size fields are not used). With B bits,
// full = 2^(B-1) and y = x * full, a value x is stored as y truncated
// toward zero; with dither, as floor(y + d + 1/2) for d = u1 - u2 (u
// uniform on [0, 1)). Either result is limited to +-(full - 1); NaN is
// stored as 0. Level source first multiplies both channels by sourceRms /
// their RMS (ko_rms; not when that RMS is 0 or not finite). Levels peak and
// source then apply the peak rule of ko_wavwriteOSX, in place. Level none
// leaves the arrays untouched. What was done goes to *result (when not
// null) after a successful write.
// Messages go to console.
[[nodiscard]] int ko_wavwrite(const char* path, double* channel1, double* channel2, int numSamples,
                              const AudioStreamBasicDescription& description,
                              const ko_WriteOptions& options, ko_WriteResult* result = nullptr,
                              const pl_Console& console = pl_standardConsole());

// A 16-bit file written a stretch at a time, as ko_wavwrite with level
// none writes it whole: x stored as x * 32768 truncated toward zero,
// limited to +-32767, NaN as 0 (no dither). The file holds the same bytes
// however the frames are split into appends. One thread at a time per
// stream; streams made with options.direct may be written on several
// threads at once.
struct ko_SoundStream {
    pf_SoundOutPtr file;  // through libsndfile
    bool ownFlac = false;
    ko_FlacFile flac;  // through the own encoder (options.ownFlacEncoder)
    int channels = 0;
    int64_t frames = 0;  // appended so far
    std::vector<int16_t> buffer;
};
// Makes the file at path (options.bits must be 16; format, direct and
// compression are used). Messages go to console. Its status.
[[nodiscard]] int ko_openSoundStream(const char* path,
                                     const AudioStreamBasicDescription& description,
                                     const ko_WriteOptions& options, const pl_Console& console,
                                     ko_SoundStream* stream);
// What ko_appendSoundStream returns, with belowFullScale, for frames of
// which a finite value reaches full scale (|x| >= 1): nothing appended.
inline constexpr int kStreamReachesFullScale = 1;
// Appends n frames of the stream's channels (channel2 read for two); with
// belowFullScale, only when no finite value among them reaches full scale
// (as the peak rule would then scale the whole file).
[[nodiscard]] int ko_appendSoundStream(ko_SoundStream* stream, const double* channel1,
                                       const double* channel2, size_t n, const pl_Console& console,
                                       bool belowFullScale = false);
// The stream's quantiser: n frames of channel1 (and channel2 unless null,
// interleaved) into out as ko_SoundStream stores them; whether a finite
// value reaches full scale. At a vector level (pf_cpuVectorLevel's scale,
// below 0 the widest, never wider than this processor runs): every level
// gives the same samples.
bool ko_quantiseStreamFrames(int level, const double* channel1, const double* channel2, size_t n,
                             int16_t* out);
// Completes and closes the file. Dropping an unfinished stream discards it.
[[nodiscard]] int ko_finishSoundStream(ko_SoundStream* stream, const pl_Console& console);
// Discards an unfinished stream's file now.
void ko_dropSoundStream(ko_SoundStream* stream);

// The writes of one stage of a run, summed for its warnings: the values
// level none clipped, and the files level source left below the source's
// level because the peak rule had to scale them. It points to the callers'
// paths, so that nothing is allocated once a file is published.
struct ko_WriteTally {
    unsigned long long clipped = 0;
    size_t clippedFiles = 0;
    const char* clippedPath = "";  // of the last file that clipped
    size_t heldFiles = 0;
    double heldDb = 0.0;        // the most any of them fell short, in dB
    const char* heldPath = "";  // of the last file held below
};
// Adds a successful write of the file at path, which must outlive the
// tally.
void ko_tallyWrite(ko_WriteTally* tally, const char* path, const ko_WriteResult& result);
// Prints a "Warning: ..." line for the values the tallied writes clipped
// (level none), then one for the files the peak rule held below the
// source's level (level source), else nothing, on console; a separate call
// so that the caller's progress line can be finished first.
void ko_wavwriteWarnings(const ko_WriteTally& tally,
                         const pl_Console& console = pl_standardConsole());

// Root mean square over n values of channel1 and, when not null, n values
// of channel2, all together; non-finite values count as 0. 0 when n is 0.
double ko_rms(const double* channel1, const double* channel2, size_t n);

// ---- Not on the tool's path ----------------------------------------------
// The plain entry points of this layer, for other callers (the tests, the
// benchmarks, the fuzzer): the tool reads with ko_wavread and writes with
// ko_wavwrite, which with their default options do what the first and the
// third of these do.

// Reads channels 1 and 2 of a 16-bit linear PCM file into fresh malloc'd
// arrays (the caller frees them; *channel2 is null for a mono file).
// Chunk length <= 0 (or NaN) reads the whole file. Chunk length > 0 reads the
// next chunk from a process-wide position, which reset = 1 sets to 0.
// Returns 0, -1 on failure, -2 for a file over 600 s or the last chunk.
[[nodiscard]] int ko_wavreadOSX_Seek(const char* path, double** channel1, double** channel2,
                                     int* numSamples, AudioStreamBasicDescription* description,
                                     float chunkSeconds, int reset);
// Whole-file reader with a 300 s limit (reported with -1).
[[nodiscard]] int ko_wavreadOSX(const char* path, double** channel1, double** channel2,
                                int* numSamples, AudioStreamBasicDescription* description);
// Writes numSamples frames of one or two channels as a 16-bit WAVE file.
// When the common peak is 1.0 or more both channels are divided by it and
// multiplied by 0.999, in place. channel2 is read only for 2 channels.
[[nodiscard]] int ko_wavwriteOSX(const char* path, double* channel1, double* channel2,
                                 int numSamples, AudioStreamBasicDescription description);
// Chunked writer: newFile = 1 creates the file, otherwise the chunk is written
// at the writer's own position in the existing file.
[[nodiscard]] int ko_wavwriteOSX_Seek(const char* path, double* channel1, double* channel2,
                                      int numSamples, AudioStreamBasicDescription description,
                                      float chunkSeconds, int newFile);
