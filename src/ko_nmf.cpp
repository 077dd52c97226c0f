// Non-negative matrix factorisation with multiplicative updates, and the
// ordering of components by activation energy.
#include <cstddef>
#include <cstdlib>
#include <vector>

#include "ko_matrixOps.h"
#include "ko_nmf_internal.h"
#include "platform/vdsp.h"

namespace {

// Machine epsilon 2^-52: keeps the model and the denominators off zero.
constexpr double kEps = 2.220446049250313e-16;

// Widens each factor before multiplying, since a product such as 70000 x 70000 = 4,900,000,000
// would overflow int. A zero or negative dimension counts as no elements, so the buffers sized
// with it are merely empty.
size_t countOf(int a, int b) {
    if (a <= 0 || b <= 0)
        return 0;
    return static_cast<size_t>(a) * static_cast<size_t>(b);
}

// R = V / (W*H + eps), formed as a reciprocal times V, into model.
void ratioInPlace(const double* V, double* model, size_t n) {
    // The offset must come before the reciprocal: a model entry of 0 would give infinity, and
    // infinity times a V of 0 is NaN, which the next matrix product would spread.
    vDSP_vsaddD(model, 1, &kEps, model, 1, n);
    for (size_t i = 0; i < n; ++i)
        model[i] = 1.0 / model[i];
    vDSP_vmulD(model, 1, V, 1, model, 1, n);
}

// Orders the components of W and H in place.
void orderInPlace(int numBins, int numFrames, int k, double* W, double* H) {
    // The sort reads its inputs while it writes its outputs, so it needs separate buffers; sorting
    // in place would overwrite components not yet moved.
    std::vector<double> orderedW(countOf(numBins, k));
    std::vector<double> orderedH(countOf(k, numFrames));
    ko_sortByHRowEnergy(W, H, numBins, numFrames, k, orderedW.data(), orderedH.data());
    // vDSP_mmovD takes the column count before the row count, hence k before numBins for W.
    vDSP_mmovD(orderedW.data(), W, static_cast<vDSP_Length>(k), static_cast<vDSP_Length>(numBins),
               static_cast<vDSP_Length>(k), static_cast<vDSP_Length>(k));
    vDSP_mmovD(orderedH.data(), H, static_cast<vDSP_Length>(numFrames), static_cast<vDSP_Length>(k),
               static_cast<vDSP_Length>(numFrames), static_cast<vDSP_Length>(numFrames));
}

}  // namespace

void ko_initNMF(int numBins, int numFrames, int k, double* W, double* H) {
    const size_t nW = countOf(numBins, k);
    const size_t nH = countOf(k, numFrames);
    // W is drawn before H from the one rand() sequence, so swapping the loops changes the start
    // values, and with them the result, for a given seed.
    for (size_t i = 0; i < nW; ++i)
        W[i] = static_cast<double>(rand()) / 2147483647.0;
    for (size_t i = 0; i < nH; ++i)
        H[i] = static_cast<double>(rand()) / 2147483647.0;
}

