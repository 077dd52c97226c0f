// The analysis geometry of a run: window, transform size, hop, bins and
// frames, derived from the settings and the source, and its checks.
#pragma once

#include "pl_console.h"

struct pl_Geometry {
    int windowSamples;  // round(window length x rate)
    int FFTSize;        // the next power of two
    int hopSize;        // round((1 - overlap) x FFTSize)
    int numBins;        // FFTSize / 2 + 1
    int fftOrder;       // log2(FFTSize)
    int numFrames;      // frames of the source
};

// Geometry of a source of numSamples frames at sampleRate. windowSamples is 0
// for a window under 2 samples (or not a number) and -1 for one too long to
// transform; the other fields are then 0. numFrames may come out 0 or
// negative, and hopSize 0; pl_checkWindow and pl_checkFrames reject both.
pl_Geometry pl_computeGeometry(float windowLength, double overlapFactor, double sampleRate,
                               int numSamples);

// Frames of a signal of numSamples at the given hop and transform size
// (source or target): numSamples / hopSize (integer division) less
// round(1 / (1 - overlapFactor)), lowered where needed so that every frame
// lies inside the signal.
int pl_numFrames(int numSamples, int hopSize, double overlapFactor, int FFTSize);

// 0, or -1 with the message (on console) for a window too short or too
// long, or a hop that rounds to 0.
[[nodiscard]] int pl_checkWindow(const pl_Geometry& g,
                                 const pl_Console& console = pl_standardConsole());
// 0, or -1 with "Error: <what> too short ..." when numFrames < 1.
[[nodiscard]] int pl_checkFrames(int numFrames, const pl_Geometry& g, double overlapFactor,
                                 int numSamples, const char* what,
                                 const pl_Console& console = pl_standardConsole());

// The zeros --pad puts around a signal so that every sample lies where the
// frames' summed windows are at full weight: every frame that would cover it
// in an endless frame train is there.
struct pl_Padding {
    int front;      // FFTSize - hopSize
    int back;       // FFTSize - hopSize, and less than a hop more to end on a whole frame
    int numFrames;  // whole frames of the extended signal
};

// The padding of a signal of numSamples (at least one frame) in geometry g;
// -1 with "Error: ..." when the extended signal would be too long to count
// in an int.
[[nodiscard]] int pl_padding(int numSamples, const pl_Geometry& g, const char* what,
                             pl_Padding* padding, const pl_Console& console = pl_standardConsole());
