// Component export: every input component (one shape with its own envelope)
// and every output component (one entry of the plan) of a channel as a mono
// WAVE file, named "comp<i>_chan<c>.wav" and "output_comp<i>_chan<c>.wav"
// (numbered from 1) in a folder made with mode 0700 when missing.
#pragma once

#include <string>

#include "ko_wavio.h"
#include "platform/audio_types.h"
#include "pl_plan.h"
#include "pl_progress.h"
#include "pl_render.h"
#include "pl_settings.h"

// The folder the component files go to, ending in '/': the one --components
// names, else ./component_out/.
std::string pl_componentFolder(const pl_Settings& settings);

// The description of a component file: the source's, with one channel.
AudioStreamBasicDescription pl_componentDescription(const AudioStreamBasicDescription& source);

// The patterns of the component files' names: input components, and the
// output components of variation v ("_<v>" added), or of a run of one
// variation (v = 0).
inline constexpr const char kInputComponentPattern[] = "comp%u_chan%u.wav";
std::string pl_outputComponentPattern(int variation);

// folder + the pattern's name for component `component` of channel `channel`.
std::string pl_componentFileName(const char* folder, const char* pattern, int component,
                                 int channel);

// What the export of one channel needs; buffer holds numSamples values and
// is overwritten by each component in turn.
struct pl_ComponentTarget {
    const char* folder;
    AudioStreamBasicDescription description;
    int channel;  // counted from 1
    double* buffer;
    // Output components of variation v > 0 are named
    // "output_comp<i>_chan<c>_<v>.wav".
    int variation = 0;
    ko_WriteOptions write{};  // the files' width, level and dither
};

// Writes the model's k input components, each render one part of the
// progress stage (progress may be null). Returns the writer's status.
[[nodiscard]] int pl_exportInputComponents(const pl_Transform& transform, const double* signal,
                                           size_t numSamples, const pl_Model& model,
                                           const pl_ComponentTarget& target,
                                           pl_ProgressMeter* progress = nullptr);
// Writes one file per plan entry, each render one part of the progress
// stage (progress may be null). Returns the writer's status.
[[nodiscard]] int pl_exportOutputComponents(const pl_Transform& transform, const double* signal,
                                            size_t numSamples, const pl_Model& model,
                                            const pl_Basis& basis, const pl_Plan& plan,
                                            const pl_ComponentTarget& target,
                                            pl_ProgressMeter* progress = nullptr);
