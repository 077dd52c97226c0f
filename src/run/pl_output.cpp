/*
 * Turns the run's settings into the options the sound-file reader and writer take.
 * pl_prepareOutput fills one set of write options from the settings, copies it to the output file
 * and both channels' component files, and only then adds what differs between them: the dither
 * generator and the source level to match. The container comes from pl_fileFormat, so all these
 * files share it.
 */
#include "pl_output.h"

#include <strings.h>

#include <cstddef>
#include <cstring>

#include "pf_process.h"
#include "pf_threads.h"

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
    // Reached by peak, and by a value outside the enumeration.
    return ko_Level::peak;
}

// The extension of the last name in path, without its dot; empty for a
// name without one or whose only dot leads it (as variation names count).
const char* extensionOf(const char* path) {
    // Only the part after the last slash is searched, so a dot in a folder name does not count:
    // "a.b/take" has no extension, "a/take.1.FLAC" has "FLAC" and "a/.wav" has none.
    const char* slash = std::strrchr(path, '/');
    const char* name = slash != nullptr ? slash + 1 : path;
    const char* dot = std::strrchr(name, '.');
    return dot != nullptr && dot != name ? dot + 1 : "";
}

ko_FileFormat formatFromName(const char* path) {
    const char* extension = extensionOf(path);
    if (strcasecmp(extension, "flac") == 0)
        return ko_FileFormat::flac;
    if (strcasecmp(extension, "aif") == 0 || strcasecmp(extension, "aiff") == 0)
        return ko_FileFormat::aiff;
    if (strcasecmp(extension, "caf") == 0)
        return ko_FileFormat::caf;
    return ko_FileFormat::wav;
}

}  // namespace

ko_FileFormat pl_fileFormat(const pl_Settings& settings) {
    switch (settings.options.format) {
        case pl_Format::flac:
            return ko_FileFormat::flac;
        case pl_Format::aiff:
            return ko_FileFormat::aiff;
        case pl_Format::caf:
            return ko_FileFormat::caf;
        case pl_Format::automatic:
            // A missing output path is read as an empty name, which has no extension and so gives
            // WAVE.
            return formatFromName(settings.outFilePath != nullptr ? settings.outFilePath : "");
        case pl_Format::wav:
            break;
    }
    return ko_FileFormat::wav;
}

const char* pl_formatExtension(ko_FileFormat format) {
    switch (format) {
        case ko_FileFormat::flac:
            return "flac";
        case ko_FileFormat::aiff:
            return "aiff";
        case ko_FileFormat::caf:
            return "caf";
        case ko_FileFormat::wav:
            break;
    }
    return "wav";
}

ko_ReadOptions pl_readOptions(const pl_Options& options) {
    ko_ReadOptions read;
    read.anyPcm = options.anyPcm;
    // The run's threads, which start here; under an address-space limit
    // one, since each new thread takes its own (the budget that counts
    // them comes once the inputs are read).
    read.threads = pf_memoryLimits().addressSpaceLimited ? 1 : pf_runThreads(options.threads);
    return read;
}

void pl_prepareOutput(const pl_Settings& settings, const pl_Source& source, pl_Output* output) {
    const pl_Options& options = settings.options;
    ko_WriteOptions write;
    write.bits = options.bits;
    write.level = levelOf(options.level);
    write.format = pl_fileFormat(settings);
    output->file = write;
    output->component[0] = write;
    output->component[1] = write;
    // The options receive pointers into *output, so it must outlive every write that uses them.
    // The component files of both channels share one generator.
    if (options.dither) {
        pf_initPrivateRandom(output->fileDither, options.seed);
        pf_initPrivateRandom(output->componentDither, options.seed);
        output->file.dither = &output->fileDither;
        output->component[0].dither = &output->componentDither;
        output->component[1].dither = &output->componentDither;
    }
    // Measures the first numSamples values of each signal, so this has to run before pl_padInputs
    // puts zeros in front of them; otherwise the level would be taken from zeros and a cut-off
    // end.
    if (write.level == ko_Level::source) {
        // The signals as read, before any processing.
        const size_t n = static_cast<size_t>(source.numSamples);
        const double* first = source.signal[0].get();
        // Null for a mono source, which leaves the second component options without a source
        // level.
        const double* second = source.numChannels > 1 ? source.signal[1].get() : nullptr;
        output->file.sourceRms = ko_rms(first, second, n);
        output->component[0].sourceRms = ko_rms(first, nullptr, n);
        if (second != nullptr)
            output->component[1].sourceRms = ko_rms(second, nullptr, n);
    }
}
