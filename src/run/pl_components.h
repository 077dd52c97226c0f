// Component export: every input component (one shape with its own envelope)
// and every output component (one entry of the plan) of a channel as a mono
// sound file of the run's container, named "comp<i>_chan<c>.wav" and
// "output_comp<i>_chan<c>.wav" (numbered from 1; the extension is the
// container's) in a folder made with mode 0700 when missing.
#pragma once

#include <string>

#include "ko_wavio.h"
#include "pf_audioTypes.h"
#include "pl_console.h"
#include "pl_plan.h"
#include "pl_progress.h"
#include "pl_render.h"
#include "pl_settings.h"
#include "pl_summary.h"

// The folder the component files go to, ending in '/': the one --components
// names, else ./component_out/.
std::string pl_componentFolder(const pl_Settings& settings);

// The description of a component file: the source's, with one channel.
AudioStreamBasicDescription pl_componentDescription(const AudioStreamBasicDescription& source);

// folder + the pattern's name for component `component` of channel `channel`.
std::string pl_componentFileName(const char* folder, const char* pattern, int component,
                                 int channel);

enum class pl_ComponentKind { input, output };
// The path of a component file (component and channel from 1): folder +
// "comp<i>_chan<c>.<ext>" for an input component, "output_comp<i>_chan<c>.<ext>"
// for an output component, or "output_comp<i>_chan<c>_<v>.<ext>" for one of
// variation v > 0 (a run of several variations); ext is the container's
// (pl_formatExtension). Every component file a run writes is named here.
std::string pl_componentPath(const char* folder, pl_ComponentKind kind, int component, int channel,
                             int variation, ko_FileFormat format);

// What the export of one channel needs; buffer holds numSamples values and
// is overwritten by each component in turn.
struct pl_ComponentTarget {
    const char* folder;
    AudioStreamBasicDescription description;
    int channel;  // counted from 1
    double* buffer;
    // Output components of variation v > 0 carry it in their names
    // (pl_componentPath).
    int variation = 0;
    ko_WriteOptions write{};   // the files' container, width, level and dither
    pl_RunLog* log = nullptr;  // each file written is logged here, when not null
    const pl_Console* console = &pl_standardConsole();  // the writer's messages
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
