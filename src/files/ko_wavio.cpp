// Sound file reading and writing: linear PCM files to per-channel signals
// of doubles and back to 16- or 24-bit files (WAVE, FLAC, AIFF, CAF), over
// the audio-file service of pf_soundFile.h.

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <immintrin.h>
#include <limits>
#include <memory>
#include <string>

#include "ko_wavio.h"
#include "ko_flacwriter.h"
#include "pf_products.h"
#include "pf_soundFile.h"
#include "pf_threads.h"
#include "pf_vdsp.h"
#include "pl_console.h"
#include "status.h"

namespace {

using Signal = std::unique_ptr<double[], pf_FreeDeleter>;
using Samples = std::unique_ptr<int16_t[], pf_FreeDeleter>;
using WideSamples = std::unique_ptr<int32_t[], pf_FreeDeleter>;

constexpr double kReadLimitSeconds = 600.0;
constexpr double kExtendedReadLimitSeconds = 300.0;
// s / 32768, exact for every 16-bit s.
constexpr double kSampleToValue = 0x1p-15;
constexpr double kHeadroom = 0.999;

void printOutOfMemory(const pl_Console& console) {
    pl_printLine(console, "Error: out of memory.");
}

// The readers whose signatures have no room for it keep two things between
// calls, process-wide: the shortfall of the last read, until
// ko_wavreadWarnings prints it, and the position of the chunked reads
// (ko_wavreadOSX_Seek, ko_wavread), which its callers count on. ko_readSound
// touches neither.
ko_Shortfall lastShortfall;
int64_t readPosition = 0;

// seconds * rate truncated toward zero, clamped to [0, INT64_MAX]; NaN gives 0.
int64_t framesIn(double seconds, double rate) {
    double frames = seconds * rate;
    if (!(frames >= 0.0))
        return 0;
    if (frames >= 0x1p63)
        return INT64_MAX;
    return static_cast<int64_t>(frames);
}

// A read's status, its message printed.
int readStatus(pf_SoundReadResult result, const pl_Console& console) {
    switch (result) {
        case pf_SoundReadResult::ok:
            return kStatusOk;
        case pf_SoundReadResult::failed:
            pl_printLine(console, "Couldn't read from sound file.");
            return kStatusFailure;
        case pf_SoundReadResult::outOfMemory:
            printOutOfMemory(console);
            return kStatusFailure;
    }
    return kStatusFailure;
}

bool allFinite(const double* x, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (!std::isfinite(x[i]))
            return false;
    }
    return true;
}

// After "Unsupported bit number.": the linear PCM of every other width is
// what --any-pcm reads (the format message's compressed data it does not).
void printAnyPcmHint(const AudioStreamBasicDescription& description, const pl_Console& console) {
    const bool isFloat = (description.mFormatFlags & kSoundFlagFloat) != 0;
    pl_printErr(console, "Hint: the file holds %u-bit %s samples; --any-pcm reads them.\n",
                static_cast<unsigned>(description.mBitsPerChannel),
                isFloat ? "floating-point" : "integer");
}

// The arrays of a 16-bit WAVE file's n frames read straight into them
// (pf_soundReadDirect); false, with nothing kept, where the file or the
// memory does not allow it.
bool readDirect(pf_SoundIn* file, int64_t start, size_t n, int64_t* position,
                const AudioStreamBasicDescription& description, int threads, Signal* first,
                Signal* second, size_t* count) {
    const size_t c = description.mChannelsPerFrame;
    if (description.mBitsPerChannel != 16 || n == 0)
        return false;
    Signal arrays[2];
    arrays[0].reset(static_cast<double*>(std::malloc(n * sizeof(double))));
    if (c >= 2)
        arrays[1].reset(static_cast<double*>(std::malloc(n * sizeof(double))));
    if (!arrays[0] || (c >= 2 && !arrays[1]))
        return false;
    double* const channels[2] = {arrays[0].get(), arrays[1].get()};
    size_t got = 0;
    if (!pf_soundReadDirect(file, start, n, 2, kSampleToValue, channels, threads, &got))
        return false;
    if (position != nullptr)
        *position += static_cast<int64_t>(got);
    *first = std::move(arrays[0]);
    *second = std::move(arrays[1]);
    *count = got;
    return true;
}

// The reader's 16-bit way: the samples, the position, the arrays, the bit
// test and the conversion, in this order.
int readSamples(pf_SoundIn* file, int64_t start, size_t request, int64_t* position,
                const AudioStreamBasicDescription& description, Signal* first, Signal* second,
                size_t* count, const pl_Console& console) {
    pf_SampleBuffer samples;
    size_t n = 0;
    // Channels 3 and up are never used: the service drops them as it reads.
    if (int err = readStatus(pf_soundReadPackets(file, start, request, 2, &samples, &n), console);
        err != kStatusOk) {
        return err;
    }
    if (position != nullptr)
        *position += static_cast<int64_t>(n);

    const size_t c = description.mChannelsPerFrame;
    // At least one element, so an empty chunk still gets arrays to free.
    const size_t elements = n > 0 ? n : 1;
    first->reset(static_cast<double*>(std::malloc(elements * sizeof(double))));
    if (c >= 2)
        second->reset(static_cast<double*>(std::malloc(elements * sizeof(double))));
    if (!*first || (c >= 2 && !*second)) {
        printOutOfMemory(console);
        return kStatusFailure;
    }

    if (description.mBitsPerChannel != 16) {
        pl_printLine(console, "Unsupported bit number.");
        printAnyPcmHint(description, console);
        return kStatusFailure;
    }

    const int16_t* s = samples.get();
    const size_t stride = std::min<size_t>(c, 2);
    for (size_t j = 0; j < n; ++j)
        (*first)[j] = static_cast<double>(s[j * stride]) * kSampleToValue;
    if (c >= 2) {
        for (size_t j = 0; j < n; ++j) {
            (*second)[j] = static_cast<double>(s[j * stride + 1]) * kSampleToValue;
        }
    }
    *count = n;
    return kStatusOk;
}

