/*
 * Reads the source and, for operations that need one, the target, and fills the run's inputs: the
 * samples, their formats, the geometry and the frame counts. Zero padding takes two passes: one
 * settles the amounts while the inputs are read, and a separate call later grows the buffers and
 * moves the samples. Between the two, the frame counts already include the zeros while the buffers
 * do not. Each step returns a status, and the first that isn't zero ends the sequence.
 */
#include "pl_inputs.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "ko_wavio.h"
#include "pl_output.h"
#include "status.h"

int pl_readSource(const char* path, const ko_ReadOptions& options, const pl_Console& console,
                  pl_Source* source) {
    pl_print(console, "Reading source file: %s...", path);
    ko_Sound sound;
    const int status = ko_readSound(path, options, console, &sound);
    // The length, format and shortfall are handed over even when the read failed; the buffers are
    // taken, and source owns them, only after a successful one.
    source->numSamples = sound.numSamples;
    source->description = sound.description;
    source->shortfall = sound.shortfall;
    if (status != 0)
        return status;
    source->signal[0].reset(sound.channel1);
    source->signal[1].reset(sound.channel2);
    pl_printLine(console, "done.");
    ko_printShortfall(source->shortfall, console);

    source->numChannels = static_cast<int>(source->description.mChannelsPerFrame);
    // From here the two formats can differ: description keeps the file's own channel count,
    // outputDescription is what gets written.
    source->outputDescription = source->description;
    if (source->numChannels > 2) {
        pl_print(console, "Warning: source has %d channels; only the first two are processed.\n",
                 source->numChannels);
        source->numChannels = 2;
        // Frame and packet sizes must follow the reduced channel count. With 6 channels of 24
        // bits, a sample has 3 bytes, so a frame shrinks from 18 bytes to 6.
        const uint32_t bytesPerSample = source->description.mBitsPerChannel / 8;
        source->outputDescription.mChannelsPerFrame = 2;
        source->outputDescription.mBytesPerFrame = 2 * bytesPerSample;
        source->outputDescription.mBytesPerPacket = 2 * bytesPerSample;
    }
    return kStatusOk;
}

// A missing target is an error, a superfluous one only a warning: pl_readInputs decides by the
// operation, not by the path, so the extra file is never opened.
int pl_checkTargetChoice(const char* target, operation op, const pl_Console& console) {
    const bool needed = pl_operationNeedsTarget(op);
    if (needed && target == nullptr) {
        pl_printLine(console, "Error: cross-synthesis requires a target sound file (option -t).");
        return kStatusFailure;
    }
    if (!needed && target != nullptr)
        pl_printLine(console, "Warning: target sound file will be ignored.");
    return kStatusOk;
}

int pl_readTarget(const char* path, const ko_ReadOptions& options, const pl_Source& source,
                  const pl_Console& console, pl_Target* target) {
    pl_print(console, "Reading target file: %s...", path);
    ko_Sound sound;
    const int status = ko_readSound(path, options, console, &sound);
    target->numSamples = sound.numSamples;
    target->shortfall = sound.shortfall;
    if (status != 0)
        return status;
    const AudioStreamBasicDescription& description = sound.description;
    target->signal[0].reset(sound.channel1);
    target->signal[1].reset(sound.channel2);
    // Counts the channels as read, so it stays 1 when a mono target is duplicated below;
    // pl_describeAnalysis hashes and records that count.
    target->numChannels = sound.channel2 != nullptr ? 2 : 1;
    pl_printLine(console, "done.");
    ko_printShortfall(target->shortfall, console);
    // Written as a negated equality, so a rate that is not a number is refused too.
    if (!(description.mSampleRate == source.description.mSampleRate)) {
        pl_print(console, "%s",
                 "Error: sampling rate of source and target signal have to be the same.");
        return kStatusFailure;
    }
    if (source.numChannels == 2 && description.mChannelsPerFrame < 2) {
        pl_printLine(console,
                     "Warning: target is mono; its channel is used for both source channels.");
        const size_t bytes = sizeof(double) * static_cast<size_t>(target->numSamples);
        // Comes from malloc because padSignal may pass the buffer to realloc. An empty target asks
        // for 1 byte, so a null result can only mean that memory ran out.
        target->signal[1].reset(static_cast<double*>(std::malloc(bytes > 0 ? bytes : 1)));
        if (!target->signal[1]) {
            pl_printLine(console, "Error: out of memory.");
            return kStatusFailure;
        }
        std::memcpy(target->signal[1].get(), target->signal[0].get(), bytes);
    }
    return kStatusOk;
}

