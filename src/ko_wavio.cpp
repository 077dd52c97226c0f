// Sound file reading and writing: 16-bit linear PCM files to per-channel
// signals of doubles and back, over the audio-file service of
// platform/sound_file.h.

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "ko_wavio.h"
#include "platform/sound_file.h"
#include "platform/vdsp.h"
#include "status.h"

namespace {

using soundfile::FreeDeleter;
using Signal = std::unique_ptr<double[], FreeDeleter>;
using Samples = std::unique_ptr<int16_t[], FreeDeleter>;

constexpr double kReadLimitSeconds = 600.0;
constexpr double kExtendedReadLimitSeconds = 300.0;
// s / 32768, exact for every 16-bit s.
constexpr double kSampleToValue = 0x1p-15;
constexpr double kValueToSample = 32768.0;
constexpr double kHeadroom = 0.999;

void printOutOfMemory() {
    std::puts("Error: out of memory.");
}

// What the last read's file header claimed beyond what the file holds,
// for ko_wavreadWarnings; claimed is 0 when nothing is missing.
struct Shortfall {
    uint64_t claimed = 0;
    uint64_t held = 0;
};
Shortfall lastShortfall;

// seconds * rate truncated toward zero, clamped to [0, INT64_MAX]; NaN gives 0.
int64_t framesIn(double seconds, double rate) {
    double frames = seconds * rate;
    if (!(frames >= 0.0))
        return 0;
    if (frames >= 0x1p63)
        return INT64_MAX;
    return static_cast<int64_t>(frames);
}

// Shared body of both readers; position is null for the extended reader,
// which reads whole files only.
int readSound(const char* path, double** channel1, double** channel2, int* numSamples,
              AudioStreamBasicDescription* description, double chunkSeconds, int64_t* position,
              double limitSeconds, int limitCode) {
    // Nothing is handed over on failure: the caller never frees half a result.
    *channel1 = nullptr;
    *channel2 = nullptr;
    lastShortfall = Shortfall{};

    uint64_t total = 0;
    soundfile::InFilePtr file = soundfile::openRead(path, description, &total);
    if (!file) {
        std::puts("Couldn't open sound file.");
        return kStatusFailure;
    }
    if (const uint64_t claimed = soundfile::declaredPackets(file.get()); claimed > total)
        lastShortfall = Shortfall{claimed, total};
    if (description->mFormatID != kAudioFormatLinearPCM) {
        std::fputs("Error: invalid audio format. Only uncompressed PCM supported.", stdout);
        return kStatusFailure;
    }

    int64_t start = 0;
    uint64_t request = total;
    int result = kStatusOk;
    if (position != nullptr && chunkSeconds > 0.0) {
        // A chunk shorter than one frame would never advance.
        const uint64_t chunk = static_cast<uint64_t>(
            std::max<int64_t>(framesIn(chunkSeconds, description->mSampleRate), 1));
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

    if (static_cast<double>(total) / description->mSampleRate > limitSeconds) {
        std::printf("Error: maximum file length allowed is %u seconds.\n",
                    static_cast<unsigned>(limitSeconds));
        return limitCode;
    }
    if (request > static_cast<uint64_t>(INT_MAX)) {
        std::puts("Error: sound file has too many frames.");
        return kStatusFailure;
    }

    soundfile::SampleBuffer samples;
    size_t n = 0;
    // Channels 3 and up are never used: the service drops them as it reads.
    switch (
        soundfile::readPackets(file.get(), start, static_cast<size_t>(request), 2, &samples, &n)) {
        case soundfile::ReadResult::ok:
            break;
        case soundfile::ReadResult::failed:
            std::puts("Couldn't read from sound file.");
            return kStatusFailure;
        case soundfile::ReadResult::outOfMemory:
            printOutOfMemory();
            return kStatusFailure;
    }
    if (position != nullptr)
        *position += static_cast<int64_t>(n);

    const size_t c = description->mChannelsPerFrame;
    // At least one element, so an empty chunk still gets arrays to free.
    const size_t elements = n > 0 ? n : 1;
    Signal first(static_cast<double*>(std::malloc(elements * sizeof(double))));
    Signal second;
    if (c >= 2)
        second.reset(static_cast<double*>(std::malloc(elements * sizeof(double))));
    if (!first || (c >= 2 && !second)) {
        printOutOfMemory();
        return kStatusFailure;
    }

    if (description->mBitsPerChannel != 16) {
        std::puts("Unsupported bit number.");
        return kStatusFailure;
    }

    const int16_t* s = samples.get();
    const size_t stride = std::min<size_t>(c, 2);
    for (size_t j = 0; j < n; ++j)
        first[j] = static_cast<double>(s[j * stride]) * kSampleToValue;
    if (c >= 2) {
        for (size_t j = 0; j < n; ++j) {
            second[j] = static_cast<double>(s[j * stride + 1]) * kSampleToValue;
        }
    }

    if (!soundfile::closeRead(file)) {
        std::puts("Couldn't close sound file.");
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

// T(x): x * 32768 truncated toward zero. Finite values arrive inside (-1, 1)
// and need no clamp; NaN is written as silence and an infinity as full scale
// of its sign, so a bad value cannot wrap or make the file invalid.
int16_t toSample(double x) {
    if (std::isnan(x))
        return 0;
    double y = x * kValueToSample;
    if (y >= 32767.0)
        return 32767;
    if (y <= -32767.0)
        return -32767;
    return static_cast<int16_t>(static_cast<int32_t>(y));
}

// Steps shared by both writers: peak normalisation of the caller's arrays in
// place, conversion to interleaved 16-bit samples, and one write of frames
// frames at frame start. Channels past the second are written silent.
int normaliseAndWrite(soundfile::OutFile* file, double* channel1, double* channel2, int numSamples,
                      const AudioStreamBasicDescription& description, int64_t start,
                      size_t frames) {
    const size_t c = description.mChannelsPerFrame;
    const bool stereo = c >= 2;
    if (numSamples < 0 || (numSamples > 0 && (channel1 == nullptr || (stereo && !channel2)))) {
        std::puts("Couldn't write to sound file.");
        return kStatusFailure;
    }
    const size_t n = static_cast<size_t>(numSamples);

    const double peak1 = finitePeak(channel1, n);
    const double peak2 = stereo ? finitePeak(channel2, n) : 0.0;
    double peak = peak1 > peak2 ? peak1 : peak2;
    if (peak >= 1.0) {
        // A division pass, then the headroom: not one multiplication by
        // 0.999 / peak, which rounds differently.
        const double headroom = kHeadroom;
        vDSP_vsdivD(channel1, 1, &peak, channel1, 1, n);
        vDSP_vsmulD(channel1, 1, &headroom, channel1, 1, n);
        if (stereo) {
            vDSP_vsdivD(channel2, 1, &peak, channel2, 1, n);
            vDSP_vsmulD(channel2, 1, &headroom, channel2, 1, n);
        }
    }

    const size_t count = c * n;
    Samples buffer(static_cast<int16_t*>(std::calloc(count > 0 ? count : 1, sizeof(int16_t))));
    if (!buffer) {
        printOutOfMemory();
        return kStatusFailure;
    }
    for (size_t f = 0; f < n; ++f)
        buffer[f * c] = toSample(channel1[f]);
    if (stereo) {
        for (size_t f = 0; f < n; ++f)
            buffer[f * c + 1] = toSample(channel2[f]);
    }

    if (!soundfile::writeFrames(file, start, buffer.get(), frames)) {
        std::puts("Couldn't write to sound file.");
        return kStatusFailure;
    }
    return kStatusOk;
}

}  // namespace

int ko_wavreadOSX_Seek(const char* path, double** channel1, double** channel2, int* numSamples,
                       AudioStreamBasicDescription* description, float chunkSeconds, int reset) {
    static int64_t currFramePosition = 0;
    if (reset == 1)
        currFramePosition = 0;
    return readSound(path, channel1, channel2, numSamples, description,
                     static_cast<double>(chunkSeconds), &currFramePosition, kReadLimitSeconds,
                     kStatusTooLong);
}

int ko_wavreadOSX(const char* path, double** channel1, double** channel2, int* numSamples,
                  AudioStreamBasicDescription* description) {
    return readSound(path, channel1, channel2, numSamples, description, 0.0, nullptr,
                     kExtendedReadLimitSeconds, kStatusFailure);
}

void ko_wavreadWarnings() {
    if (lastShortfall.claimed != 0) {
        std::printf("Warning: the data chunk claims %llu samples but the file holds %llu.\n",
                    static_cast<unsigned long long>(lastShortfall.claimed),
                    static_cast<unsigned long long>(lastShortfall.held));
    }
    lastShortfall = Shortfall{};
}

int ko_wavwriteOSX(const char* path, double* channel1, double* channel2, int numSamples,
                   AudioStreamBasicDescription description) {
    // The new file replaces the old one only after a complete write: a
    // failure leaves whatever was at path untouched.
    soundfile::OutFilePtr file = soundfile::createWave(path, description);
    if (!file) {
        std::puts("Couldn't create sound file.");
        return kStatusFailure;
    }
    const size_t frames = numSamples > 0 ? static_cast<size_t>(numSamples) : 0;
    if (int err =
            normaliseAndWrite(file.get(), channel1, channel2, numSamples, description, 0, frames);
        err != kStatusOk) {
        return err;
    }
    if (!soundfile::finish(file)) {
        std::puts("Couldn't close sound file.");
        return kStatusFailure;
    }
    return kStatusOk;
}

int ko_wavwriteOSX_Seek(const char* path, double* channel1, double* channel2, int numSamples,
                        AudioStreamBasicDescription description, float chunkSeconds, int newFile) {
    static int64_t currFramePosition = 0;
    soundfile::OutFilePtr file;
    if (newFile == 1) {
        currFramePosition = 0;
        file = soundfile::createWave(path, description);
        if (!file) {
            std::puts("Couldn't create sound file.");
            return kStatusFailure;
        }
    } else {
        file = soundfile::openReadWrite(path, description);
        if (!file) {
            std::puts("Couldn't read sound file.");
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
    if (int err = normaliseAndWrite(file.get(), channel1, channel2, numSamples, description, start,
                                    frames);
        err != kStatusOk) {
        return err;
    }
    currFramePosition += static_cast<int64_t>(frames);
    if (!soundfile::finish(file)) {
        std::puts("Couldn't close sound file.");
        return kStatusFailure;
    }
    return kStatusOk;
}