// The reader's way for every other width: exact values straight into the
// channels' arrays, the position, then the test for non-finite values.
int readWide(pf_SoundIn* file, int64_t start, size_t request, int64_t* position, size_t channels,
             Signal* first, Signal* second, size_t* count, const pl_Console& console) {
    pf_ValueBuffer values[2];
    size_t n = 0;
    if (int err = readStatus(pf_soundReadValues(file, start, request, 2, values, &n), console);
        err != kStatusOk) {
        return err;
    }
    if (position != nullptr)
        *position += static_cast<int64_t>(n);
    first->reset(values[0].release());
    if (channels >= 2)
        second->reset(values[1].release());
    // The analysis cannot take them, and a float file may hold them.
    if (!allFinite(first->get(), n) || (*second && !allFinite(second->get(), n))) {
        pl_printLine(console, "Error: the sound file holds samples that are not finite numbers.");
        return kStatusFailure;
    }
    *count = n;
    return kStatusOk;
}

// How a read goes: the chunked readers' position (null for a whole-file
// read that moves none), the length limit and its code, the widths taken,
// where the messages go and where the header's shortfall is told.
struct ReadWay {
    double chunkSeconds;
    int64_t* position;
    double limitSeconds;
    int limitCode;
    bool anyPcm;
    const pl_Console& console;
    ko_Shortfall* shortfall;
    int threads = 1;
};

// Shared body of the readers.
int readSound(const char* path, double** channel1, double** channel2, int* numSamples,
              AudioStreamBasicDescription* description, const ReadWay& way) {
    const pl_Console& console = way.console;
    int64_t* const position = way.position;
    // Nothing is handed over on failure: the caller never frees half a result.
    *channel1 = nullptr;
    *channel2 = nullptr;
    *way.shortfall = ko_Shortfall{};

    uint64_t total = 0;
    pf_SoundInPtr file = pf_soundOpenRead(path, description, &total);
    if (!file) {
        pl_printLine(console, "Couldn't open sound file.");
        return kStatusFailure;
    }
    if (const uint64_t claimed = pf_soundDeclaredPackets(file.get()); claimed > total)
        *way.shortfall = ko_Shortfall{claimed, total};
    if (description->mFormatID != kAudioFormatLinearPCM) {
        pl_print(console, "%s", "Error: invalid audio format. Only uncompressed PCM supported.");
        return kStatusFailure;
    }

    int64_t start = 0;
    uint64_t request = total;
    int result = kStatusOk;
    if (position != nullptr && way.chunkSeconds > 0.0) {
        // A chunk shorter than one frame would never advance.
        const uint64_t chunk = static_cast<uint64_t>(
            std::max<int64_t>(framesIn(way.chunkSeconds, description->mSampleRate), 1));
        start = *position;
        const uint64_t from = static_cast<uint64_t>(start);
        if (from >= total) {
            // Nothing left: an empty last chunk, so a reading loop ends.
            request = 0;
            result = kStatusLastChunk;
        } else if (chunk - 1 > total - from) {
            request = total - from;
            result = kStatusLastChunk;
        } else {
            // Overshooting the end by one packet still counts as an ordinary
            // chunk; the next call delivers the empty last one.
            request = chunk;
        }
    }

    if (static_cast<double>(total) / description->mSampleRate > way.limitSeconds) {
        pl_print(console, "Error: maximum file length allowed is %u seconds.\n",
                 static_cast<unsigned>(way.limitSeconds));
        return way.limitCode;
    }
    if (request > static_cast<uint64_t>(INT_MAX)) {
        pl_printLine(console, "Error: sound file has too many frames.");
        return kStatusFailure;
    }

    Signal first;
    Signal second;
    size_t n = 0;
    const bool direct = readDirect(file.get(), start, static_cast<size_t>(request), position,
                                   *description, way.threads, &first, &second, &n);
    const int err = direct ? kStatusOk
                    : way.anyPcm && description->mBitsPerChannel != 16
                        ? readWide(file.get(), start, static_cast<size_t>(request), position,
                                   description->mChannelsPerFrame, &first, &second, &n, console)
                        : readSamples(file.get(), start, static_cast<size_t>(request), position,
                                      *description, &first, &second, &n, console);
    if (err != kStatusOk)
        return err;

    if (!pf_soundCloseRead(file)) {
        pl_printLine(console, "Couldn't close sound file.");
        return kStatusFailure;
    }
    *channel1 = first.release();
    *channel2 = second.release();
    *numSamples = static_cast<int>(n);
    return result;
}

// The largest finite magnitude. NaN and infinities are left out, so that one
// bad value neither silences the whole signal nor turns it into NaN.
double finitePeak(const double* x, size_t n) {
    double peak = 0.0;
    vDSP_maxmgvD(x, 1, &peak, n);
    if (std::isfinite(peak))
        return peak;
    peak = 0.0;
    for (size_t i = 0; i < n; ++i) {
        double a = std::fabs(x[i]);
        if (std::isfinite(a) && a > peak)
            peak = a;
    }
    return peak;
}

// The sum of the squares of the finite values.
double finiteSumOfSquares(const double* x, size_t n) {
    double sum = 0.0;
    vDSP_svesqD(x, 1, &sum, n);
    if (std::isfinite(sum))
        return sum;
    sum = 0.0;
    for (size_t i = 0; i < n; ++i) {
        if (std::isfinite(x[i]))
            sum += x[i] * x[i];
    }
    return sum;
}

// Q(x) at a width of full = 2^(bits-1) steps: x * full truncated toward
// zero, or with dither x * full + d rounded to the nearest step (truncation
// would leave a dead zone two steps wide around zero, where the dither could
// not work). The result is limited to +-(full - 1), and so cannot wrap; NaN
// is written as silence and an infinity as full scale of its sign. At 16
// bits without dither this is T(x), the default writer's conversion.
struct Quantiser {
    double full;
    double top;  // full - 1
    pf_Random* dither;
    unsigned long long clipped = 0;  // values limited to +-top beyond it
    // Of the results, for the write's report.
    double sumOfSquares = 0.0;
    int32_t largest = 0;

    int32_t operator()(double x) {
        const int32_t q = convert(x);
        const int32_t magnitude = q < 0 ? -q : q;
        largest = std::max(largest, magnitude);
        sumOfSquares += static_cast<double>(q) * static_cast<double>(q);
        return q;
    }