namespace {

// signal (numSamples values) becomes padding.front zeros, the samples and
// padding.back zeros; realloc grows it in place where it can.
int padSignal(SignalBuffer& signal, int numSamples, const pl_Padding& padding,
              const pl_Console& console) {
    // A channel that isn't there is no error, and past this test there is at least one zero to
    // add.
    if (!signal || (padding.front == 0 && padding.back == 0))
        return kStatusOk;
    const size_t front = static_cast<size_t>(padding.front);
    const size_t samples = static_cast<size_t>(numSamples);
    const size_t length = static_cast<size_t>(pl_paddedLength(numSamples, padding));
    double* grown = static_cast<double*>(std::realloc(signal.get(), sizeof(double) * length));
    // After a failed realloc the old block is still valid and signal still owns it.
    if (grown == nullptr) {
        pl_printLine(console, "Error: out of memory.");
        return kStatusFailure;
    }
    // Without the release, reset would free the old pointer a second time.
    static_cast<void>(signal.release());  // realloc has taken it over
    signal.reset(grown);
    // The samples move before the front is cleared, or the zeros would overwrite them; memmove
    // because the ranges can overlap. With 5 samples, front 2 and back 3, they go from 0-4 to 2-6,
    // then 0-1 and 7-9 become zero.
    std::memmove(grown + front, grown, sizeof(double) * samples);
    std::fill_n(grown, front, 0.0);
    std::fill(grown + front + samples, grown + length, 0.0);
    return kStatusOk;
}

}  // namespace

// Only settles the amounts, from the unpadded lengths; pl_padInputs applies them.
int pl_planPadding(const pl_Geometry& g, pl_Source* source, pl_Target* target,
                   const pl_Console& console) {
    if (int status = pl_padding(source->numSamples, g, "source", &source->padding, console);
        status != 0)
        return status;
    if (target == nullptr)
        return kStatusOk;
    return pl_padding(target->numSamples, g, "target", &target->padding, console);
}

// Call it once per run: numSamples and padding keep their values, so a second call would take the
// leading zeros for samples and shift everything again.
int pl_padInputs(pl_Source* source, pl_Target* target, const pl_Console& console) {
    // Only the channels the run analyses.
    for (int c = 0; c < source->numChannels; ++c) {
        // The target follows the source's channel count: with a mono source, the second channel of
        // a stereo target stays unpadded.
        if (int status = padSignal(source->signal[c], source->numSamples, source->padding, console);
            status != 0) {
            return status;
        }
        if (target == nullptr)
            continue;
        if (int status = padSignal(target->signal[c], target->numSamples, target->padding, console);
            status != 0) {
            return status;
        }
    }
    return kStatusOk;
}

int pl_readInputs(const pl_Settings& s, const pl_Console& console, pl_RunInputs* in) {
    pl_Source& source = in->source;
    const ko_ReadOptions read = pl_readOptions(s.options);
    if (int status = pl_readSource(s.soundFilePath, read, console, &source); status != 0)
        return status;
    // Tested after pl_readSource has cut the count to two, so a source with more channels can be
    // linked as well.
    in->linked = s.options.stereoLink && source.numChannels == 2;
    if (s.options.stereoLink && !in->linked)
        pl_printLine(console, "Warning: the source is mono; --stereo-link is ignored.");
    pl_Geometry& g = in->geometry;
    // The geometry needs the source's rate and length, so it follows the read; a refused window
    // ends the run before the target is opened.
    g = pl_computeGeometry(s.windowLength, s.overlapFactor, source.description.mSampleRate,
                           source.numSamples);
    if (int status = pl_checkWindow(g, console); status != 0)
        return status;

    in->xsynth = pl_operationNeedsTarget(s.myOperation);
    pl_Target& target = in->target;
    if (in->xsynth) {
        if (int status = pl_readTarget(s.targetFilePath, read, source, console, &target);
            status != 0) {
            return status;
        }
    }
    if (int status =
            pl_checkFrames(g.numFrames, g, s.overlapFactor, source.numSamples, "source", console);
        status != 0) {
        return status;
    }
    in->targetFrames =
        in->xsynth ? pl_numFrames(target.numSamples, g.hopSize, s.overlapFactor, g.FFTSize) : 0;
    if (in->xsynth) {
        if (int status = pl_checkFrames(in->targetFrames, g, s.overlapFactor, target.numSamples,
                                        "target", console);
            status != 0) {
            return status;
        }
    }

    // --pad: the checks above take the inputs as given; the analysis and the
    // resynthesis take them extended by zeros.
    if (s.options.pad) {
        if (int status = pl_planPadding(g, &source, in->xsynth ? &target : nullptr, console);
            status != 0)
            return status;
        // Replaces the counts checked above, so that later steps, the budget among them, reckon
        // with the padded frames. numSamples still gives the length without zeros.
        g.numFrames = source.padding.numFrames;
        in->targetFrames = target.padding.numFrames;
    }
    return kStatusOk;
}
