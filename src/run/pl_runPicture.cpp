/*
 * Gathers what a run's picture needs while the stages pass, and draws it at the end.
 * pl_startPicture sets the path, the title and two panels per channel; a null path makes the later
 * calls return early. The source panel is lent out for the caller to fill, the output panel is
 * pooled here from rendered samples, and pl_pictureKeep takes over the factors and the plan.
 * pl_writeRunPicture lends pointers into all of this to the drawing code, so it comes last.
 */
#include "pl_runPicture.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "ko_magnitudes.h"
#include "pf_pictureCanvas.h"
#include "status.h"

namespace {

// Frames of the output transformed and pooled at once: about 16 MB of
// spectrum at the default transform size.
constexpr size_t kOutputChunk = 1024;

// The result points into path and lives only as long as it; a path without a slash is returned
// whole.
const char* baseName(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// The operation's label, with the target and c, or f, where they count.
std::string operationText(const pl_Settings& s) {
    const pl_OperationRow* row = pl_operationRow(s.myOperation, s.injectiveXsynth);
    if (row == nullptr)
        return "";
    std::string text = row->pictureLabel;
    char detail[512];
    if (row->needsTarget) {
        // For a target /a/b.wav and kTarget 30 this adds " with b.wav, c=30"; snprintf cuts a
        // longer name to fit detail.
        std::snprintf(detail, sizeof detail, " with %s, c=%d",
                      s.targetFilePath != nullptr ? baseName(s.targetFilePath) : "?", s.kTarget);
        text += detail;
    }
    if (row->usesFactor) {
        std::snprintf(detail, sizeof detail, ", f=%g", s.constrainedScrambleFactor);
        text += detail;
    }
    return text;
}

}  // namespace

int pl_checkPictureLibrary(const pl_Settings& s, const pl_Console& console) {
    // The short circuit keeps a run without a picture from asking for the library at all.
    if (s.options.picture == nullptr || pf_canvasAvailable())
        return kStatusOk;
    pl_print(console, "Error: --picture needs the drawing library %s, which could not be loaded.\n",
             kCairoLibrary);
    return kStatusFailure;
}

std::string pl_pictureTitle(const pl_Settings& s) {
    char settings[256];
    std::snprintf(settings, sizeof settings, ", k=%d, window %g s, overlap %g", s.k,
                  static_cast<double>(s.windowLength), s.overlapFactor);
    std::string title = std::string(baseName(s.soundFilePath)) + ": " + operationText(s) + settings;
    if (s.options.seeded)
        title += ", seed " + std::to_string(s.options.seed);
    return title;
}

void pl_startPicture(const pl_Settings& s, double sampleRate, const pl_Geometry& g, int numChannels,
                     int threads, pl_RunPicture* picture) {
    // Stored before the test, so that a run without a picture leaves the null path the other
    // functions check.
    picture->path = s.options.picture;
    if (picture->path == nullptr)
        return;
    picture->title = pl_pictureTitle(s);
    picture->axes =
        pl_PictureAxes{sampleRate, static_cast<size_t>(g.FFTSize), static_cast<size_t>(g.hopSize),
                       static_cast<size_t>(g.numFrames), 1};
    // The count is kept at 1 or 2 because channels holds two entries and pl_writeRunPicture
    // indexes its labels with numChannels - 1.
    picture->numChannels = static_cast<size_t>(std::clamp(numChannels, 1, 2));
    for (size_t c = 0; c < picture->numChannels; ++c) {
        picture->channels[c].source = pl_picturePanel(picture->axes, threads);
        picture->channels[c].output = pl_picturePanel(picture->axes, threads);
    }
}

pl_PicturePanel* pl_pictureSourcePanel(pl_RunPicture* picture, int c) {
    if (picture == nullptr || picture->path == nullptr)
        return nullptr;
    // The pointer goes into picture itself, which must stay in place while the panel is in use; c
    // is not checked here.
    return &picture->channels[c].source;
}

void pl_pictureOutput(pl_RunPicture* picture, int c, const pl_Transform& transform,
                      const double* output, size_t numSamples) {
    if (picture == nullptr || picture->path == nullptr)
        return;
    pl_poolSignal(picture->channels[c].output, transform, output, numSamples);
}

// Works through the panel's frames in chunks, so that memory for the spectrogram is bounded by
// kOutputChunk frames however long the signal is. A chunk lying wholly within output is read in
// place; one touching the padding or the end is first copied with zeros around it.
void pl_poolSignal(pl_PicturePanel& panel, const pl_Transform& transform, const double* output,
                   size_t numSamples) {
    const size_t frames = panel.axes.numFrames;
    const size_t N = static_cast<size_t>(transform.FFTSize);
    const size_t numBins = N / 2 + 1;
    const size_t hop = static_cast<size_t>(transform.hopSize);
    const size_t padding = static_cast<size_t>(transform.padding);
    const size_t chunk = std::min(frames, kOutputChunk);
    const size_t frameBlock = ko_frameBlock(numBins);
    std::unique_ptr<double[]> block = std::make_unique_for_overwrite<double[]>(numBins * chunk);
    // A chunk's samples where its frames reach past the rendered signal:
    // zeros where the analysed signal had its padding.
    const size_t span = (chunk - 1) * hop + N;
    // Sized for a full chunk; a shorter last chunk uses only its first part.
    std::unique_ptr<double[]> samples = std::make_unique_for_overwrite<double[]>(span);
    for (size_t t0 = 0; t0 < frames; t0 += chunk) {
        const size_t n = std::min(chunk, frames - t0);
        const size_t start = t0 * hop;  // in the padded signal
        // Overlapping frames share samples: 3 frames with hop 256 and N 1024 need 2 * 256 + 1024 =
        // 1536.
        const size_t need = (n - 1) * hop + N;
        // The first test must stay first: these are unsigned, and start - padding would wrap below
        // the padding. With padding 512, the first chunk starts at 0 and so takes the copy.
        const bool inside = start >= padding && start - padding + need <= numSamples;
        const double* frameSamples = inside ? output + (start - padding) : samples.get();
        if (!inside) {
            for (size_t i = 0; i < need; ++i) {
                const size_t at = start + i;
                // With padding 512, position 511 gives 0 and position 512 gives output[0];
                // positions past the last sample give 0 again.
                samples[i] =
                    at >= padding && at - padding < numSamples ? output[at - padding] : 0.0;
            }
        }
        // In blocks of frames, which the threads write apart (row-major,
        // neighbouring frames share cache lines).
        ko_magnitudeSpectrogram(transform.setup.get(), frameSamples, transform.FFTSize,
                                static_cast<int>(n), transform.hopSize, frameBlock,
                                transform.threads, block.get());
        // The panel must be told the same frameBlock the spectrogram was written with, and t0
        // places the chunk among the panel's frames.
        pl_picturePanelAddBlocks(panel, block.get(), frameBlock, t0, n);
    }
}

void pl_pictureKeep(pl_RunPicture* picture, int c, pl_Model* model, const pl_Model* target,
                    const pl_Plan& plan) {
    if (picture == nullptr || picture->path == nullptr)
        return;
    pl_RunPictureChannel& channel = picture->channels[c];
    // Moves the factors out, so the caller must be done with model by now; with the picture off,
    // model is left untouched.
    channel.model = std::move(*model);
    if (plan.targetBasis && target != nullptr) {
        // Copied rather than moved, since target is const and stays usable by the caller.
        channel.targetW = target->W;
        channel.targetColumns = target->k;
    }
    channel.plan = plan;
}

int pl_writeRunPicture(const pl_RunPicture& picture, const pl_Console& console) {
    if (picture.path == nullptr)
        return kStatusOk;
    static const char* const kLabels[2][2] = {{"", ""}, {"channel 1", "channel 2"}};
    // The rows own nothing: they point into picture, which must stay unchanged until
    // pl_writePicture returns.
    pl_PictureRow rows[2];
    for (size_t c = 0; c < picture.numChannels; ++c) {
        const pl_RunPictureChannel& channel = picture.channels[c];
        pl_PictureRow& row = rows[c];
        row.label = kLabels[picture.numChannels - 1][c];
        row.source = &channel.source;
        row.output = &channel.output;
        row.W = channel.model.W.data();
        row.H = channel.model.H.data();
        row.k = static_cast<size_t>(channel.model.k);
        row.basisIndex = channel.plan.basisIndex.data();
        row.activationIndex = channel.plan.activationIndex.data();
        // One size serves both index arrays, so activationIndex must be as long as basisIndex.
        row.planSize = channel.plan.basisIndex.size();
        // Only a plan that counts the target's columns gets a basis of its own here, because its
        // basisIndex does not refer to W.
        if (channel.plan.targetBasis) {
            row.basis = channel.targetW.data();
            row.basisColumns = static_cast<size_t>(channel.targetColumns);
            row.basisIsTarget = true;
        }
    }
    pl_printLine(console, "---");
    pl_print(console, "Writing picture to: %s...", picture.path);
    const pl_PictureRun run{picture.title.c_str(), picture.axes, rows, picture.numChannels};
    if (int status = pl_writePicture(picture.path, run, console); status != 0)
        return status;
    pl_printLine(console, "done.");
    return kStatusOk;
}
