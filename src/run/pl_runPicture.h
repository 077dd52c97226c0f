// The picture of a run (--picture): what the stages leave for it as they
// pass, and its drawing once the output is written. Each channel's source
// spectrogram is pooled right after its analysis (before its V is freed),
// the output's spectrogram from the rendered signal, and its W, H and plan
// are kept; the picture is drawn at the end. With no picture asked for,
// every call does nothing.
#pragma once

#include <string>
#include <vector>

#include "pl_analysis.h"
#include "pl_geometry.h"
#include "pl_model.h"
#include "pl_picture.h"
#include "pl_plan.h"
#include "pl_settings.h"

struct pl_RunPictureChannel {
    pl_PicturePanel source;
    pl_PicturePanel output;
    pl_Model model;               // W and H, moved in once rendered
    std::vector<double> targetW;  // the basis in use after cross-synthesis
    int targetColumns = 0;
    pl_Plan plan;
};

struct pl_RunPicture {
    const char* path = nullptr;  // null: no picture
    std::string title;
    pl_PictureAxes axes;
    pl_RunPictureChannel channels[2];
    size_t numChannels = 0;
};

// With --picture: 0 when the drawing library opens, else -1 with a message
// on console (before anything is read or written). 0 without --picture.
[[nodiscard]] int pl_checkPictureLibrary(const pl_Settings& s, const pl_Console& console);

// The run's picture for numChannels channels of the geometry g at
// sampleRate; off without --picture.
void pl_startPicture(const pl_Settings& s, double sampleRate, const pl_Geometry& g, int numChannels,
                     int threads, pl_RunPicture* picture);
// The panel channel c's source spectrogram is pooled into; null when off.
pl_PicturePanel* pl_pictureSourcePanel(pl_RunPicture* picture, int c);
// Pools channel c's output spectrogram from its rendered signal of
// numSamples samples, a few hundred frames at a time, over the analysis's
// frames (with a padded transform, the signal as if padded alike).
void pl_pictureOutput(pl_RunPicture* picture, int c, const pl_Transform& transform,
                      const double* output, size_t numSamples);
// Pools the magnitude spectrogram of a signal of numSamples samples into
// panel over the panel's frames, a few hundred at a time, with the
// transform's padding as zeros before it and zeros past its end: the
// spectrogram a run analysing (or rendering) that signal has.
void pl_poolSignal(pl_PicturePanel& panel, const pl_Transform& transform, const double* signal,
                   size_t numSamples);
// Keeps channel c's factors (moved out of model), the target's shapes when
// the plan counts them (target may be null otherwise) and the plan.
void pl_pictureKeep(pl_RunPicture* picture, int c, pl_Model* model, const pl_Model* target,
                    const pl_Plan& plan);
// Prints "---", "Writing picture to: <path>...", draws and writes the PNG
// and prints "done."; the drawing unit's status (its message printed). On
// console.
[[nodiscard]] int pl_writeRunPicture(const pl_RunPicture& picture, const pl_Console& console);

// The title line: the source's file name and the settings, e.g.
// "phrase.wav: scramble, k=30, window 0.08 s, overlap 0.75".
std::string pl_pictureTitle(const pl_Settings& s);