    int32_t convert(double x) {
        double d = 0.0;
        if (dither != nullptr) {
            // Drawn for every value, NaN included, so that sample i always
            // takes draws 2i and 2i + 1.
            constexpr double kUnit = 1.0 / (static_cast<double>(RAND_MAX) + 1.0);
            const double u1 = pf_rand(*dither) * kUnit;
            const double u2 = pf_rand(*dither) * kUnit;
            d = u1 - u2;
        }
        if (std::isnan(x))
            return 0;
        const double y = x * full;
        if (dither == nullptr) {
            if (y >= top) {
                clipped += y >= full;
                return static_cast<int32_t>(top);
            }
            if (y <= -top) {
                clipped += y <= -full;
                return -static_cast<int32_t>(top);
            }
            return static_cast<int32_t>(y);
        }
        const double w = std::floor(y + d + 0.5);
        if (w > top) {
            ++clipped;
            return static_cast<int32_t>(top);
        }
        if (w < -top) {
            ++clipped;
            return -static_cast<int32_t>(top);
        }
        return static_cast<int32_t>(w);
    }
};

// Fills an interleaved buffer of c channels from channels 1 and 2 (the
// others stay silent), frame by frame, channel 1 first; every stored value
// is Q(x) * scale.
template <class Sample>
void quantise(Sample* buffer, size_t c, const double* channel1, const double* channel2, size_t n,
              int32_t scale, Quantiser* q) {
    for (size_t f = 0; f < n; ++f) {
        buffer[f * c] = static_cast<Sample>((*q)(channel1[f]) * scale);
        if (channel2 != nullptr)
            buffer[f * c + 1] = static_cast<Sample>((*q)(channel2[f]) * scale);
    }
}

// The peak rule: when the common peak of the finite values reaches 1.0,
// both channels are divided by it and multiplied by 0.999, in place.
// Returns the factor that amounts to (1 when nothing was scaled).
double applyPeakRule(double* channel1, double* channel2, size_t n) {
    const double peak1 = finitePeak(channel1, n);
    const double peak2 = channel2 != nullptr ? finitePeak(channel2, n) : 0.0;
    double peak = peak1 > peak2 ? peak1 : peak2;
    if (peak >= 1.0) {
        // A division pass, then the headroom: not one multiplication by
        // 0.999 / peak, which rounds differently.
        const double headroom = kHeadroom;
        vDSP_vsdivD(channel1, 1, &peak, channel1, 1, n);
        vDSP_vsmulD(channel1, 1, &headroom, channel1, 1, n);
        if (channel2 != nullptr) {
            vDSP_vsdivD(channel2, 1, &peak, channel2, 1, n);
            vDSP_vsmulD(channel2, 1, &headroom, channel2, 1, n);
        }
        return kHeadroom / peak;
    }
    return 1.0;
}

// Both channels times sourceRms / their RMS, in place; nothing when that
// RMS is 0 or either is not finite. Returns whether it matched, and the
// factor in *gain.
bool matchRms(double* channel1, double* channel2, size_t n, double sourceRms, double* gain) {
    const double rms = ko_rms(channel1, channel2, n);
    if (!(rms > 0.0) || !std::isfinite(rms) || !std::isfinite(sourceRms))
        return false;
    *gain = sourceRms / rms;
    vDSP_vsmulD(channel1, 1, gain, channel1, 1, n);
    if (channel2 != nullptr)
        vDSP_vsmulD(channel2, 1, gain, channel2, 1, n);
    return true;
}

// Frames of one share of a write's level and quantiser steps on threads.
constexpr size_t kWriteShareFrames = size_t{1} << 15;
// Values of one channel taken at a time within a share.
constexpr size_t kWriteStretch = 256;
// The sums of integer squares a double holds exactly, whatever their order.
constexpr uint64_t kExactSquares = uint64_t{1} << 53;

// The largest finite magnitude of x[0 .. n): finitePeak's value in one pass
// (NaN and infinities left out either way).
__attribute__((target_clones("avx2", "default"))) double finiteMagnitude(const double* x,
                                                                         size_t n) {
    double best = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double a = std::fabs(x[i]);
        best = a <= std::numeric_limits<double>::max() && a > best ? a : best;
    }
    return best;
}

// The quantiser's tallies of some values without dither. squares is the
// exact sum of the squared integers (at most 2^62 for a share).
struct StretchTally {
    unsigned long long clipped = 0;
    int32_t largest = 0;
    uint64_t squares = 0;
};

// Quantiser::convert without dither for m values of x into q, the peak
// rule's division by divisor and multiplication by the headroom first (in
// place) unless divisor is 0; the tallies added to *t.
__attribute__((target_clones("avx2", "default"))) void quantiseValues(double* x, size_t m,
                                                                      double divisor, double full,
                                                                      int32_t* q, StretchTally* t) {
    if (divisor != 0.0) {
        for (size_t i = 0; i < m; ++i) {
            const double levelled = x[i] / divisor;
            x[i] = levelled * kHeadroom;
        }
    }
    const double top = full - 1.0;
    unsigned long long clipped = 0;
    int32_t largest = 0;
    uint64_t squares = 0;
    for (size_t i = 0; i < m; ++i) {
        const double y = x[i] * full;
        clipped += static_cast<unsigned long long>((y >= full) | (y <= -full));
        // A NaN passes both limits and is stored as 0.
        const double low = y < -top ? -top : y;
        const double limited = top < low ? top : low;
        const int32_t v = static_cast<int32_t>(limited == limited ? limited : 0.0);
        q[i] = v;
        const int32_t magnitude = v < 0 ? -v : v;
        largest = magnitude > largest ? magnitude : largest;
        squares += static_cast<uint64_t>(static_cast<int64_t>(v) * v);
    }
    t->clipped += clipped;
    t->largest = std::max(t->largest, largest);
    t->squares += squares;
}

