// Spectral descriptors (centroid, kurtosis, RMS) and MFCC of spectral shapes.

#include <cassert>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

#include "ko_descriptors.h"
#include "pf_vdsp.h"

// Reduces vectors to single numbers (centroid, kurtosis, RMS) and turns spectra into mel-scaled
// cepstral coefficients. For the coefficients, ko_initMFCC first fills two caller-owned matrices,
// stored row by row, and ko_MFCC then multiplies them with the spectra. Neither matrix carries its
// size, so both calls need the same numBins, numBands and numCoeffs. No state is kept between
// calls.
double ko_spectralCentroid(const double* x, int count) {
    if (count <= 0) {
        return std::nan("");
    }
    const size_t n = static_cast<size_t>(count);
    double sum = 0.0;
    for (size_t b = 0; b < n; ++b) {
        sum += x[b];
    }
    double weighted = 0.0;
    for (size_t b = 0; b < n; ++b) {
        // Weights count from 1: {0, 2, 2} gives (2*2 + 3*2) / 4 = 2.5.
        weighted += static_cast<double>(b + 1) * x[b];
    }
    // An all-zero vector gives 0/0 = NaN; the plan sorts place NaN keys last.
    return weighted / sum;
}

double ko_kurtosis(const double* x, int count) {
    if (count <= 0) {
        return std::nan("");
    }
    const size_t n = static_cast<size_t>(count);
    double mean = 0.0;
    vDSP_meanvD(x, 1, &mean, n);
    double sum4 = 0.0;
    for (size_t i = 0; i < n; ++i) {
        sum4 += std::pow(x[i] - mean, 4.0);
    }
    double sum2 = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double d = x[i] - mean;
        sum2 += d * d;
    }
    // For {0, 0, 0, 4} the mean is 1, so m4 = 84 / 4 = 21, m2 = 12 / 4 = 3 and the result is 21 /
    // 9 = 2.33. A single value has m2 = 0 and gives 0/0 = NaN.
    const double m4 = sum4 / static_cast<double>(n);
    const double m2 = sum2 / static_cast<double>(n);
    return m4 / (m2 * m2);
}

double ko_freq2mel(double frequency) {
    return std::log(frequency / 700.0 + 1.0) * 1127.0;
}

double ko_mel2freq(double mel) {
    return std::exp(mel / 1127.0) * 700.0 - 700.0;
}

void ko_initMFCC(int numCoeffs, int numBands, double sampleRate, int numBins, double minFreq,
                 double maxFreq, double* filterbank, double* dctMatrix) {
    if (numBands > 0 && numBins > 0) {
        const size_t bins = static_cast<size_t>(numBins);
        const size_t bands = static_cast<size_t>(numBands);

        // A single bin has no spacing; it sits at 0 Hz.
        const double start = 0.0;
        // Dividing by numBins - 1 puts the last bin exactly at half the sample rate: 5 bins at
        // 8000 Hz lie 1000 Hz apart, from 0 to 4000.
        const double step = numBins > 1 ? (sampleRate * 0.5) / (numBins - 1) : 0.0;
        std::vector<double> binFreq(bins);
        vDSP_vrampD(&start, &step, binFreq.data(), 1, bins);

        const double melLow = ko_freq2mel(minFreq);
        const double top = std::fmin(sampleRate / 2.0, maxFreq);
        const double melRange = ko_freq2mel(top) - melLow;
        // Band m rises from edge m to m + 1 and falls to m + 2, so neighbouring bands overlap and
        // two extra edges are needed.
        std::vector<double> edges(bands + 2);
        for (size_t i = 0; i < bands + 2; ++i) {
            edges[i] = ko_mel2freq(
                static_cast<double>(i) * melRange / static_cast<double>(numBands + 1) + melLow);
        }

        const double zero = 0.0;
        // The loop below writes only bins inside a band, so all others rely on this clearing.
        vDSP_vfillD(&zero, filterbank, 1, bands * bins);

        for (size_t m = 0; m < bands; ++m) {
            const double a = edges[m];
            const double c = edges[m + 1];
            const double u = edges[m + 2];
            // Edges that do not rise (minFreq at or above the top) would divide
            // by zero; such a band stays empty.
            if (!(a < c && c < u)) {
                // The negated test also catches NaN edges, for which every comparison is false.
                continue;
            }
            double* row = filterbank + m * bins;
            for (size_t j = 0; j < bins; ++j) {
                const double f = binFreq[j];
                // With edges 100, 200 and 400 Hz, bins at 150 and 300 Hz both get 0.5. A bin
                // exactly at c takes the falling branch and gets 1, so it is never counted twice.
                if (a <= f && f < c) {
                    row[j] = (f - a) / (c - a);
                } else if (c <= f && f <= u) {
                    row[j] = (u - f) / (u - c);
                }
            }
        }
    }

    if (numCoeffs > 0 && numBands > 0) {
        const size_t bands = static_cast<size_t>(numBands);
        // Row 0 gets this same scale, so coefficient 0 is sqrt(2 / numBands) times the sum of the
        // log energies.
        const double scale = std::sqrt(2.0 / numBands);
        for (size_t i = 0; i < static_cast<size_t>(numCoeffs); ++i) {
            for (size_t j = 0; j < bands; ++j) {
                dctMatrix[i * bands + j] =
                    scale * std::cos(((static_cast<double>(j) + 0.5) * static_cast<double>(i)) /
                                     numBands * std::numbers::pi);
            }
        }
    }
}

