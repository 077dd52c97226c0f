// The magnitude spectrogram of a signal, computed frame by frame on a team
// of threads without storing the complex transform.
#pragma once

#include <cstddef>

#include "pf_vdsp.h"

// Frames each task of the streamed transforms handles at once: 32, fewer for
// very long windows so a block stays small. It depends only on the bin
// count, so block boundaries (and every rounding) never depend on the
// number of threads.
size_t ko_frameBlock(size_t numBins);

// V (numBins x numFrames, numBins = N / 2 + 1) = magnitude of the DFT of each
// windowed frame t (samples t * hopSize .. t * hopSize + N - 1), the square
// root of re^2 + im^2. With frameBlock = 0, V is row-major (bin b, frame t
// at b * numFrames + t). With frameBlock > 0, V is in blocks of frameBlock
// frames: block f holds frames [f * frameBlock, ...) of every bin, bin after
// bin, so value (b, t) sits at f * frameBlock * numBins + b * width + t -
// f * frameBlock, width being the block's frame count (frameBlock, less for
// the last). Every value is written; the result does not depend on threads.
void ko_magnitudeSpectrogram(pf_FFTSetup setup, const double* signal, int N, int numFrames,
                             int hopSize, size_t frameBlock, int threads, double* V);

// The same magnitudes written into rows firstRow .. firstRow + numBins - 1
// of a V of `rows` rows (several signals' bins stacked), in the same
// layouts with `rows` in place of numBins; the other rows are not touched.
void ko_magnitudeSpectrogramRows(pf_FFTSetup setup, const double* signal, int N, int numFrames,
                                 int hopSize, size_t frameBlock, size_t rows, size_t firstRow,
                                 int threads, double* V);
