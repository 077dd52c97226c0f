#include "pl_inputs.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "ko_wavio.h"
#include "status.h"

int pl_readSource(const char* path, const ko_ReadOptions& options, pl_Source* source) {
    printf("Reading source file: %s...", path);
    double* raw[2] = {nullptr, nullptr};
    if (int status =
            ko_wavread(path, &raw[0], &raw[1], &source->numSamples, &source->description, options);
        status != 0) {
        return status;
    }
    source->signal[0].reset(raw[0]);
    source->signal[1].reset(raw[1]);
    puts("done.");
    ko_wavreadWarnings();

    source->numChannels = static_cast<int>(source->description.mChannelsPerFrame);
    source->outputDescription = source->description;
    if (source->numChannels > 2) {
        printf("Warning: source has %d channels; only the first two are processed.\n",
               source->numChannels);
        source->numChannels = 2;
        const uint32_t bytesPerSample = source->description.mBitsPerChannel / 8;
        source->outputDescription.mChannelsPerFrame = 2;
        source->outputDescription.mBytesPerFrame = 2 * bytesPerSample;
        source->outputDescription.mBytesPerPacket = 2 * bytesPerSample;
    }
    return kStatusOk;
}

int pl_checkTargetChoice(const char* target, operation op) {
    const bool needed = pl_operationNeedsTarget(op);
    if (needed && target == nullptr) {
        puts("Error: cross-synthesis requires a target sound file (option -t).");
        return kStatusFailure;
    }
    if (!needed && target != nullptr)
        puts("Warning: target sound file will be ignored.");
    return kStatusOk;
}

int pl_readTarget(const char* path, const ko_ReadOptions& options, const pl_Source& source,
                  pl_Target* target) {
    printf("Reading target file: %s...", path);
    double* raw[2] = {nullptr, nullptr};
    AudioStreamBasicDescription description{};
    if (int status = ko_wavread(path, &raw[0], &raw[1], &target->numSamples, &description, options);
        status != 0) {
        return status;
    }
    target->signal[0].reset(raw[0]);
    target->signal[1].reset(raw[1]);
    target->numChannels = raw[1] != nullptr ? 2 : 1;
    puts("done.");
    ko_wavreadWarnings();
    if (!(description.mSampleRate == source.description.mSampleRate)) {
        printf("Error: sampling rate of source and target signal have to be the same.");
        return kStatusFailure;
    }
    if (source.numChannels == 2 && description.mChannelsPerFrame < 2) {
        puts("Warning: target is mono; its channel is used for both source channels.");
        const size_t bytes = sizeof(double) * static_cast<size_t>(target->numSamples);
        target->signal[1].reset(static_cast<double*>(std::malloc(bytes > 0 ? bytes : 1)));
        if (!target->signal[1]) {
            puts("Error: out of memory.");
            return kStatusFailure;
        }
        std::memcpy(target->signal[1].get(), target->signal[0].get(), bytes);
    }
    return kStatusOk;
}

namespace {

// signal (numSamples values) becomes padding.front zeros, the samples and
// padding.back zeros; realloc grows it in place where it can.
int padSignal(SignalBuffer& signal, int numSamples, const pl_Padding& padding) {
    if (!signal || (padding.front == 0 && padding.back == 0))
        return kStatusOk;
    const size_t front = static_cast<size_t>(padding.front);
    const size_t samples = static_cast<size_t>(numSamples);
    const size_t length = static_cast<size_t>(pl_paddedLength(numSamples, padding));
    double* grown = static_cast<double*>(std::realloc(signal.get(), sizeof(double) * length));
    if (grown == nullptr) {
        puts("Error: out of memory.");
        return kStatusFailure;
    }
    static_cast<void>(signal.release());  // realloc has taken it over
    signal.reset(grown);
    std::memmove(grown + front, grown, sizeof(double) * samples);
    std::fill_n(grown, front, 0.0);
    std::fill(grown + front + samples, grown + length, 0.0);
    return kStatusOk;
}

}  // namespace

int pl_planPadding(const pl_Geometry& g, pl_Source* source, pl_Target* target) {
    if (int status = pl_padding(source->numSamples, g, "source", &source->padding); status != 0)
        return status;
    if (target == nullptr)
        return kStatusOk;
    return pl_padding(target->numSamples, g, "target", &target->padding);
}

int pl_padInputs(pl_Source* source, pl_Target* target) {
    // Only the channels the run analyses.
    for (int c = 0; c < source->numChannels; ++c) {
        if (int status = padSignal(source->signal[c], source->numSamples, source->padding);
            status != 0) {
            return status;
        }
        if (target == nullptr)
            continue;
        if (int status = padSignal(target->signal[c], target->numSamples, target->padding);
            status != 0) {
            return status;
        }
    }
    return kStatusOk;
}
