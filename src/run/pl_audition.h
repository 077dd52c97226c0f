// The audition page of a run (--audition DIR): DIR/index.html, to listen to
// the run and choose a plan, with the run's sounds in DIR/sounds/, as
// docs/audition.md specifies them. The stage gathers what the page needs
// as the run passes: at its start the source's (and target's) sound and
// spectrograms; after each unit's analysis its components' facts and
// thumbnails and each component rendered alone; each output's spectrogram
// before the writer's level step and its sound after it; at the end the
// page, from the templates built into the executable. The folder is built
// under a temporary name beside DIR and takes DIR's place whole at the end
// (pf_temporaryFolder.h): a failed or interrupted run leaves DIR as it was.
// With no page asked for, every call does nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ko_wavio.h"
#include "pf_temporaryFolder.h"
#include "pl_analysis.h"
#include "pl_analysisfile.h"
#include "pl_console.h"
#include "pl_inputs.h"
#include "pl_picture.h"
#include "pl_planfile.h"
#include "pl_settings.h"
#include "pl_summary.h"

struct pl_UnitRun;
struct pl_Unit;

inline constexpr int kAuditionFormat = 1;
inline constexpr size_t kShapePoints = 64;
inline constexpr size_t kEnvelopePoints = 128;
// Spectrogram columns (fewer for a source of fewer frames).
inline constexpr size_t kAuditionColumns = 640;
// Variations whose outputs have spectrograms on the page.
inline constexpr size_t kAuditionSpectrogramVariations = 16;
inline constexpr double kAuditionSpectrogramRangeDb = 80.0;
inline constexpr double kThumbnailRangeDb = 60.0;
// The sounds are 16-bit WAVE while they take at most this many bytes as
// WAVE, FLAC beyond.
inline constexpr uint64_t kAuditionWaveBytes = uint64_t{32} << 20;
// The FLAC level the page's sounds are written at: the fastest, as the
// components of a noise-like source compress barely better at the default.
inline constexpr double kAuditionFlacCompression = 0.0;

// ---- The data's parts ------------------------------------------------------

// A magnitude m as a thumbnail or spectrogram value against a reference, on
// a scale of rangeDb: clamp(floor(256 (1 + L / rangeDb)), 0, 255) with L
// = 20 log10(m / reference) dB; 0 for m (or the reference) 0.
uint8_t pl_auditionLevel(double m, double reference, double rangeDb);

// The bins [first, end) whose bands (centre b rate / FFTSize, half a bin
// either side) overlap point j of `points` on the log-frequency axis from
// max(40, rate / FFTSize) (at most rate / 4) to rate / 2, point 0 the
// lowest: the picture's rows, bottom to top.
struct pl_BinSpan {
    uint32_t first, end;
};
std::vector<pl_BinSpan> pl_thumbnailBins(double sampleRate, size_t FFTSize, size_t points);

// The factors of a unit as the page shows them: halves W[h] (numBins x
// columns, row-major: one shape per column, h the channel of a linked
// unit) and, for the source's components, H (columns x numFrames).
struct pl_AuditionFactors {
    const double* W[2] = {nullptr, nullptr};
    size_t halves = 1;
    size_t numBins = 0;
    size_t columns = 0;
    const double* H = nullptr;  // null: shapes only (a target's)
    size_t numFrames = 0;
};

// One component (or target shape) as the page describes it.
struct pl_AuditionComponent {
    int number = 0;                           // from 1
    double centroidHz = 0.0;                  // NaN for an all-zero shape
    double energyShare = 0.0;                 // components only
    std::vector<std::vector<uint8_t>> shape;  // kShapePoints values per half
    std::vector<uint8_t> envelope;            // components: kEnvelopePoints values
};

// Every column of the factors described: the centroid of the halves added
// ((ko_spectralCentroid - 1) rate / FFTSize), the share of the model's
// energy (Σ_b W² Σ_t H² over the sum of them, 0 when that is 0), the shape
// thumbnail (each point the largest value of its bins, against the
// shape's own peak over its halves) and the envelope thumbnail (each point
// the largest value of its frames, the envelope scaled by its shape's
// peak, against the largest of them over the unit); on the thumbnails'
// range.
std::vector<pl_AuditionComponent> pl_describeComponents(const pl_AuditionFactors& factors,
                                                        double sampleRate, size_t FFTSize);

// The largest value of a spectrogram panel (one of stack 1).
double pl_panelPeak(const pl_PicturePanel& panel);
// A panel's pixels as the page's bytes (row 0 the highest band), on the
// spectrograms' range against reference; a panel of fewer frames than
// columns gives one column per frame. *columns: the columns given.
std::string pl_spectrogramBytes(const pl_PicturePanel& panel, double reference, size_t* columns);

// RFC 4648 base64, with padding.
std::string pl_base64(std::string_view bytes);

