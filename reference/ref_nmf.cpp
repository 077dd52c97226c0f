// The Kullback-Leibler factorisation as first written: whole-matrix model and
// ratio, one product after the other. The tool runs the fused, blocked
// version; tests hold it against this one.
#include "ref_nmf.h"

#include <cstddef>
#include <vector>

#include "ko_nmf.h"
#include "pf_vdsp.h"

namespace {

constexpr double kEps = kNMFEpsilon;

size_t countOf(int a, int b) {
    if (a <= 0 || b <= 0)
        return 0;
    return static_cast<size_t>(a) * static_cast<size_t>(b);
}

// R = V / (W*H + eps), formed as a reciprocal times V, into model.
void ratioInPlace(const double* V, double* model, size_t n) {
    vDSP_vsaddD(model, 1, &kEps, model, 1, n);
    for (size_t i = 0; i < n; ++i)
        model[i] = 1.0 / model[i];
    vDSP_vmulD(model, 1, V, 1, model, 1, n);
}

}  // namespace

void ref_klNMFUpdates(const double* V, int numBins, int numFrames, int k, int iterations, double* W,
                      double* H) {
    if (numBins <= 0 || numFrames <= 0 || k <= 0 || iterations <= 0)
        return;
    const pf_Length B = static_cast<pf_Length>(numBins);
    const pf_Length T = static_cast<pf_Length>(numFrames);
    const pf_Length K = static_cast<pf_Length>(k);
    const size_t nV = countOf(numBins, numFrames);
    const size_t nW = countOf(numBins, k);
    const size_t nH = countOf(k, numFrames);

    std::vector<double> ratio(nV);
    std::vector<double> Wt(nW);
    std::vector<double> Ht(nH);
    std::vector<double> numH(nH);
    std::vector<double> denH(nH);
    std::vector<double> numW(nW);
    std::vector<double> denW(nW);

    for (int it = 0; it < iterations; ++it) {
        // H update.
        vDSP_mmulD(W, 1, H, 1, ratio.data(), 1, B, T, K);
        ratioInPlace(V, ratio.data(), nV);
        vDSP_mtransD(W, 1, Wt.data(), 1, K, B);
        vDSP_mmulD(Wt.data(), 1, ratio.data(), 1, numH.data(), 1, K, T, B);
        // W^T * J: every entry of row c is the sum of column c of W.
        for (size_t c = 0; c < K; ++c) {
            double s = 0.0;
            for (size_t b = 0; b < B; ++b)
                s += W[b * K + c];
            s += kEps;
            for (size_t t = 0; t < T; ++t)
                denH[c * T + t] = s;
        }
        vDSP_vdivD(denH.data(), 1, numH.data(), 1, numH.data(), 1, nH);
        vDSP_vmulD(H, 1, numH.data(), 1, H, 1, nH);

        // W update, with the model of the new H.
        vDSP_mmulD(W, 1, H, 1, ratio.data(), 1, B, T, K);
        ratioInPlace(V, ratio.data(), nV);
        vDSP_mtransD(H, 1, Ht.data(), 1, T, K);
        vDSP_mmulD(ratio.data(), 1, Ht.data(), 1, numW.data(), 1, B, K, T);
        // J * H^T: every entry of column c is the sum of row c of H.
        for (size_t c = 0; c < K; ++c) {
            double s = 0.0;
            for (size_t t = 0; t < T; ++t)
                s += H[c * T + t];
            s += kEps;
            for (size_t b = 0; b < B; ++b)
                denW[b * K + c] = s;
        }
        vDSP_vdivD(denW.data(), 1, numW.data(), 1, numW.data(), 1, nW);
        vDSP_vmulD(W, 1, numW.data(), 1, W, 1, nW);
    }
}

void ref_klNMF(const double* V, int numBins, int numFrames, int k, int iterations, pf_Random& rng,
               double* W, double* H) {
    ko_initNMF(numBins, numFrames, k, W, H, rng);
    ref_klNMFUpdates(V, numBins, numFrames, k, iterations, W, H);
    ko_orderByHRowEnergy(numBins, numFrames, k, W, H);
}