// What the threads of a write gather: the peak of the finite values, and
// the tallies of the quantiser (squares saturate at 2^63, past what a
// double holds exactly).
struct WriteTotals {
    std::atomic<double> peak{0.0};
    std::atomic<unsigned long long> clipped{0};
    std::atomic<int32_t> largest{0};
    std::atomic<uint64_t> squares{0};

    void addPeak(double p) {
        double seen = peak.load(std::memory_order_relaxed);
        while (p > seen && !peak.compare_exchange_weak(seen, p, std::memory_order_relaxed)) {
        }
    }
    void add(const StretchTally& t) {
        clipped.fetch_add(t.clipped, std::memory_order_relaxed);
        int32_t seen = largest.load(std::memory_order_relaxed);
        while (t.largest > seen &&
               !largest.compare_exchange_weak(seen, t.largest, std::memory_order_relaxed)) {
        }
        constexpr uint64_t kSaturated = uint64_t{1} << 63;
        uint64_t sum = squares.load(std::memory_order_relaxed);
        while (!squares.compare_exchange_weak(sum, std::min(sum + t.squares, kSaturated),
                                              std::memory_order_relaxed)) {
        }
    }
};

// The peak rule's common peak of both channels on threads.
double commonPeak(const double* channel1, const double* channel2, size_t n, int threads) {
    const size_t shares = (n + kWriteShareFrames - 1) / kWriteShareFrames;
    WriteTotals totals;
    pf_parallelFor(std::min<int>(threads, static_cast<int>(std::max<size_t>(shares, 1))), shares,
                   [&](size_t share) {
                       const size_t from = share * kWriteShareFrames;
                       const size_t m = std::min(kWriteShareFrames, n - from);
                       double p = finiteMagnitude(channel1 + from, m);
                       if (channel2 != nullptr)
                           p = std::max(p, finiteMagnitude(channel2 + from, m));
                       totals.addPeak(p);
                   });
    return totals.peak.load();
}

// The quantiser without dither over n frames of channel1 and, when not
// null, channel2, on threads, into an interleaved buffer of c channels (the
// others left as they are), the peak rule's scaling applied on the way
// unless divisor is 0. The same samples and tallies as Quantiser, in
// *clipped, *largest and *sumOfSquares.
template <class Sample>
void quantiseOnThreads(Sample* buffer, size_t c, double* channel1, double* channel2, size_t n,
                       int32_t scale, double full, double divisor, int threads,
                       unsigned long long* clipped, int32_t* largest, double* sumOfSquares) {
    const size_t shares = (n + kWriteShareFrames - 1) / kWriteShareFrames;
    WriteTotals totals;
    double* const channels[2] = {channel1, channel2};
    pf_parallelFor(std::min<int>(threads, static_cast<int>(std::max<size_t>(shares, 1))), shares,
                   [&](size_t share) {
                       int32_t q[kWriteStretch];
                       StretchTally t;
                       const size_t to = std::min(n, (share + 1) * kWriteShareFrames);
                       for (size_t f0 = share * kWriteShareFrames; f0 < to; f0 += kWriteStretch) {
                           const size_t m = std::min(kWriteStretch, to - f0);
                           for (size_t k = 0; k < 2 && channels[k] != nullptr; ++k) {
                               quantiseValues(channels[k] + f0, m, divisor, full, q, &t);
                               Sample* out = buffer + f0 * c + k;
                               for (size_t i = 0; i < m; ++i)
                                   out[i * c] = static_cast<Sample>(q[i] * scale);
                           }
                       }
                       totals.add(t);
                   });
    *clipped = totals.clipped.load();
    *largest = totals.largest.load();
    const uint64_t squares = totals.squares.load();
    if (squares <= kExactSquares) {
        // Every partial sum in the file's order is an integer of at most
        // 2^53, so the sum in that order is this one.
        *sumOfSquares = static_cast<double>(squares);
        return;
    }
    // Beyond, the sum rounds and its order counts: the file's order again.
    double sum = 0.0;
    for (size_t f = 0; f < n; ++f) {
        for (size_t k = 0; k < 2 && channels[k] != nullptr; ++k) {
            const double v = static_cast<double>(static_cast<int32_t>(buffer[f * c + k]) / scale);
            sum += v * v;
        }
    }
    *sumOfSquares = sum;
}

// Frames handed to the file at a time: one write of the whole takes the
// page cache's largest blocks, which the kernel may have to clear from
// memory not touched for long (a tenth of the time for the file otherwise).
constexpr size_t kWritePieceBytes = size_t{1} << 17;

// frames interleaved frames of c channels written from frame start on.
template <class Sample>
bool writeInPieces(pf_SoundOut* file, int64_t start, const Sample* buffer, size_t c,
                   size_t frames) {
    const size_t piece = std::max<size_t>(kWritePieceBytes / (c * sizeof(Sample)), 1);
    size_t done = 0;
    do {
        const size_t m = std::min(piece, frames - done);
        if (!pf_soundWriteFrames(file, start + static_cast<int64_t>(done), buffer + done * c, m))
            return false;
        done += m;
    } while (done < frames);
    return true;
}

const ko_WriteOptions kSpecWrite{};