// The data's JSON text as it stands in the page: every '<', '>' and '&'
// written as \u003c, \u003e and \u0026 (they only occur inside strings).
std::string pl_escapeAuditionData(std::string_view json);
// The page: the template with its three markers replaced by the style, the
// data text and the script (the texts built into the executable).
std::string pl_assembleAuditionPage(std::string_view data);

// ---- The folder ------------------------------------------------------------

// A folder that holds more than an audition page's files.
inline constexpr int kNotAuditionFolder = -1000;

// Whether the page can take path's place: nothing there (and a folder to
// make it in that we may write), or a folder of an audition page (only
// index.html and sounds/ holding the page's sound files, or nothing at
// all) that we may replace. 0, an errno value, or kNotAuditionFolder with
// *entry the name found that a page does not hold.
[[nodiscard]] int pl_checkAuditionFolder(const char* path, std::string* entry);

// ---- The stage -------------------------------------------------------------

struct pl_AuditionSound {
    std::string file;  // relative to index.html
    size_t frames = 0;
    int rate = 0;
    int channels = 0;
};

struct pl_AuditionOutput {
    int variation = 0;  // the run's number
    std::string output;
    pl_AuditionSound audio;
    bool pooled = false;  // the spectrograms below are the output's
    pl_PicturePanel panels[2];
};

struct pl_AuditionUnit {
    std::vector<int> channels;  // from 1
    std::vector<pl_AuditionComponent> components;
    bool crossed = false;  // the plans use the target's shapes, below
    std::vector<pl_AuditionComponent> targetShapes;
};

struct pl_Audition {
    const char* path = nullptr;  // DIR as named; null: no page
    pf_NewFolder folder;
    ko_FileFormat format = ko_FileFormat::wav;  // of every sound
    double sampleRate = 0.0;
    pl_Geometry geometry{};
    int padding = 0;  // the zeros before the analysed signals
    int numChannels = 0;
    pl_PicturePanel sourcePanels[2];
    pl_AuditionSound source;
    bool hasTarget = false;
    pl_AuditionSound target;
    int targetChannels = 0;
    std::vector<pl_AuditionUnit> units;
    std::vector<pl_AuditionOutput> outputs;

    pl_Audition() = default;
    pl_Audition(const pl_Audition&) = delete;
    pl_Audition& operator=(const pl_Audition&) = delete;
    // An unpublished folder goes, with everything in it.
    ~pl_Audition();
};

// The page's start, once the inputs are read and padded and the transform
// set up: makes the folder's temporary, writes the source's sound (and the
// target's; or takes the file itself where a browser plays it as it
// stands) and makes the source's spectrogram panels, which the analysis
// pools (pl_auditionSourcePanel). `rendered`: the
// variations the run writes, for the sounds' container. Prints nothing
// but a failure's lines; its status. Nothing without --audition.
[[nodiscard]] int pl_startAudition(const pl_Settings& s, const pl_RunInputs& in,
                                   const pl_Transform& transform, int rendered, pl_RunLog* log,
                                   const pl_Console& console, pl_Audition* audition);

// The panel the analysis pools channel c's source spectrogram into, when
// the page is made and no picture's panel takes it (pl_auditionUnit then
// copies that one); null without a page.
pl_PicturePanel* pl_auditionSourcePanel(pl_Audition* audition, int c);

// After the unit's analysis (run.audition): its components' facts and the
// target's shapes its plans use, then every component rendered alone and
// written, in parallel on the run's threads (as many at once as memory
// allows), between "---", "Writing audition sounds (channel c)..." and
// "done.". Its status.
[[nodiscard]] int pl_auditionUnit(const pl_UnitRun& run, const pl_Unit& unit,
                                  const pl_RunModels& models);

// An output about to be written: its spectrograms pooled from output[c]
// (the first kAuditionSpectrogramVariations of them), before the level.
void pl_auditionOutputRendered(pl_Audition* audition, const pl_VariationRecord& record,
                               const pl_Transform& transform,
                               const std::unique_ptr<double[]> (&output)[2], size_t numSamples);
// The output written: the output file itself where a browser plays it as
// it stands (WAVE or FLAC), linked or copied; else its sound as the file
// holds it after the level step, written at 16 bits. Its status.
[[nodiscard]] int pl_auditionOutputWritten(pl_Audition* audition,
                                           const std::unique_ptr<double[]> (&output)[2],
                                           size_t numSamples, const pl_Console& console);

// What the page tells of the run besides what the stage gathered.
struct pl_AuditionFacts {
    const pl_Settings* settings;
    const pl_RunInputs* inputs;
    const pl_PlanFile* plans;  // the plan file of the run, as --plan-out writes it
    bool analysisLoaded = false;
};

// Prints "---" and "Writing audition page to: DIR...", writes index.html
// and puts the folder in DIR's place, then prints "done."; -1 after
// "Error: could not write the audition page DIR." (the reason on standard
// error). Nothing without --audition.
[[nodiscard]] int pl_writeAudition(pl_Audition* audition, const pl_AuditionFacts& facts,
                                   pl_RunLog* log, const pl_Console& console);
