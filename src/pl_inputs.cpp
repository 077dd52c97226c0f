/*
 * Loads the source and target sound files into one buffer of doubles per channel and settles how
 * many channels are worked on. The source has to be read first, because pl_readTarget compares the
 * target with the sampling rate and channel count that pl_readSource stored. A failing read passes
 * the reader's status on unchanged.
 */
#include "pl_inputs.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "ko_wavio.h"
#include "status.h"

int pl_readSource(const char* path, pl_Source* source) {
    printf("Reading source file: %s...", path);
    double* raw[2] = {nullptr, nullptr};
    if (int status = ko_wavreadOSX_Seek(path, &raw[0], &raw[1], &source->numSamples,
                                        &source->description, 0.0f, 0);
        status != 0) {
        return status;
    }
    source->signal[0].reset(raw[0]);
    source->signal[1].reset(raw[1]);
    puts("done.");

    source->numChannels = static_cast<int>(source->description.mChannelsPerFrame);
    source->outputDescription = source->description;
    if (source->numChannels > 2) {
        printf("Warning: source has %d channels; only the first two are processed.\n",
               source->numChannels);
        source->numChannels = 2;
        // description keeps the file's own layout, and only outputDescription is narrowed to two
        // interleaved channels. With six channels of 24 bits, a sample takes 24 / 8 = 3 bytes, so
        // frame and packet shrink to 2 * 3 = 6 bytes.
        const uint32_t bytesPerSample = source->description.mBitsPerChannel / 8;
        source->outputDescription.mChannelsPerFrame = 2;
        source->outputDescription.mBytesPerFrame = 2 * bytesPerSample;
        source->outputDescription.mBytesPerPacket = 2 * bytesPerSample;
    }
    return kStatusOk;
}

int pl_readTarget(const char* path, const pl_Source& source, pl_Target* target) {
    printf("Reading target file: %s...", path);
    double* raw[2] = {nullptr, nullptr};
    AudioStreamBasicDescription description{};
    if (int status =
            ko_wavreadOSX_Seek(path, &raw[0], &raw[1], &target->numSamples, &description, 0.0f, 0);
        status != 0) {
        return status;
    }
    target->signal[0].reset(raw[0]);
    target->signal[1].reset(raw[1]);
    target->numChannels = raw[1] != nullptr ? 2 : 1;
    puts("done.");
    // Written as a negated equality so that a NaN rate is rejected too.
    if (!(description.mSampleRate == source.description.mSampleRate)) {
        printf("Error: sampling rate of source and target signal have to be the same.");
        return kStatusFailure;
    }
    if (source.numChannels == 2 && description.mChannelsPerFrame < 2) {
        puts("Warning: target is mono; its channel is used for both source channels.");
        const size_t bytes = sizeof(double) * static_cast<size_t>(target->numSamples);
        // Each signal owns its buffer, so the channel is copied, not shared. At least one byte is
        // requested because malloc(0) may return null, which would look like a lack of memory.
        target->signal[1].reset(static_cast<double*>(std::malloc(bytes > 0 ? bytes : 1)));
        if (!target->signal[1]) {
            puts("Error: out of memory.");
            return kStatusFailure;
        }
        std::memcpy(target->signal[1].get(), target->signal[0].get(), bytes);
    }
    return kStatusOk;
}