// Steps shared by the writers: the level, conversion to interleaved
// samples of the file's width, and one write of frames frames at frame
// start. Channels past the second are written silent. *result: what was
// done, the samples as converted (all numSamples frames of them). With
// flac, the 16-bit samples go to that encoder in place of file.
int normaliseAndWrite(pf_SoundOut* file, double* channel1, double* channel2, int numSamples,
                      const AudioStreamBasicDescription& description, int64_t start, size_t frames,
                      const ko_WriteOptions& options, ko_WriteResult* result,
                      const pl_Console& console, ko_FlacFile* flac = nullptr) {
    const size_t c = description.mChannelsPerFrame;
    const bool stereo = c >= 2;
    if (numSamples < 0 || (numSamples > 0 && (channel1 == nullptr || (stereo && !channel2)))) {
        pl_printLine(console, "Couldn't write to sound file.");
        return kStatusFailure;
    }
    const size_t n = static_cast<size_t>(numSamples);
    double* second = stereo ? channel2 : nullptr;

    ko_WriteResult r;
    r.level = options.level;
    r.frames = frames;
    r.channels = c;
    double matchGain = 1.0;
    if (options.level == ko_Level::source)
        r.matched = matchRms(channel1, second, n, options.sourceRms, &matchGain);
    // Without dither the peak rule's scaling is made as the values are
    // quantised, on the write's threads; with it, in a pass of its own.
    const bool onThreads = options.dither == nullptr;
    const int threads = std::max(options.threads, 1);
    double divisor = 0.0;  // the peak the values are divided by; 0: none
    if (options.level != ko_Level::none) {
        if (!onThreads) {
            r.peakRuleGain = applyPeakRule(channel1, second, n);
        } else if (const double peak = commonPeak(channel1, second, n, threads); peak >= 1.0) {
            divisor = peak;
            r.peakRuleGain = kHeadroom / peak;
        }
    }
    r.gain = matchGain * r.peakRuleGain;

    const size_t count = c * n;
    const double full = options.bits == 24 ? 0x1p23 : 0x1p15;
    Quantiser q{full, full - 1.0, options.dither};
    bool written = false;
    if (options.bits == 24) {
        WideSamples buffer(
            static_cast<int32_t*>(std::calloc(count > 0 ? count : 1, sizeof(int32_t))));
        if (!buffer) {
            printOutOfMemory(console);
            return kStatusFailure;
        }
        // The file keeps the top 24 bits of each int.
        if (onThreads) {
            quantiseOnThreads(buffer.get(), c, channel1, second, n, 256, full, divisor, threads,
                              &q.clipped, &q.largest, &q.sumOfSquares);
        } else {
            quantise(buffer.get(), c, channel1, second, n, 256, &q);
        }
        written = writeInPieces(file, start, buffer.get(), c, frames);
    } else {
        Samples buffer(static_cast<int16_t*>(std::calloc(count > 0 ? count : 1, sizeof(int16_t))));
        if (!buffer) {
            printOutOfMemory(console);
            return kStatusFailure;
        }
        if (onThreads) {
            quantiseOnThreads(buffer.get(), c, channel1, second, n, 1, full, divisor, threads,
                              &q.clipped, &q.largest, &q.sumOfSquares);
        } else {
            quantise(buffer.get(), c, channel1, second, n, 1, &q);
        }
        written = flac != nullptr ? ko_flacAppend(flac, buffer.get(), frames) == kStatusOk
                                  : writeInPieces(file, start, buffer.get(), c, frames);
    }
    if (!written) {
        pl_printLine(console, "Couldn't write to sound file.");
        pf_soundReportFailure();
        return kStatusFailure;
    }
    r.clipped = q.clipped;
    if (count > 0) {
        r.peak = q.largest / full;
        r.rms = std::sqrt(q.sumOfSquares / static_cast<double>(count)) / full;
    }
    if (r.matched && r.peakRuleGain < 1.0 && r.rms > 0.0)
        r.heldBelowDb = 20.0 * std::log10(options.sourceRms / r.rms);
    *result = r;
    return kStatusOk;
}

pf_SoundContainer containerOf(ko_FileFormat format) {
    switch (format) {
        case ko_FileFormat::flac:
            return pf_SoundContainer::flac;
        case ko_FileFormat::aiff:
            return pf_SoundContainer::aiff;
        case ko_FileFormat::caf:
            return pf_SoundContainer::caf;
        case ko_FileFormat::wav:
            break;
    }
    return pf_SoundContainer::wave;
}

bool ownFlac(const ko_WriteOptions& options) {
    return options.format == ko_FileFormat::flac && options.ownFlacEncoder && options.bits == 16;
}

uint32_t flacRate(double rate) {
    return rate >= 1.0 && rate <= 655350.0 ? static_cast<uint32_t>(std::lround(rate)) : 0;
}

// ko_wavwrite through the own FLAC encoder.
int writeOwnFlac(const char* path, double* channel1, double* channel2, int numSamples,
                 const AudioStreamBasicDescription& d, size_t frames,
                 const ko_WriteOptions& options, ko_WriteResult* result,
                 const pl_Console& console) {
    ko_FlacFile flac;
    if (ko_flacOpen(path, d.mChannelsPerFrame, flacRate(d.mSampleRate), options.direct, &flac) !=
        kStatusOk) {
        pl_printLine(console, "Couldn't create sound file.");
        pf_soundReportFailure();
        return kStatusFailure;
    }
    ko_WriteResult done;
    if (int err = normaliseAndWrite(nullptr, channel1, channel2, numSamples, d, 0, frames, options,
                                    &done, console, &flac);
        err != kStatusOk) {
        return err;
    }
    if (ko_flacFinish(&flac) != kStatusOk) {
        pl_printLine(console, "Couldn't close sound file.");
        pf_soundReportFailure();
        return kStatusFailure;
    }
    if (result != nullptr)
        *result = done;
    return kStatusOk;
}

}  // namespace

int ko_wavreadOSX_Seek(const char* path, double** channel1, double** channel2, int* numSamples,
                       AudioStreamBasicDescription* description, float chunkSeconds, int reset) {
    if (reset == 1)
        readPosition = 0;
    const ReadWay way{.chunkSeconds = static_cast<double>(chunkSeconds),
                      .position = &readPosition,
                      .limitSeconds = kReadLimitSeconds,
                      .limitCode = kStatusTooLong,
                      .anyPcm = false,
                      .console = pl_standardConsole(),
                      .shortfall = &lastShortfall};
    return readSound(path, channel1, channel2, numSamples, description, way);
}

int ko_wavread(const char* path, double** channel1, double** channel2, int* numSamples,
               AudioStreamBasicDescription* description, const ko_ReadOptions& options) {
    const ReadWay way{.chunkSeconds = 0.0,
                      .position = &readPosition,
                      .limitSeconds = kReadLimitSeconds,
                      .limitCode = kStatusTooLong,
                      .anyPcm = options.anyPcm,
                      .console = pl_standardConsole(),
                      .shortfall = &lastShortfall,
                      .threads = options.threads};
    return readSound(path, channel1, channel2, numSamples, description, way);
}

