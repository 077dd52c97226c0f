// Frame-streaming analysis and resynthesis used by the run driver.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/vdsp.h"

// V (numBins x numFrames) = magnitude of the STFT of signal, as ko_STFT
// followed by vDSP_vdistD would give it, without storing the complex STFT.
void pl_magnitudeSpectrogram(FFTSetupD setup, const double* signal, int N, int numFrames,
                             int hopSize, double* V);

// The same V in blocks of frameBlock frames: block f holds frames
// [f * frameBlock, ...) of every bin, bin after bin (the layout of
// ko_klNMFFrameBlocked).
void pl_magnitudeSpectrogramBlocked(FFTSetupD setup, const double* signal, int N, int numFrames,
                                    int hopSize, size_t frameBlock, double* V);

// Sets n values to 0 on every thread at once: a large fresh buffer costs
// more to clear (its pages are first touched here) than to fill.
void pl_clear(double* values, size_t n);

// Doubles of scratch the two routines below take for transforms of N points
// on the given number of threads.
uint64_t pl_renderScratch(int N, int threads);

// Adds into output the soft-mask resynthesis of a plan: the spectrogram
// sum over i < planSize of column basisIndex[i] of basis (numBins x
// basisColumns) times row activationIndex[i] of H (k x numFrames), masked by
// (model W * H + 0.1) and applied to the STFT of signal, recomputed frame by
// frame. Equals ko_wienerResynth of the same sum up to the summation order
// of the products. A plan of one entry renders one component.
void pl_renderPlan(FFTSetupD setup, const double* signal, int N, int numFrames, int hopSize,
                   const double* W, const double* H, int k, const double* basis, int basisColumns,
                   const uint64_t* basisIndex, const uint64_t* activationIndex, int planSize,
                   double* output);

// The factorisation of one channel without its complex STFT: V from the
// signal (which stays with the caller), then the ordered KL factorisation
// into W (numBins x k) and H (k x numFrames). Draws exactly what pl_analyze
// draws. Reads the FFTSize setting.
void pl_analyzeSignal(const double* signal, FFTSetupD setup, int numFrames, int hopSize, int k,
                      double* W, double* H);