// Each pass multiplies H by W^T * (V / WH) over the column sums of W, then W by the mirrored
// quotient. With 1 x 1 matrices V = 6, W = 2, H = 1: the ratio is 6 / 2 = 3, the H factor 2 * 3 /
// 2 = 3, so H becomes 3; the model is then 6 and W keeps its value, up to the epsilons.
void ko_klNMFUpdates_reference(const double* V, int numBins, int numFrames, int k, int iterations,
                               double* W, double* H) {
    if (numBins <= 0 || numFrames <= 0 || k <= 0 || iterations <= 0)
        return;
    const vDSP_Length B = static_cast<vDSP_Length>(numBins);
    const vDSP_Length T = static_cast<vDSP_Length>(numFrames);
    const vDSP_Length K = static_cast<vDSP_Length>(k);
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
        // Dimensions follow the operands: result rows K, result columns T, inner length B.
        vDSP_mmulD(Wt.data(), 1, ratio.data(), 1, numH.data(), 1, K, T, B);
        // W^T * J: every entry of row c is the sum of column c of W.
        for (size_t c = 0; c < K; ++c) {
            double s = 0.0;
            for (size_t b = 0; b < B; ++b)
                s += W[b * K + c];
            // A component whose W column is all zero has a numerator of 0 too; the epsilon makes
            // its factor 0 instead of NaN.
            s += kEps;
            for (size_t t = 0; t < T; ++t)
                denH[c * T + t] = s;
        }
        // vDSP_vdivD takes the divisor first: this is numH / denH, left in numH.
        vDSP_vdivD(denH.data(), 1, numH.data(), 1, numH.data(), 1, nH);
        vDSP_vmulD(H, 1, numH.data(), 1, H, 1, nH);

        // W update, with the model of the new H.
        vDSP_mmulD(W, 1, H, 1, ratio.data(), 1, B, T, K);
        // The ratio must be rebuilt because H has just changed; the buffer still held the one made
        // with the old H.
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

void ko_klNMF_reference(const double* V, int numBins, int numFrames, int k, int iterations,
                        double* W, double* H) {
    // Start values must exist before the updates, which only rescale what they find, and ordering
    // comes last because it ranks the final H. With iterations <= 0 the random start is still
    // ordered.
    ko_initNMF(numBins, numFrames, k, W, H);
    ko_klNMFUpdates_reference(V, numBins, numFrames, k, iterations, W, H);
    orderInPlace(numBins, numFrames, k, W, H);
}

void ko_klNMF(const double* V, int numBins, int numFrames, int k, int iterations, double* W,
              double* H) {
    ko_klNMF_reference(V, numBins, numFrames, k, iterations, W, H);
}

// H is scaled by W^T V / (W^T W H), then W by V H^T / (W H H^T). For 1 x 1 matrices V = 6, W = 2,
// H = 1, the H factor is 12 / 4 = 3; with H = 3 the W factor is 18 / 18 = 1.
void ko_euclNMF(const double* V, int numBins, int numFrames, int k, int iterations, double* W,
                double* H) {
    ko_initNMF(numBins, numFrames, k, W, H);
    if (numBins > 0 && numFrames > 0 && k > 0 && iterations > 0) {
        const vDSP_Length B = static_cast<vDSP_Length>(numBins);
        const vDSP_Length T = static_cast<vDSP_Length>(numFrames);
        const vDSP_Length K = static_cast<vDSP_Length>(k);
        const size_t nW = countOf(numBins, k);
        const size_t nH = countOf(k, numFrames);

        std::vector<double> Wt(nW);
        std::vector<double> Ht(nH);
        std::vector<double> gram(countOf(k, k));
        std::vector<double> numH(nH);
        std::vector<double> denH(nH);
        std::vector<double> numW(nW);
        std::vector<double> denW(nW);

        for (int it = 0; it < iterations; ++it) {
            vDSP_mtransD(W, 1, Wt.data(), 1, K, B);
            vDSP_mmulD(Wt.data(), 1, V, 1, numH.data(), 1, K, T, B);
            // Forming W^T * W first keeps the intermediate at k x k, so no numBins x numFrames
            // model is needed.
            vDSP_mmulD(Wt.data(), 1, W, 1, gram.data(), 1, K, K, B);
            vDSP_mmulD(gram.data(), 1, H, 1, denH.data(), 1, K, T, K);
            vDSP_vsaddD(denH.data(), 1, &kEps, denH.data(), 1, nH);
            vDSP_vdivD(denH.data(), 1, numH.data(), 1, numH.data(), 1, nH);
            vDSP_vmulD(H, 1, numH.data(), 1, H, 1, nH);

            vDSP_mtransD(H, 1, Ht.data(), 1, T, K);
            vDSP_mmulD(V, 1, Ht.data(), 1, numW.data(), 1, B, K, T);
            // gram is reused here for H * H^T, taken from the updated H.
            vDSP_mmulD(H, 1, Ht.data(), 1, gram.data(), 1, K, K, T);
            vDSP_mmulD(W, 1, gram.data(), 1, denW.data(), 1, B, K, K);
            vDSP_vsaddD(denW.data(), 1, &kEps, denW.data(), 1, nW);
            vDSP_vdivD(denW.data(), 1, numW.data(), 1, numW.data(), 1, nW);
            vDSP_vmulD(W, 1, numW.data(), 1, W, 1, nW);
        }
    }
    orderInPlace(numBins, numFrames, k, W, H);
}

void ko_sortByHRowEnergy(const double* W, const double* H, int numBins, int numFrames, int k,
                         double* orderedW, double* orderedH) {
    if (k <= 0)
        return;
    const size_t K = static_cast<size_t>(k);
    // A negative count becomes 0 rather than wrapping to a huge size_t.
    const size_t T = numFrames > 0 ? static_cast<size_t>(numFrames) : 0;
    const size_t B = numBins > 0 ? static_cast<size_t>(numBins) : 0;
    std::vector<double> energy(K);
    std::vector<vDSP_Length> order(K);
    for (size_t c = 0; c < K; ++c) {
        vDSP_svesqD(H + c * T, 1, &energy[c], T);
        // vDSP_vsortiD permutes the indices it is given, so they must start as 0 .. K-1.
        order[c] = c;
    }
    // -1 sorts descending. Only order is rearranged: energies 1, 9, 4 give order 1, 2, 0, so
    // component 0 of the output comes from component 1 of the input.
    vDSP_vsortiD(energy.data(), order.data(), nullptr, K, -1);
    for (size_t i = 0; i < K; ++i) {
        const size_t src = static_cast<size_t>(order[i]);
        for (size_t t = 0; t < T; ++t)
            orderedH[i * T + t] = H[src * T + t];
        // The W column moves with its H row; using the same src for both leaves the product W * H
        // unchanged apart from rounding.
        for (size_t b = 0; b < B; ++b)
            orderedW[b * K + i] = W[b * K + src];
    }
}