int ko_wavreadOSX(const char* path, double** channel1, double** channel2, int* numSamples,
                  AudioStreamBasicDescription* description) {
    const ReadWay way{.chunkSeconds = 0.0,
                      .position = nullptr,
                      .limitSeconds = kExtendedReadLimitSeconds,
                      .limitCode = kStatusFailure,
                      .anyPcm = false,
                      .console = pl_standardConsole(),
                      .shortfall = &lastShortfall};
    return readSound(path, channel1, channel2, numSamples, description, way);
}

int ko_readSound(const char* path, const ko_ReadOptions& options, const pl_Console& console,
                 ko_Sound* sound) {
    *sound = ko_Sound{};
    const ReadWay way{.chunkSeconds = 0.0,
                      .position = nullptr,
                      .limitSeconds = kReadLimitSeconds,
                      .limitCode = kStatusTooLong,
                      .anyPcm = options.anyPcm,
                      .console = console,
                      .shortfall = &sound->shortfall,
                      .threads = options.threads};
    return readSound(path, &sound->channel1, &sound->channel2, &sound->numSamples,
                     &sound->description, way);
}

void ko_printShortfall(const ko_Shortfall& shortfall, const pl_Console& console) {
    if (shortfall.claimed == 0)
        return;
    pl_print(console, "Warning: the data chunk claims %llu samples but the file holds %llu.\n",
             static_cast<unsigned long long>(shortfall.claimed),
             static_cast<unsigned long long>(shortfall.held));
}

void ko_wavreadWarnings() {
    ko_printShortfall(lastShortfall, pl_standardConsole());
    lastShortfall = ko_Shortfall{};
}

int ko_wavwrite(const char* path, double* channel1, double* channel2, int numSamples,
                const AudioStreamBasicDescription& description, const ko_WriteOptions& options,
                ko_WriteResult* result, const pl_Console& console) {
    if (options.bits != 16 && options.bits != 24) {
        pl_printLine(console, "Couldn't create sound file.");
        return kStatusFailure;
    }
    AudioStreamBasicDescription d = description;
    const uint32_t bytes = static_cast<uint32_t>(options.bits / 8);
    d.mBitsPerChannel = static_cast<uint32_t>(options.bits);
    d.mBytesPerFrame = bytes * d.mChannelsPerFrame;
    d.mBytesPerPacket = d.mBytesPerFrame;
    const size_t frames = numSamples > 0 ? static_cast<size_t>(numSamples) : 0;
    if (ownFlac(options))
        return writeOwnFlac(path, channel1, channel2, numSamples, d, frames, options, result,
                            console);
    // The new file replaces the old one only after a complete write: a
    // failure leaves whatever was at path untouched.
    pf_SoundOutPtr file =
        pf_soundCreate(path, d, containerOf(options.format), {options.direct, options.compression});
    if (!file) {
        pl_printLine(console, "Couldn't create sound file.");
        pf_soundReportFailure();
        return kStatusFailure;
    }
    ko_WriteResult done;
    if (int err = normaliseAndWrite(file.get(), channel1, channel2, numSamples, d, 0, frames,
                                    options, &done, console);
        err != kStatusOk) {
        return err;
    }
    if (!pf_soundFinish(file)) {
        pl_printLine(console, "Couldn't close sound file.");
        pf_soundReportFailure();
        return kStatusFailure;
    }
    if (result != nullptr)
        *result = done;
    return kStatusOk;
}

int ko_openSoundStream(const char* path, const AudioStreamBasicDescription& description,
                       const ko_WriteOptions& options, const pl_Console& console,
                       ko_SoundStream* stream) {
    AudioStreamBasicDescription d = description;
    d.mBitsPerChannel = 16;
    d.mBytesPerFrame = 2 * d.mChannelsPerFrame;
    d.mBytesPerPacket = d.mBytesPerFrame;
    stream->ownFlac = ownFlac(options);
    if (options.bits == 16 && d.mChannelsPerFrame >= 1 && d.mChannelsPerFrame <= 2) {
        if (stream->ownFlac) {
            static_cast<void>(ko_flacOpen(path, d.mChannelsPerFrame, flacRate(d.mSampleRate),
                                          options.direct, &stream->flac));
        } else {
            stream->file = pf_soundCreate(path, d, containerOf(options.format),
                                          {options.direct, options.compression});
        }
    }
    if (!stream->file && !stream->flac.file) {
        pl_printLine(console, "Couldn't create sound file.");
        pf_soundReportFailure();
        return kStatusFailure;
    }
    stream->channels = static_cast<int>(d.mChannelsPerFrame);
    stream->frames = 0;
    return kStatusOk;
}

