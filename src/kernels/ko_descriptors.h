// Spectral descriptors of spectral shapes and envelopes, and MFCC.
#pragma once

// Centroid of x (count values) in bins counted from 1: a lone peak at index
// b gives b + 1. NaN for an all-zero x or count <= 0.
double ko_spectralCentroid(const double* x, int count);
// Population kurtosis m4 / m2^2 (no 3 subtracted). NaN for count <= 0.
double ko_kurtosis(const double* x, int count);
// Hertz to mel and back on the natural-log scale: mel = 1127 ln(1 + f/700).
double ko_freq2mel(double frequency);
double ko_mel2freq(double mel);
// filterbank (numBands x numBins, overwritten): triangular bands evenly
// spaced in mel from minFreq to min(maxFreq, sampleRate / 2), bin j at
// j * sampleRate / (2 (numBins - 1)) Hz; a band between edges that do not
// rise stays 0. dctMatrix (numCoeffs x numBands): sqrt(2 / numBands)
// cos((j + 0.5) i pi / numBands).
void ko_initMFCC(int numCoeffs, int numBands, double sampleRate, int numBins, double minFreq,
                 double maxFreq, double* filterbank, double* dctMatrix);
// coefficients (numCoeffs x numCols) = dctMatrix * log(filterbank * spectra),
// spectra numBins x numCols. A zero band energy takes log(DBL_MIN).
void ko_MFCC(const double* spectra, const double* filterbank, const double* dctMatrix, int numBins,
             int numCols, int numCoeffs, int numBands, double* coefficients);

// ---- Not on the tool's path ----------------------------------------------
// A descriptor of the library that no stage of the tool calls.

// values[i] = RMS of the frameLength samples starting at i * hop, for
// i < frameCount (0 for an empty frame).
void ko_RMS(const double* signal, int frameLength, int frameCount, int hop, double* values);
