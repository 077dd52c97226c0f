// Whole-matrix STFT, inverse and soft-mask resynthesis. Spectrograms are
// numBins x numFrames, row-major (bin b, frame t at b * numFrames + t),
// numBins = N / 2 + 1; frame t covers samples t * hopSize .. t * hopSize +
// N - 1.
#pragma once

#include "pf_vdsp.h"

// real/imag (out) = plain DFT of each windowed frame, unnormalised. Reads
// (numFrames - 1) * hopSize + N samples.
void ref_STFT(pf_FFTSetup setup, const double* signal, int N, int numFrames, int hopSize,
              double* real, double* imag);
// Overlap-adds the windowed inverse DFT of every frame into output (which the
// caller zeroes). Not gain-corrected: with hopSize = N/4, STFT then ISTFT
// returns 1.68 x over the fully covered span.
void ref_ISTFT(pf_FFTSetup setup, const double* real, const double* imag, int N, int numFrames,
               int hopSize, double* output);
// Adds into output the inverse STFT of the source STFT masked by
// component / (model + kMaskFloor).
void ref_wienerResynth(const double* component, const double* model, const double* real,
                       const double* imag, int numBins, int numFrames, pf_FFTSetup setup, int N,
                       int hopSize, double* output);
