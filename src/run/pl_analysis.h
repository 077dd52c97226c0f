// Analysing a channel into a model: its magnitude spectrogram, then the
// ordered KL factorisation.
#pragma once

#include <cstddef>
#include <memory>

#include "ko_progress.h"
#include "pf_random.h"
#include "pf_vdsp.h"
#include "pl_console.h"
#include "pl_geometry.h"
#include "pl_inputs.h"
#include "pl_model.h"
#include "pl_plan.h"
#include "pl_settings.h"

// Iterations of every factorisation of a run.
inline constexpr int kNmfIterations = 100;

struct FFTSetupDeleter {
    void operator()(OpaqueFFTSetupD* setup) const { vDSP_destroy_fftsetupD(setup); }
};
using FFTSetupOwner = std::unique_ptr<OpaqueFFTSetupD, FFTSetupDeleter>;

// What every transform of a run shares: one FFT setup of the run's size, the
// hop, the threads the run may use, and how its resyntheses overlap-add.
struct pl_Transform {
    FFTSetupOwner setup;
    int FFTSize = 0;
    int hopSize = 0;
    int threads = 1;
    int padding = 0;         // zeros before each analysed signal, left out of every rendering
    bool normalise = false;  // overlap-adds divided by their summed squared windows
};

// The transform of a geometry; -1 (message printed on console) when the FFT
// setup cannot be made.
[[nodiscard]] int pl_makeTransform(const pl_Geometry& g, int threads, pl_Transform* transform,
                                   const pl_Console& console = pl_standardConsole());

// The transform step of a run, once its inputs are read and padded: the
// transform of their geometry on `threads` threads, leaving out the
// source's padding and overlap-adding as --ola-normalise says, and for
// cross-synthesis the MFCC tables at the source's rate. -1 (message on
// console) when the FFT setup cannot be made.
[[nodiscard]] int pl_setUpTransform(const pl_Settings& s, const pl_RunInputs& in, int threads,
                                    const pl_Console& console, pl_Transform* transform,
                                    pl_MfccTables* mfcc);

// Starts planning, on a thread of its own, the transform of a window of
// windowLength seconds at 44.1 kHz (the same size at 48 kHz for the usual
// windows), for pl_makeTransform to take if the input has that size.
void pl_planTransformAhead(float windowLength);

struct pl_PicturePanel;

// What a caller may watch of an analysis; either may be null.
struct pl_AnalysisWatch {
    const ko_Progress* progress = nullptr;   // hears of the factorisation's iterations
    pl_PicturePanel* spectrogram = nullptr;  // the magnitude spectrogram is pooled into it
};

// The analysis in two steps, so that the draws of several channels can be
// taken in order before their factorisations run at once: the model with
// its start values drawn from rng (ko_initNMF's draws), then for `count`
// started models (signal i into models[i], watched by watches[i]) the
// spectrograms, updates and ordering of pl_analyzeChannel, the updates of
// all of them on the run's one team.
void pl_startChannel(const pl_Transform& transform, int numFrames, int k, pf_Random& rng,
                     pl_Model* model);
void pl_finishChannels(const pl_Transform& transform, const double* const* signals,
                       pl_Model* const* models, const pl_AnalysisWatch* watches, size_t count);

// model = the ordered KL factorisation (kNmfIterations) of the magnitude
// spectrogram of numFrames frames of signal into k components. Draws the
// start values from rng; the signal stays with the caller.
void pl_analyzeChannel(const pl_Transform& transform, const double* signal, int numFrames, int k,
                       pf_Random& rng, pl_Model* model, const pl_AnalysisWatch& watch = {});