namespace {

// Quantiser's rule without dither, its tallies not kept (NaN stays NaN
// through the limits and is stored as 0): one value's sample, and whether
// a finite value reaches full scale (into *reaches).
inline int16_t streamSample(double x, int* reaches) {
    constexpr double kTop = 0x1p15 - 1.0;
    const double magnitude = std::fabs(x);
    *reaches |= static_cast<int>(magnitude >= 1.0) &
                static_cast<int>(magnitude <= std::numeric_limits<double>::max());
    const double scaled = x * 0x1p15;
    // As std::max then std::min: a NaN passes both.
    const double low = scaled < -kTop ? -kTop : scaled;
    const double y = kTop < low ? kTop : low;
    return static_cast<int16_t>(static_cast<int32_t>(y == y ? y : 0.0));
}

// n frames of one channel (b null) or two (interleaved into out); whether
// a finite value reaches full scale.
bool streamFramesPlain(const double* a, const double* b, size_t n, int16_t* out) {
    int reaches = 0;
    if (b == nullptr) {
        for (size_t f = 0; f < n; ++f)
            out[f] = streamSample(a[f], &reaches);
    } else {
        for (size_t f = 0; f < n; ++f) {
            out[2 * f] = streamSample(a[f], &reaches);
            out[2 * f + 1] = streamSample(b[f], &reaches);
        }
    }
    return reaches != 0;
}

// NOLINTBEGIN(portability-simd-intrinsics): chosen at run time, beside
// the plain loop.
// The same in vector lanes: the limits as the same comparisons (false
// for a NaN, which passes both and is then cleared to 0). Conversion truncates toward zero; the
// values are within +-top, so packing to 16 bits never saturates.
constexpr double kStreamTop = 0x1p15 - 1.0;

__attribute__((target("avx2"))) inline __m128i streamFourAvx2(const double* x, __m256d* reach) {
    const __m256d v = _mm256_loadu_pd(x);
    const __m256d magnitude = _mm256_andnot_pd(_mm256_set1_pd(-0.0), v);
    const __m256d finite =
        _mm256_cmp_pd(magnitude, _mm256_set1_pd(std::numeric_limits<double>::max()), _CMP_LE_OQ);
    *reach = _mm256_or_pd(
        *reach, _mm256_and_pd(_mm256_cmp_pd(magnitude, _mm256_set1_pd(1.0), _CMP_GE_OQ), finite));
    const __m256d scaled = v * _mm256_set1_pd(0x1p15);
    const __m256d bottom = _mm256_set1_pd(-kStreamTop);
    const __m256d top = _mm256_set1_pd(kStreamTop);
    const __m256d low = _mm256_blendv_pd(scaled, bottom, _mm256_cmp_pd(scaled, bottom, _CMP_LT_OQ));
    const __m256d y = _mm256_blendv_pd(low, top, _mm256_cmp_pd(top, low, _CMP_LT_OQ));
    return _mm256_cvttpd_epi32(_mm256_and_pd(y, _mm256_cmp_pd(y, y, _CMP_EQ_OQ)));
}

__attribute__((target("avx2"))) bool streamFramesAvx2(const double* a, const double* b, size_t n,
                                                      int16_t* out) {
    __m256d reach = _mm256_setzero_pd();
    size_t f = 0;
    for (; f + 8 <= n; f += 8) {
        const __m128i s =
            _mm_packs_epi32(streamFourAvx2(a + f, &reach), streamFourAvx2(a + f + 4, &reach));
        if (b == nullptr) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + f), s);
            continue;
        }
        const __m128i t =
            _mm_packs_epi32(streamFourAvx2(b + f, &reach), streamFourAvx2(b + f + 4, &reach));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * f), _mm_unpacklo_epi16(s, t));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * f + 8), _mm_unpackhi_epi16(s, t));
    }
    const bool rest = streamFramesPlain(a + f, b == nullptr ? nullptr : b + f, n - f,
                                        out + (b == nullptr ? f : 2 * f));
    return rest || _mm256_movemask_pd(reach) != 0;
}

// (GCC 12's own AVX-512 headers start some vectors undefined on purpose,
// which its uninitialised-use warning takes for a fault.)
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#define KO_STREAM_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq")))

KO_STREAM_AVX512 inline __m256i streamEightAvx512(const double* x, __mmask8* reach) {
    const __m512d v = _mm512_loadu_pd(x);
    const __m512d magnitude = _mm512_abs_pd(v);
    *reach |= static_cast<__mmask8>(
        _mm512_cmp_pd_mask(magnitude, _mm512_set1_pd(1.0), _CMP_GE_OQ) &
        _mm512_cmp_pd_mask(magnitude, _mm512_set1_pd(std::numeric_limits<double>::max()),
                           _CMP_LE_OQ));
    const __m512d scaled = v * _mm512_set1_pd(0x1p15);
    const __m512d bottom = _mm512_set1_pd(-kStreamTop);
    const __m512d top = _mm512_set1_pd(kStreamTop);
    const __m512d low =
        _mm512_mask_blend_pd(_mm512_cmp_pd_mask(scaled, bottom, _CMP_LT_OQ), scaled, bottom);
    const __m512d y = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(top, low, _CMP_LT_OQ), low, top);
    return _mm512_cvttpd_epi32(_mm512_maskz_mov_pd(_mm512_cmp_pd_mask(y, y, _CMP_EQ_OQ), y));
}

KO_STREAM_AVX512 inline __m256i streamSixteenAvx512(const double* x, __mmask8* reach) {
    const __m256i first = streamEightAvx512(x, reach);
    const __m256i second = streamEightAvx512(x + 8, reach);
    return _mm512_cvtsepi32_epi16(_mm512_inserti64x4(_mm512_castsi256_si512(first), second, 1));
}

KO_STREAM_AVX512 bool streamFramesAvx512(const double* a, const double* b, size_t n, int16_t* out) {
    __mmask8 reach = 0;
    size_t f = 0;
    for (; f + 16 <= n; f += 16) {
        const __m256i s = streamSixteenAvx512(a + f, &reach);
        if (b == nullptr) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + f), s);
            continue;
        }
        const __m256i t = streamSixteenAvx512(b + f, &reach);
        // The unpacks work within 128-bit halves: frames 0-3 and 8-11, then
        // 4-7 and 12-15.
        const __m256i low = _mm256_unpacklo_epi16(s, t);
        const __m256i high = _mm256_unpackhi_epi16(s, t);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * f),
                            _mm256_permute2x128_si256(low, high, 0x20));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * f + 16),
                            _mm256_permute2x128_si256(low, high, 0x31));
    }
    const bool rest = streamFramesPlain(a + f, b == nullptr ? nullptr : b + f, n - f,
                                        out + (b == nullptr ? f : 2 * f));
    return rest || reach != 0;
}

#undef KO_STREAM_AVX512
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
// NOLINTEND(portability-simd-intrinsics)

}  // namespace

bool ko_quantiseStreamFrames(int level, const double* channel1, const double* channel2, size_t n,
                             int16_t* out) {
    static const int widest = pf_cpuVectorLevel();
    const int use = level < 0 ? widest : std::min(level, widest);
    if (use >= 3)
        return streamFramesAvx512(channel1, channel2, n, out);
    if (use >= 2)
        return streamFramesAvx2(channel1, channel2, n, out);
    return streamFramesPlain(channel1, channel2, n, out);
}

