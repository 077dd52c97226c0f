// What the stages hand each other: the factorisation of one channel (its
// spectral shapes W and envelopes H, their sizes and the geometry they were
// analysed with) and a recombination plan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct pl_Model {
    int numBins = 0;    // rows of W: FFTSize / 2 + 1
    int numFrames = 0;  // columns of H
    int k = 0;          // components
    int FFTSize = 0;
    int hopSize = 0;
    std::vector<double> W;  // numBins x k, row-major: one shape per column
    std::vector<double> H;  // k x numFrames, row-major: one envelope per row
};

// A model of the given shape with W and H sized (values 0).
inline pl_Model pl_makeModel(int numBins, int numFrames, int k, int FFTSize, int hopSize) {
    pl_Model m;
    m.numBins = numBins;
    m.numFrames = numFrames;
    m.k = k;
    m.FFTSize = FFTSize;
    m.hopSize = hopSize;
    m.W.resize(static_cast<size_t>(numBins) * static_cast<size_t>(k));
    m.H.resize(static_cast<size_t>(k) * static_cast<size_t>(numFrames));
    return m;
}

// Which spectral shape each envelope drives: output component i is column
// basisIndex[i] of the basis in use (the source's W, or the target's after
// cross-synthesis) times row activationIndex[i] of the source's H.
struct pl_Plan {
    std::vector<uint64_t> basisIndex;
    std::vector<uint64_t> activationIndex;
    bool targetBasis = false;  // basisIndex counts columns of the target's W
};
