/*
 * Renders the components of one channel one at a time and writes each to its own mono file. Both
 * exports loop in the same way: a single index pair is rendered into the target's buffer, which is
 * then written and logged before the next render overwrites it. The first failed write ends the
 * export and leaves the earlier files in place. File names come from one function, so other code
 * can work out the same paths.
 */
#include "pl_components.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "ko_wavio.h"
#include "pl_output.h"
#include "status.h"

namespace {

// Makes sure the folder exists; a folder that cannot be made shows up as a
// failing write.
void ensureFolder(const char* folder) {
    struct stat st;
    // mkdir makes one level only, so the parent folder must exist already.
    if (stat(folder, &st) != 0)
        mkdir(folder, 0700);
}

int writeComponent(const pl_ComponentTarget& target, size_t numSamples, pl_ComponentKind kind,
                   int index) {
    const pl_StageScope stage(target.log, pl_Stage::writing);
    ensureFolder(target.folder);
    const int variation = kind == pl_ComponentKind::output ? target.variation : 0;
    pl_WrittenFile file;
    file.path = pl_componentPath(target.folder, kind, index, target.channel, variation,
                                 target.write.format);
    pl_prepareLog(target.log);
    if (int status =
            ko_wavwrite(file.path.c_str(), target.buffer, nullptr, static_cast<int>(numSamples),
                        target.description, target.write, &file.result, *target.console);
        status != 0) {
        // Returns before the file is logged, so the log lists only files whose write succeeded.
        return status;
    }
    file.kind = kind == pl_ComponentKind::input ? pl_FileKind::inputComponent
                                                : pl_FileKind::outputComponent;
    // An output component without a variation number in its name is logged as variation 1; input
    // components are logged as 0.
    file.variation = kind == pl_ComponentKind::output ? std::max(target.variation, 1) : 0;
    file.channel = target.channel;
    file.component = index;
    file.format = target.write.format;
    file.bits = target.write.bits;
    file.rate = target.description.mSampleRate;
    pl_logFile(target.log, std::move(file));
    return kStatusOk;
}

}  // namespace

std::string pl_componentFolder(const pl_Settings& settings) {
    std::string folder = settings.options.components != nullptr ? settings.options.components
                                                                : settings.componentOutPath;
    // An empty folder stays empty, which keeps the names relative to the current directory instead
    // of the root.
    if (!folder.empty() && folder.back() != '/')
        folder += '/';
    return folder;
}

AudioStreamBasicDescription pl_componentDescription(const AudioStreamBasicDescription& source) {
    AudioStreamBasicDescription d = source;
    d.mChannelsPerFrame = 1;
    // One channel of two-byte samples makes a two-byte frame, and a packet is given the same size.
    // Fields not set here, such as the sample rate, stay the source's.
    d.mBytesPerFrame = 2;
    d.mBytesPerPacket = 2;
    return d;
}

std::string pl_componentFileName(const char* folder, const char* pattern, int component,
                                 int channel) {
    char name[64];
    // The pattern must hold two unsigned conversions, component first and then channel. The folder
    // is joined as it stands, so it must already end in a slash.
    std::snprintf(name, sizeof name, pattern, static_cast<unsigned>(component),
                  static_cast<unsigned>(channel));
    return std::string(folder) + name;
}

std::string pl_componentPath(const char* folder, pl_ComponentKind kind, int component, int channel,
                             int variation, ko_FileFormat format) {
    const char* stem = kind == pl_ComponentKind::input ? "comp%u_chan%u" : "output_comp%u_chan%u";
    const char* extension = pl_formatExtension(format);
    char pattern[64];
    // Formats in two steps: the stem goes in as an argument, so its %u marks survive for the
    // second step. Component 3, channel 1, variation 2 with extension wav gives
    // output_comp%u_chan%u_2.wav, then output_comp3_chan1_2.wav.
    if (kind == pl_ComponentKind::output && variation > 0)
        std::snprintf(pattern, sizeof pattern, "%s_%d.%s", stem, variation, extension);
    else
        std::snprintf(pattern, sizeof pattern, "%s.%s", stem, extension);
    return pl_componentFileName(folder, pattern, component, channel);
}

int pl_exportInputComponents(const pl_Transform& transform, const double* signal, size_t numSamples,
                             const pl_Model& model, const pl_ComponentTarget& target,
                             pl_ProgressMeter* progress) {
    // The model's own shapes serve as the basis, so the same index picks a shape and its own
    // envelope.
    const pl_Basis own{model.W.data(), model.k};
    for (int i = 0; i < model.k; ++i) {
        const uint64_t index = static_cast<uint64_t>(i);
        pl_renderPlan(transform, signal, numSamples, model, own, &index, &index, 1, target.buffer,
                      pl_progressNextPart(progress));
        if (int status = writeComponent(target, numSamples, pl_ComponentKind::input, i + 1);
            status != 0) {
            return status;
        }
    }
    return kStatusOk;
}

int pl_exportOutputComponents(const pl_Transform& transform, const double* signal,
                              size_t numSamples, const pl_Model& model, const pl_Basis& basis,
                              const pl_Plan& plan, const pl_ComponentTarget& target,
                              pl_ProgressMeter* progress) {
    // Files are numbered by position in the plan, not by shape, so a shape that occurs twice gets
    // two files.
    for (size_t i = 0; i < plan.basisIndex.size(); ++i) {
        pl_renderPlan(transform, signal, numSamples, model, basis, &plan.basisIndex[i],
                      &plan.activationIndex[i], 1, target.buffer, pl_progressNextPart(progress));
        if (int status = writeComponent(target, numSamples, pl_ComponentKind::output,
                                        static_cast<int>(i) + 1);
            status != 0) {
            return status;
        }
    }
    return kStatusOk;
}