int ko_appendSoundStream(ko_SoundStream* stream, const double* channel1, const double* channel2,
                         size_t n, const pl_Console& console, bool belowFullScale) {
    const size_t c = static_cast<size_t>(stream->channels);
    stream->buffer.resize(std::max<size_t>(c * n, 1));
    const bool reaches =
        ko_quantiseStreamFrames(-1, channel1, c > 1 ? channel2 : nullptr, n, stream->buffer.data());
    if (belowFullScale && reaches)
        return kStreamReachesFullScale;
    const bool written =
        stream->ownFlac
            ? ko_flacAppend(&stream->flac, stream->buffer.data(), n) == kStatusOk
            : pf_soundWriteFrames(stream->file.get(), stream->frames, stream->buffer.data(), n);
    if (!written) {
        pl_printLine(console, "Couldn't write to sound file.");
        pf_soundReportFailure();
        ko_dropSoundStream(stream);
        return kStatusFailure;
    }
    stream->frames += static_cast<int64_t>(n);
    return kStatusOk;
}

int ko_finishSoundStream(ko_SoundStream* stream, const pl_Console& console) {
    const bool finished = stream->ownFlac ? ko_flacFinish(&stream->flac) == kStatusOk
                                          : stream->file && pf_soundFinish(stream->file);
    if (!finished) {
        pl_printLine(console, "Couldn't close sound file.");
        pf_soundReportFailure();
        return kStatusFailure;
    }
    return kStatusOk;
}

void ko_dropSoundStream(ko_SoundStream* stream) {
    stream->file.reset();
    stream->flac.file.reset();
}

void ko_tallyWrite(ko_WriteTally* tally, const char* path, const ko_WriteResult& result) {
    if (result.level == ko_Level::none && result.clipped > 0) {
        tally->clipped += result.clipped;
        tally->clippedFiles += 1;
        tally->clippedPath = path;
    }
    if (result.heldBelowDb > 0.0) {
        tally->heldFiles += 1;
        tally->heldDb = std::max(tally->heldDb, result.heldBelowDb);
        tally->heldPath = path;
    }
}

void ko_wavwriteWarnings(const ko_WriteTally& tally, const pl_Console& console) {
    const char* count =
        tally.clipped == 1 ? "sample beyond full scale was" : "samples beyond full scale were";
    if (tally.clippedFiles == 1) {
        pl_print(console, "Warning: %llu %s clipped in %s.\n", tally.clipped, count,
                 tally.clippedPath);
    } else if (tally.clippedFiles > 1) {
        pl_print(console, "Warning: %llu %s clipped in %zu files.\n", tally.clipped, count,
                 tally.clippedFiles);
    }
    if (tally.heldFiles == 1) {
        pl_print(console,
                 "Warning: the peak rule kept %s %.2f dB below the source's level, at which it "
                 "would clip.\n",
                 tally.heldPath, tally.heldDb);
    } else if (tally.heldFiles > 1) {
        pl_print(console,
                 "Warning: the peak rule kept %zu files up to %.2f dB below the source's level, "
                 "at which they would clip.\n",
                 tally.heldFiles, tally.heldDb);
    }
}

double ko_rms(const double* channel1, const double* channel2, size_t n) {
    if (n == 0)
        return 0.0;
    double sum = finiteSumOfSquares(channel1, n);
    if (channel2 != nullptr)
        sum += finiteSumOfSquares(channel2, n);
    const double count = static_cast<double>(n) * (channel2 != nullptr ? 2.0 : 1.0);
    return std::sqrt(sum / count);
}

int ko_wavwriteOSX(const char* path, double* channel1, double* channel2, int numSamples,
                   AudioStreamBasicDescription description) {
    // The new file replaces the old one only after a complete write: a
    // failure leaves whatever was at path untouched.
    pf_SoundOutPtr file;
    if (description.mBitsPerChannel == 16)
        file = pf_soundCreate(path, description, pf_SoundContainer::wave);
    if (!file) {
        pl_printLine(pl_standardConsole(), "Couldn't create sound file.");
        pf_soundReportFailure();
        return kStatusFailure;
    }
    const size_t frames = numSamples > 0 ? static_cast<size_t>(numSamples) : 0;
    ko_WriteResult done;
    if (int err = normaliseAndWrite(file.get(), channel1, channel2, numSamples, description, 0,
                                    frames, kSpecWrite, &done, pl_standardConsole());
        err != kStatusOk) {
        return err;
    }
    if (!pf_soundFinish(file)) {
        pl_printLine(pl_standardConsole(), "Couldn't close sound file.");
        pf_soundReportFailure();
        return kStatusFailure;
    }
    return kStatusOk;
}

int ko_wavwriteOSX_Seek(const char* path, double* channel1, double* channel2, int numSamples,
                        AudioStreamBasicDescription description, float chunkSeconds, int newFile) {
    // Its own position, process-wide as the chunked reader's: the signature
    // has no room for it.
    static int64_t currFramePosition = 0;
    pf_SoundOutPtr file;
    if (newFile == 1) {
        currFramePosition = 0;
        if (description.mBitsPerChannel == 16)
            file = pf_soundCreate(path, description, pf_SoundContainer::wave);
        if (!file) {
            pl_printLine(pl_standardConsole(), "Couldn't create sound file.");
            pf_soundReportFailure();
            return kStatusFailure;
        }
    } else {
        file = pf_soundOpenReadWrite(path, description);
        if (!file) {
            pl_printLine(pl_standardConsole(), "Couldn't read sound file.");
            return kStatusFailure;
        }
    }

    size_t frames = numSamples > 0 ? static_cast<size_t>(numSamples) : 0;
    int64_t start = 0;
    if (chunkSeconds > 0.0f) {
        const int64_t chunk = framesIn(static_cast<double>(chunkSeconds), description.mSampleRate);
        if (static_cast<uint64_t>(chunk) < frames)
            frames = static_cast<size_t>(chunk);
        start = currFramePosition;
    }
    ko_WriteResult done;
    if (int err = normaliseAndWrite(file.get(), channel1, channel2, numSamples, description, start,
                                    frames, kSpecWrite, &done, pl_standardConsole());
        err != kStatusOk) {
        return err;
    }
    currFramePosition += static_cast<int64_t>(frames);
    if (!pf_soundFinish(file)) {
        pl_printLine(pl_standardConsole(), "Couldn't close sound file.");
        pf_soundReportFailure();
        return kStatusFailure;
    }
    return kStatusOk;
}
