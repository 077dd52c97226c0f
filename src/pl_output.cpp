/*
 * Translates the run's options into the read and write options of the sound file routines.
 * pl_prepareOutput starts the whole file and both components from the same settings, then adds
 * dither and source levels where asked. The dither pointers lead into the pl_Output itself, so it
 * must stay in place while they are used.
 */
#include "pl_output.h"

#include <cstddef>

namespace {

ko_Level levelOf(pl_Level level) {
    switch (level) {
        case pl_Level::source:
            return ko_Level::source;
        case pl_Level::none:
            return ko_Level::none;
        case pl_Level::peak:
            break;
    }
    // Stands after the switch so that a value outside the enumeration also ends up as peak.
    return ko_Level::peak;
}

}  // namespace

ko_ReadOptions pl_readOptions(const pl_Options& options) {
    ko_ReadOptions read;
    read.anyPcm = options.anyPcm;
    return read;
}

void pl_prepareOutput(const pl_Options& options, const pl_Source& source, pl_Output* output) {
    ko_WriteOptions write;
    write.bits = options.bits;
    write.level = levelOf(options.level);
    output->file = write;
    output->component[0] = write;
    output->component[1] = write;
    if (options.dither) {
        // Two generators with the same seed: the noise in the output file does not depend on how
        // much the components draw. The components share one, so their noise depends on the order
        // they are written in.
        pf_initPrivateRandom(output->fileDither, options.seed);
        pf_initPrivateRandom(output->componentDither, options.seed);
        output->file.dither = &output->fileDither;
        output->component[0].dither = &output->componentDither;
        output->component[1].dither = &output->componentDither;
    }
    if (write.level == ko_Level::source) {
        // The signals as read, before any processing.
        const size_t n = static_cast<size_t>(source.numSamples);
        const double* first = source.signal[0].get();
        const double* second = source.numChannels > 1 ? source.signal[1].get() : nullptr;
        output->file.sourceRms = ko_rms(first, second, n);
        output->component[0].sourceRms = ko_rms(first, nullptr, n);
        if (second != nullptr)
            output->component[1].sourceRms = ko_rms(second, nullptr, n);
    }
}
