// Sound files, the short-time Fourier transform and its masked inverse, and
// the spectral descriptors.
#pragma once

#include <cstdint>

#include "platform/audio_types.h"
#include "platform/vdsp.h"

// ---- Sound files --------------------------------------------------------
// A 16-bit file sample s reads as s / 32768; the writer stores x as x * 32768
// truncated toward zero. All routines print their own message on failure.

// Reads channels 1 and 2 of a 16-bit linear PCM file into fresh malloc'd
// arrays (the caller frees them; *channel2 is null for a mono file).
// Chunk length <= 0 (or NaN) reads the whole file. Chunk length > 0 reads the
// next chunk from a process-wide position, which reset = 1 sets to 0.
// Returns 0, -1 on failure, -2 for a file over 600 s or the last chunk.
[[nodiscard]] int ko_wavreadOSX_Seek(const char* path, double** channel1, double** channel2,
                                     int* numSamples, AudioStreamBasicDescription* description,
                                     float chunkSeconds, int reset);
// Whole-file reader with a 300 s limit (reported with -1).
[[nodiscard]] int ko_wavreadOSX(const char* path, double** channel1, double** channel2,
                                int* numSamples, AudioStreamBasicDescription* description);
// After a successful read: prints a "Warning: ..." line when the file's data
// chunk claimed more samples than the file holds (the reader takes those it
// holds), else nothing. Separate from the read so that the caller's progress
// line can be finished first.
void ko_wavreadWarnings();
// Writes numSamples frames of one or two channels as a 16-bit WAVE file.
// When the common peak is 1.0 or more both channels are divided by it and
// multiplied by 0.999, in place. channel2 is read only for 2 channels.
[[nodiscard]] int ko_wavwriteOSX(const char* path, double* channel1, double* channel2,
                                 int numSamples, AudioStreamBasicDescription description);
// Chunked writer: newFile = 1 creates the file, otherwise the chunk is written
// at the writer's own position in the existing file.
[[nodiscard]] int ko_wavwriteOSX_Seek(const char* path, double* channel1, double* channel2,
                                      int numSamples, AudioStreamBasicDescription description,
                                      float chunkSeconds, int newFile);

// ---- STFT and masked resynthesis ----------------------------------------
// Spectrograms are numBins x numFrames, row-major (bin b, frame t at
// b * numFrames + t), numBins = N / 2 + 1. Frame t covers samples
// t * hopSize .. t * hopSize + N - 1; the window is the square root of the
// full Blackman window, applied at analysis and at synthesis.

// real/imag (out) = plain DFT of each windowed frame, unnormalised. The
// imaginary parts of bins 0 and N/2 are 0. Reads (numFrames-1)*hopSize + N
// samples.
void ko_STFT(FFTSetupD setup, const double* signal, int N, int numFrames, int hopSize,
             double* real, double* imag);
// Overlap-adds the windowed inverse DFT of every frame into output (which the
// caller zeroes). Not gain-corrected: with hopSize = N/4, STFT then ISTFT
// returns 1.68 x over the fully covered span.
void ko_ISTFT(FFTSetupD setup, const double* real, const double* imag, int N, int numFrames,
              int hopSize, double* output);
// Adds into output the inverse STFT of the source STFT masked by
// component / (model + 0.1).
void ko_wienerResynth(const double* component, const double* model, const double* real,
                      const double* imag, int numBins, int numFrames, FFTSetupD setup, int N,
                      int hopSize, double* output);

// ---- Descriptors and MFCC -----------------------------------------------

// Centroid of x in bins counted from 1 (a lone peak at index b gives b + 1).
double ko_spectralCentroid(const double* x, int count);
// Population kurtosis m4 / m2^2, no 3 subtracted.
double ko_kurtosis(const double* x, int count);
double ko_freq2mel(double frequency);
double ko_mel2freq(double mel);
// filterbank: numBands x numBins triangular mel bands from minFreq to
// min(maxFreq, sampleRate / 2); dctMatrix: numCoeffs x numBands.
void ko_initMFCC(int numCoeffs, int numBands, double sampleRate, int numBins, double minFreq,
                 double maxFreq, double* filterbank, double* dctMatrix);
// coefficients (numCoeffs x numCols) = dctMatrix * log(filterbank * spectra),
// spectra numBins x numCols. A zero band energy takes log(DBL_MIN).
void ko_MFCC(const double* spectra, const double* filterbank, const double* dctMatrix,
             int numBins, int numCols, int numCoeffs, int numBands, double* coefficients);
// values[i] = RMS of the frameLength samples starting at i * hop.
void ko_RMS(const double* signal, int frameLength, int frameCount, int hop, double* values);

// ---- Single frames (for callers that stream frames) ---------------------
// window (N) = square root of the full Blackman window.
void ko_sqrtBlackmanWindow(double* window, int N);
// real/imag (N/2 + 1 each) = DFT of window * x[0 .. N-1], as one column of
// ko_STFT. scratch holds 2N doubles.
void ko_frameSpectrum(FFTSetupD setup, const double* window, const double* x, int N,
                      double* scratch, double* real, double* imag);
// out (N, overwritten) = window * inverse DFT of one ko_STFT column, the term
// ko_ISTFT adds for that frame. scratch holds 2N doubles.
void ko_frameInverse(FFTSetupD setup, const double* window, const double* real,
                     const double* imag, int N, double* scratch, double* out);
