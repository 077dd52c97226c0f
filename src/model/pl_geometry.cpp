/*
 * Turns a window length, an overlap and a signal length into the sizes of an overlapping-frame
 * transform, and refuses settings it cannot analyse. The computing functions print nothing: a bad
 * value stays in pl_Geometry as 0 or a negative number, and the check functions turn it into a
 * message and a failure status. The window check has to pass before padding is worked out, because
 * padding divides by the hop.
 */
#include "pl_geometry.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "status.h"

namespace {

// Windows beyond this many samples cannot be analysed (the transform size
// must stay an int power of two).
constexpr double kMaxWindowSamples = 1073741824.0;  // 2^30

}  // namespace

// hopSize must not be 0, since it divides. With 44100 samples, hop 1024, overlap 0.75 and size
// 4096, 43 - 4 gives 39 frames, the last ending at sample 43008.
int pl_numFrames(int numSamples, int hopSize, double overlapFactor, int FFTSize) {
    double frames =
        static_cast<double>(numSamples / hopSize) - std::round(1.0 / (1.0 - overlapFactor));
    int numFrames = static_cast<int>(frames);
    // Keep every frame inside the signal, whatever the rounding of tiny hops.
    if (numFrames >= 1 && static_cast<long long>(numFrames - 1) * hopSize + FFTSize > numSamples) {
        // With 20 samples, hop 1, overlapFactor 0.815 and size 8 the formula gives 15 frames, the
        // last ending at 22; this lowers them to 13, ending at 20.
        numFrames = numSamples >= FFTSize ? (numSamples - FFTSize) / hopSize + 1 : 0;
    }
    return numFrames;
}

pl_Geometry pl_computeGeometry(float windowLength, double overlapFactor, double sampleRate,
                               int numSamples) {
    pl_Geometry g{};
    double windowSamples = std::round(static_cast<double>(windowLength) * sampleRate);
    // The negated test also catches NaN, for which >= is false.
    if (!(windowSamples >= 2.0) || windowSamples > kMaxWindowSamples) {
        g.windowSamples = std::isnan(windowSamples) || windowSamples < 2.0 ? 0 : -1;
        return g;
    }
    g.windowSamples = static_cast<int>(windowSamples);
    // A window of 3528 samples gives 4096; one that is already a power of two keeps its size.
    g.FFTSize =
        static_cast<int>(std::exp2(std::ceil(std::log2(static_cast<double>(g.windowSamples)))));
    g.hopSize = static_cast<int>(std::round((1.0 - overlapFactor) * g.FFTSize));
    g.numBins = g.FFTSize / 2 + 1;
    g.fftOrder = static_cast<int>(std::log2(static_cast<double>(g.FFTSize)));
    // A hop of 0 would divide by zero, so numFrames then stays 0.
    if (g.hopSize >= 1)
        g.numFrames = pl_numFrames(numSamples, g.hopSize, overlapFactor, g.FFTSize);
    return g;
}

int pl_checkWindow(const pl_Geometry& g, const pl_Console& console) {
    // Tested before the hop, which is also 0 for a rejected window and would give the wrong
    // message.
    if (g.windowSamples == 0) {
        pl_printLine(console,
                     "Error: analysis window too short (option -w must give at least 2 samples).");
        return kStatusFailure;
    }
    if (g.windowSamples < 0) {
        pl_printLine(console, "Error: analysis window too long (option -w).");
        return kStatusFailure;
    }
    // A 2-sample window at overlap 0.8 gets here: 0.2 x 2 = 0.4 rounds to 0.
    if (g.hopSize < 1) {
        pl_printLine(
            console,
            "Error: hop size rounds to 0; use a longer window (-w) or a smaller overlap (-v).");
        return kStatusFailure;
    }
    return kStatusOk;
}

int pl_checkFrames(int numFrames, const pl_Geometry& g, double overlapFactor, int numSamples,
                   const char* what, const pl_Console& console) {
    if (numFrames >= 1)
        return kStatusOk;
    // One transform length may not be enough: at size 4096, hop 1024 and overlap 0.75, 5000
    // samples give 4 - 4 = 0 frames, and 1024 x 5 = 5120 are needed.
    const long long needed = std::max<long long>(
        static_cast<long long>(g.FFTSize),
        static_cast<long long>(g.hopSize) *
            (static_cast<long long>(std::round(1.0 / (1.0 - overlapFactor))) + 1));
    pl_print(console,
             "Error: %s too short for the analysis window (%d samples, at least %lld needed).\n",
             what, numSamples, needed);
    return kStatusFailure;
}

int pl_padding(int numSamples, const pl_Geometry& g, const char* what, pl_Padding* padding,
               const pl_Console& console) {
    // Frame t starts at t * hop - front: the first frame then ends one hop
    // into the signal and the last starts within its last hop.
    const long long length = g.FFTSize, hop = g.hopSize;
    const long long front = length - hop;
    const long long rest = (length + numSamples) % hop;
    // Rounds the extended length up to a whole frame: 44100 samples at size 4096 and hop 1024
    // leave rest 68, so back is 3072 + 956 = 4028 and 51200 samples hold exactly 47 frames.
    const long long back = front + (rest == 0 ? 0 : hop - rest);
    const long long extended = front + numSamples + back;
    // Tested in 64 bits before the casts to int; on failure *padding is left unwritten.
    if (extended > INT_MAX) {
        pl_print(console,
                 "Error: %s too long to pad (option --pad; %lld samples padded, at most %d).\n",
                 what, extended, INT_MAX);
        return kStatusFailure;
    }
    padding->front = static_cast<int>(front);
    padding->back = static_cast<int>(back);
    padding->numFrames = static_cast<int>((extended - length) / hop + 1);
    return kStatusOk;
}
