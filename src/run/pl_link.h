// Linked stereo: the two channels of a stereo sound factorised together,
// their magnitude spectrograms stacked bin-wise (channel 1's bins first)
// into one V of 2 numBins rows, so one W of 2 numBins x k holds both
// channels' halves of every shape and one H the envelopes they share. Each
// channel then renders with its own half and the shared H through its own
// soft mask; one plan serves both.
#pragma once

#include "ko_progress.h"
#include "pf_random.h"
#include "pl_analysis.h"
#include "pl_model.h"

// models[c] = channel c's half of the ordered joint factorisation
// (kNmfIterations) of numFrames frames of signals[0] and signals[1] into k
// components, with the shared H. Draws the start values of a 2 numBins x k
// W and a k x numFrames H from rng; the signals stay with the caller.
// progress (may be null) hears of the factorisation; each channel's
// magnitude spectrogram is pooled into panels[c] where it is not null.
void pl_analyzeLinked(const pl_Transform& transform, const double* const signals[2], int numFrames,
                      int k, pf_Random& rng, pl_Model models[2],
                      const ko_Progress* progress = nullptr,
                      pl_PicturePanel* const* panels = nullptr);

// The model a linked plan is made from: the channels' shapes summed (so a
// centroid or MFCC describes the shape as both channels hold it), the
// envelopes of the first. count models of one shape.
pl_Model pl_summedModel(const pl_Model* models, int count);