void ko_MFCC(const double* spectra, const double* filterbank, const double* dctMatrix, int numBins,
             int numCols, int numCoeffs, int numBands, double* coefficients) {
    if (numCols <= 0 || numCoeffs <= 0) {
        return;
    }
    const size_t cols = static_cast<size_t>(numCols);
    const size_t coeffs = static_cast<size_t>(numCoeffs);
    if (numBands <= 0) {
        for (size_t n = 0; n < coeffs * cols; ++n) {
            coefficients[n] = 0.0;
        }
        return;
    }
    const size_t bands = static_cast<size_t>(numBands);

    // Starting at zero matters when numBins <= 0: the product is skipped and every energy then
    // takes the floor.
    std::vector<double> energy(bands * cols, 0.0);
    if (numBins > 0) {
        vDSP_mmulD(filterbank, 1, spectra, 1, energy.data(), 1, bands, cols,
                   static_cast<size_t>(numBins));
    }
    // A band without any bin, or a shape that is silent across a band, has
    // energy 0; log(0) = -inf would turn every later distance into NaN, so the
    // smallest normal double stands in for it.
    const double logFloor = std::log(DBL_MIN);
    for (double& e : energy) {
        // The test includes negative energies, whose log would be NaN.
        e = e <= 0.0 ? logFloor : std::log(e);
    }
    vDSP_mmulD(dctMatrix, 1, energy.data(), 1, coefficients, 1, coeffs, cols, bands);
}

void ko_RMS(const double* signal, int frameLength, int frameCount, int hop, double* values) {
    if (frameCount <= 0) {
        return;
    }
    // A negative hop would wrap to a huge offset in the size_t cast below.
    assert(hop >= 0);
    const size_t frames = static_cast<size_t>(frameCount);
    if (frameLength <= 0) {
        // An empty frame carries no energy.
        for (size_t i = 0; i < frames; ++i) {
            values[i] = 0.0;
        }
        return;
    }
    const size_t length = static_cast<size_t>(frameLength);
    std::vector<double> frame(length);
    for (size_t i = 0; i < frames; ++i) {
        // The signal must hold (frameCount - 1) * hop + frameLength samples, as nothing is padded:
        // 3 frames of 4 at hop 2 read 8.
        const double* start = signal + i * static_cast<size_t>(hop);
        for (size_t n = 0; n < length; ++n) {
            frame[n] = start[n];
        }
        double sumSquares = 0.0;
        vDSP_svesqD(frame.data(), 1, &sumSquares, length);
        values[i] = std::sqrt(sumSquares / static_cast<double>(length));
    }
}
