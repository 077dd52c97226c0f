/*
 * Writes the parts of one channel as separate mono WAVE files by rendering one plan entry at a
 * time. The two export functions share a path: each entry goes through pl_renderPlan into the
 * caller's single buffer, which is written to disk before the next render overwrites it. The first
 * failed write ends the export, and files already written stay in the folder.
 */
#include "pl_components.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>

#include "ko_wavio.h"
#include "status.h"

namespace {

// Makes sure the folder exists; a folder that cannot be made shows up as a
// failing write.
void ensureFolder(const char* folder) {
    struct stat st;
    if (stat(folder, &st) != 0)
        mkdir(folder, 0700);
}

int writeComponent(const pl_ComponentTarget& target, size_t numSamples, const char* pattern,
                   int index) {
    ensureFolder(target.folder);
    const std::string path = pl_componentFileName(target.folder, pattern, index, target.channel);
    return ko_wavwrite(path.c_str(), target.buffer, nullptr, static_cast<int>(numSamples),
                       target.description, target.write);
}

}  // namespace

std::string pl_componentFolder(const pl_Settings& settings) {
    std::string folder = settings.options.components != nullptr ? settings.options.components
                                                                : settings.componentOutPath;
    // pl_componentFileName joins folder and name without a separator, so the slash has to be here;
    // the empty test comes first because back() on an empty string is undefined.
    if (!folder.empty() && folder.back() != '/')
        folder += '/';
    return folder;
}

AudioStreamBasicDescription pl_componentDescription(const AudioStreamBasicDescription& source) {
    AudioStreamBasicDescription d = source;
    // Frame and packet sizes must shrink along with the channel count: one channel of two bytes
    // per frame.
    d.mChannelsPerFrame = 1;
    d.mBytesPerFrame = 2;
    d.mBytesPerPacket = 2;
    return d;
}

std::string pl_componentFileName(const char* folder, const char* pattern, int component,
                                 int channel) {
    // The longest name from the patterns here takes 51 characters (21 fixed, three numbers of up
    // to 10 digits), so it fits with its terminator.
    char name[64];
    std::snprintf(name, sizeof name, pattern, static_cast<unsigned>(component),
                  static_cast<unsigned>(channel));
    return std::string(folder) + name;
}

std::string pl_outputComponentPattern(int variation) {
    // The %u fields stay unfilled until pl_componentFileName: variation 2, component 3, channel 1
    // gives output_comp3_chan1_2.wav.
    return variation > 0 ? "output_comp%u_chan%u_" + std::to_string(variation) + ".wav"
                         : std::string("output_comp%u_chan%u.wav");
}

int pl_exportInputComponents(const pl_Transform& transform, const double* signal, size_t numSamples,
                             const pl_Model& model, const pl_ComponentTarget& target,
                             pl_ProgressMeter* progress) {
    const pl_Basis own{model.W.data(), model.k};
    for (int i = 0; i < model.k; ++i) {
        // Serves as both indices of a one-entry plan, pairing shape i with its own envelope.
        const uint64_t index = static_cast<uint64_t>(i);
        pl_renderPlan(transform, signal, numSamples, model, own, &index, &index, 1, target.buffer,
                      pl_progressNextPart(progress));
        if (int status = writeComponent(target, numSamples, kInputComponentPattern, i + 1);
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
    const std::string pattern = pl_outputComponentPattern(target.variation);
    // Both index vectors of the plan must be equally long, as entry i reads one element of each.
    for (size_t i = 0; i < plan.basisIndex.size(); ++i) {
        pl_renderPlan(transform, signal, numSamples, model, basis, &plan.basisIndex[i],
                      &plan.activationIndex[i], 1, target.buffer, pl_progressNextPart(progress));
        if (int status =
                writeComponent(target, numSamples, pattern.c_str(), static_cast<int>(i) + 1);
            status != 0) {
            return status;
        }
    }
    return kStatusOk;
}
