// Spectral centroid, kurtosis, mel conversions, the MFCC tables, MFCC and RMS.

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>
#include "ko_descriptors.h"

namespace {

// The centroid and kurtosis tests pass values.size() as the length, so the vector alone fixes the
// input of a row.
struct VectorCase {
    std::string name;
    std::vector<double> values;
    double expected;  // NaN: the result must be NaN
};

// NaN compares unequal to everything, itself included, so a NaN result needs its own branch:
// EXPECT_NEAR could not pass with it.
void expectValue(double expected, double actual) {
    if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(actual)) << actual;
    } else {
        // The tolerance is absolute up to magnitude 1 and relative above it: 1e-12 for an expected
        // 1.0, about 2.3e-12 for 14/6.
        EXPECT_NEAR(expected, actual, 1e-12 * std::fmax(1.0, std::fabs(expected)));
    }
}

// The expected values are the sum of position times weight over the sum of weights, with positions
// starting at 1. The ramp gives (1*1 + 2*2 + 3*3) / 6 = 14/6. An all-zero vector has no weight to
// divide by, and the result must then be NaN, not 0.
TEST(DescriptorCentroid, CountsBinsFromOne) {
    const double nan = std::nan("");
    const std::vector<VectorCase> cases = {
        {"first bin", {1, 0, 0}, 1.0}, {"third bin", {0, 0, 2}, 3.0},
        {"two equal", {1, 1}, 1.5},    {"ramp", {1, 2, 3}, 14.0 / 6.0},
        {"single", {5}, 1.0},          {"all zero", {0, 0, 0}, nan},
    };
    for (const VectorCase& c : cases) {
        SCOPED_TRACE(c.name);
        expectValue(c.expected,
                    ko_spectralCentroid(c.values.data(), static_cast<int>(c.values.size())));
    }
}

// The expected value is the fourth central moment over the squared variance, both divided by n,
// without subtracting 3. For the spike {0, 0, 0, 4} the mean is 1, the fourth moment (1 + 1 + 1 +
// 81) / 4 = 21 and the variance 12 / 4 = 3, hence 21/9. The shifted spike has the same deviations
// and so the same result; a constant vector has zero variance and must give NaN.
TEST(DescriptorKurtosis, PopulationMomentsWithoutExcess) {
    const double nan = std::nan("");
    const std::vector<VectorCase> cases = {
        {"one spike", {0, 0, 0, 4}, 21.0 / 9.0},
        {"alternating", {1, -1, 1, -1}, 1.0},
        // Uniform on 1..4: 3 (3 n^2 - 7) / (5 (n^2 - 1)) with n = 4.
        {"uniform", {4, 1, 3, 2}, 123.0 / 75.0},
        {"shifted spike", {10, 10, 10, 14}, 21.0 / 9.0},
        {"constant", {2, 2, 2}, nan},
    };
    for (const VectorCase& c : cases) {
        SCOPED_TRACE(c.name);
        expectValue(c.expected, ko_kurtosis(c.values.data(), static_cast<int>(c.values.size())));
    }
}

// A factor of 1000 enters the fourth moment and the squared variance alike as 1000^4 and cancels.
// The comparison is not exact because the scaled samples are themselves rounded.
TEST(DescriptorKurtosis, ScaleInvariant) {
    const std::vector<double> x = {0.1, 0.0, 0.7, 0.2, 3.0, 0.05, 0.0, 0.4};
    std::vector<double> scaled = x;
    for (double& v : scaled) {
        v *= 1000.0;
    }
    EXPECT_NEAR(ko_kurtosis(x.data(), 8), ko_kurtosis(scaled.data(), 8), 1e-10);
}

// The pair follows mel = 1127 ln(1 + f / 700), so 700 Hz lands on 1127 ln 2, about 781.177. Zero
// must map to exactly zero in both directions, as the lowest filter edge starts there.
TEST(DescriptorMel, KnownValues) {
    EXPECT_EQ(0.0, ko_freq2mel(0.0));
    EXPECT_EQ(0.0, ko_mel2freq(0.0));
    EXPECT_NEAR(1127.0 * std::log(2.0), ko_freq2mel(700.0), 1e-10);
    EXPECT_NEAR(781.17, ko_freq2mel(700.0), 0.01);
    EXPECT_NEAR(700.0, ko_mel2freq(1127.0 * std::log(2.0)), 1e-9);
}

TEST(DescriptorMel, RoundTrip) {
    for (double f : {0.0, 1.0, 44.374, 100.0, 1000.0, 8000.0, 22050.0}) {
        SCOPED_TRACE(f);
        // The error allowed is 1e-9 Hz up to 1 Hz and grows in proportion above that, to about
        // 2.2e-5 Hz at 22050 Hz.
        EXPECT_NEAR(f, ko_mel2freq(ko_freq2mel(f)), 1e-9 * std::fmax(1.0, f));
    }
}

// The tables of cross-synthesis at one sample rate and bin count.
struct Tables {
    // Also the row stride of filterbank, so it must be the bin count the table was built with.
    int numBins;
    std::vector<double> filterbank;
    std::vector<double> dct;
    // Bands are rows and bins are columns: with 2049 bins, band 1 bin 3 is element 2052. Indices
    // are not checked.
    double at(int band, int bin) const {
        return filterbank[static_cast<size_t>(band) * static_cast<size_t>(numBins) +
                          static_cast<size_t>(bin)];
    }
};

// The sizes are fixed at 14 coefficients and 40 bands; the buffer sizes and the arguments to
// ko_initMFCC must change together. The -1 fill is no valid weight, so an entry left unwritten
// shows up as a negative weight or as a non-zero bin in support().
Tables makeTables(double sampleRate, int numBins, double maxFreq = 8000.0) {
    Tables t{numBins, std::vector<double>(40u * static_cast<size_t>(numBins), -1.0),
             std::vector<double>(14u * 40u, -1.0)};
    ko_initMFCC(14, 40, sampleRate, numBins, 0.0, maxFreq, t.filterbank.data(), t.dct.data());
    return t;
}

// Lowest and highest bin with a non-zero weight in a band; (-1, -1) if none.
std::pair<int, int> support(const Tables& t, int band) {
    int low = -1;
    int high = -1;
    for (int j = 0; j < t.numBins; ++j) {
        if (t.at(band, j) != 0.0) {
            // low is set at the first hit and high is overwritten at each later one, so a zero gap
            // inside a band would go unnoticed here.
            if (low < 0) {
                low = j;
            }
            high = j;
        }
    }
    return {low, high};
}

TEST(MfccTables, FilterbankAt44100) {
    const Tables t = makeTables(44100.0, 2049);
    // The bin spacing is 44100 / (2 * 2048) Hz, since 2049 bins run from 0 to half the sample
    // rate.
    const double step = 10.7666015625;
    // Edges 1 and 2 of 42 edges spaced evenly in mel from 0 to 8000 Hz. Band m rises from edge m
    // to edge m + 1 and falls to edge m + 2, so band 0 peaks at e1 and ends at e2.
    const double e1 = 44.374;
    const double e2 = 91.561;

    // Bin 8 at 86.1 Hz is the last below e2, and bin 743 at 7999.6 Hz the last below 8000 Hz.
    EXPECT_EQ(std::make_pair(1, 8), support(t, 0));
    EXPECT_EQ(std::make_pair(650, 743), support(t, 39));
    // Bin 0 lies on the lowest edge.
    EXPECT_EQ(0.0, t.at(0, 0));
    // Rising and falling sides of band 0.
    EXPECT_NEAR(step / e1, t.at(0, 1), 1e-4);
    // Bin 4 at 43.07 Hz is still on the rising side and bin 5 at 53.83 Hz already on the falling
    // one. The tolerance is wide because e1 and e2 are given to three decimals.
    EXPECT_NEAR(4 * step / e1, t.at(0, 4), 1e-4);
    EXPECT_NEAR((e2 - 5 * step) / (e2 - e1), t.at(0, 5), 1e-4);

    for (int m = 0; m < 40; ++m) {
        for (int j = 744; j < t.numBins; ++j) {
            ASSERT_EQ(0.0, t.at(m, j)) << "band " << m << " bin " << j;
        }
    }
}

// The range checked starts at bin 5, the first past the centre of band 0 at 44.374 Hz, and stops
// at bin 694 (about 7472 Hz), the last before the centre of band 39 near 7481 Hz. Outside it one
// side has no neighbour and the sum falls below 1.
TEST(MfccTables, NeighbouringTrianglesSumToOne) {
    const Tables t = makeTables(44100.0, 2049);
    // Between the centres of the first and the last band every bin is shared
    // by two triangles whose weights add up to 1; no weight exceeds 1.
    for (int j = 5; j <= 694; ++j) {
        double sum = 0.0;
        int nonZero = 0;
        for (int m = 0; m < 40; ++m) {
            const double w = t.at(m, j);
            ASSERT_GE(w, 0.0);
            ASSERT_LE(w, 1.0);
            sum += w;
            nonZero += w != 0.0 ? 1 : 0;
        }
        EXPECT_NEAR(1.0, sum, 1e-12) << "bin " << j;
        EXPECT_LE(nonZero, 2) << "bin " << j;
    }
}

TEST(MfccTables, TopEdgeIsHalfTheSampleRate) {
    // 8000 Hz, 257 bins: step 15.625 Hz, bin 256 at 4000 Hz.
    const Tables t = makeTables(8000.0, 257);
    // Band 39 ends on the last bin; with an 8000 Hz top it would lie far
    // above it and stay empty.
    EXPECT_EQ(230, support(t, 39).first);
    EXPECT_GT(t.at(39, 255), 0.05);
    // Not compared with exact zero: the top edge goes through the mel scale and back, so rounding
    // may leave a tiny weight on bin 256. For the same reason only the lower end of the support is
    // checked.
    EXPECT_LT(t.at(39, 256), 1e-9);
    for (int j = 1; j < 256; ++j) {
        double sum = 0.0;
        for (int m = 0; m < 40; ++m) {
            sum += t.at(m, j);
        }
        EXPECT_GT(sum, 0.0) << "bin " << j;
    }
}

// Bins are 172.27 Hz apart here, wider than the low triangles. Band 4 spans about 195 to 312 Hz
// and falls between bins 1 and 2 (172.3 and 344.5 Hz), so its row must be all zero.
TEST(MfccTables, SmallFFTLeavesBandsEmpty) {
    const Tables t = makeTables(44100.0, 129);
    for (int m = 0; m < 40; ++m) {
        const bool empty = support(t, m).first < 0;
        const bool expectEmpty = m == 0 || m == 1 || m == 4 || m == 9;
        EXPECT_EQ(expectEmpty, empty) << "band " << m;
    }
}

// Row 0 carries the same factor sqrt(2/40) = 0.2236068 as the others, so its squares add up to 2,
// not 1. The loop over unit rows therefore starts at 1.
TEST(MfccTables, DctMatrix) {
    const Tables t = makeTables(44100.0, 2049);
    for (int j = 0; j < 40; ++j) {
        EXPECT_NEAR(0.2236068, t.dct[static_cast<size_t>(j)], 1e-7);
    }
    for (int i = 1; i < 14; ++i) {
        double sum = 0.0;
        double squares = 0.0;
        for (int j = 0; j < 40; ++j) {
            const double v = t.dct[static_cast<size_t>(i) * 40u + static_cast<size_t>(j)];
            // A zero sum means that a constant added to the log energies leaves this coefficient
            // unchanged; the scaling and silence tests below rely on it.
            sum += v;
            squares += v * v;
        }
        EXPECT_NEAR(0.0, sum, 1e-12) << "row " << i;
        EXPECT_NEAR(1.0, squares, 1e-12) << "row " << i;
    }
    EXPECT_NEAR(std::sqrt(0.05) * std::cos(M_PI * 3 * 7.5 / 40), t.dct[3 * 40 + 7], 1e-15);
}

TEST(Mfcc, LayoutOnHandTables) {
    // Identity filterbank and a 2 x 2 butterfly as DCT: coefficients are sums
    // and differences of the logarithms, one column per spectrum.
    const std::vector<double> filterbank = {1, 0, 0, 1};
    const std::vector<double> dct = {1, 1, 1, -1};
    // Stored bin by bin: spectrum 0 is (e, e^3) and spectrum 1 is (e^2, 1). Their logarithms (1,
    // 3) and (2, 0) give sums 4 and 2, then differences -2 and 2.
    const std::vector<double> spectra = {std::exp(1.0), std::exp(2.0), std::exp(3.0), 1.0};
    std::vector<double> coeffs(4, -1.0);
    ko_MFCC(spectra.data(), filterbank.data(), dct.data(), 2, 2, 2, 2, coeffs.data());
    EXPECT_NEAR(4.0, coeffs[0], 1e-12);
    EXPECT_NEAR(2.0, coeffs[1], 1e-12);
    EXPECT_NEAR(-2.0, coeffs[2], 1e-12);
    EXPECT_NEAR(2.0, coeffs[3], 1e-12);
}

TEST(Mfcc, ZeroBandEnergyStaysFinite) {
    const std::vector<double> filterbank = {1, 0, 0, 1};
    const std::vector<double> dct = {1, 1, 1, -1};
    const std::vector<double> spectra = {0.0, 1.0, 1.0, 0.0};
    std::vector<double> coeffs(4);
    ko_MFCC(spectra.data(), filterbank.data(), dct.data(), 2, 2, 2, 2, coeffs.data());
    // A zero energy must enter the logarithm as DBL_MIN, giving about -708.4 instead of minus
    // infinity. The other band has log 1 = 0, so the results can be compared exactly.
    const double floor = std::log(DBL_MIN);
    EXPECT_EQ(floor, coeffs[0]);
    EXPECT_EQ(floor, coeffs[1]);
    EXPECT_EQ(floor, coeffs[2]);
    EXPECT_EQ(-floor, coeffs[3]);
}

// numBins x numCols spectra: column c has a bump at centres[c] over a small floor.
std::vector<double> bumpSpectra(int numBins, const std::vector<double>& centres, double floor) {
    const size_t cols = centres.size();
    std::vector<double> s(static_cast<size_t>(numBins) * cols);
    for (size_t b = 0; b < static_cast<size_t>(numBins); ++b) {
        for (size_t c = 0; c < cols; ++c) {
            const double d = (static_cast<double>(b) - centres[c]) / 6.0;
            s[b * cols + c] = floor + std::exp(-0.5 * d * d);
        }
    }
    return s;
}

TEST(Mfcc, ScalingChangesOnlyCoefficientZero) {
    const Tables t = makeTables(44100.0, 2049);
    std::vector<double> s = bumpSpectra(2049, {100.0, 100.0, 400.0}, 1e-3);
    // Only column 1 is scaled, a copy of column 0. Each band's logarithm grows by log 2.5, which
    // row 0 turns into sqrt(0.05) * 40 * log 2.5, about 8.2, and the other rows cancel. The 1e-3
    // floor keeps the energies far above DBL_MIN, where clamping would break the shift.
    for (size_t b = 0; b < 2049; ++b) {
        s[b * 3 + 1] *= 2.5;
    }
    std::vector<double> coeffs(14 * 3);
    ko_MFCC(s.data(), t.filterbank.data(), t.dct.data(), 2049, 3, 14, 40, coeffs.data());
    EXPECT_NEAR(coeffs[0] + std::sqrt(0.05) * 40.0 * std::log(2.5), coeffs[1], 1e-9);
    for (size_t i = 1; i < 14; ++i) {
        EXPECT_NEAR(coeffs[i * 3], coeffs[i * 3 + 1], 1e-9) << "coefficient " << i;
    }
    // The third shape is elsewhere on the mel scale.
    double diff = 0.0;
    for (size_t i = 1; i < 14; ++i) {
        diff += std::fabs(coeffs[i * 3] - coeffs[i * 3 + 2]);
    }
    EXPECT_GT(diff, 1.0);
}

TEST(Mfcc, FiniteWithEmptyBandsAndSilentShapes) {
    struct Case {
        std::string name;
        int numBins;
    };
    for (const Case& c : std::vector<Case>{{"129 bins", 129}, {"2049 bins", 2049}}) {
        SCOPED_TRACE(c.name);
        const Tables t = makeTables(44100.0, c.numBins);
        // A shape with no floor is zero across most bands; the last is silent.
        std::vector<double> s = bumpSpectra(c.numBins, {10.0, 40.0, 0.0}, 0.0);
        for (size_t b = 0; b < static_cast<size_t>(c.numBins); ++b) {
            s[b * 3 + 2] = 0.0;
        }
        std::vector<double> coeffs(14 * 3);
        ko_MFCC(s.data(), t.filterbank.data(), t.dct.data(), c.numBins, 3, 14, 40, coeffs.data());
        for (double v : coeffs) {
            ASSERT_TRUE(std::isfinite(v)) << v;
        }
        // Silence is flat at the floor: only coefficient 0 is non-zero.
        EXPECT_NEAR(std::sqrt(0.05) * 40.0 * std::log(DBL_MIN), coeffs[2], 1e-9);
        // The 40 equal logarithms of about -708.4 cancel in these rows. Their sums are within
        // 1e-12 of zero, so the product stays under 1e-9.
        for (size_t i = 1; i < 14; ++i) {
            EXPECT_NEAR(0.0, coeffs[i * 3 + 2], 1e-9) << "coefficient " << i;
        }
    }
}

// Frame i covers frameLength samples from i * hop. With hop 2, frame 1 holds (1, -1, 2, 2), hence
// sqrt(10/4). The signal must hold (frameCount - 1) * hop + frameLength samples; the first two
// cases use all eight.
TEST(DescriptorRms, FramesAtHop) {
    const std::vector<double> signal = {1, -1, 1, -1, 2, 2, 2, 2};
    struct Case {
        std::string name;
        int frameLength;
        int frameCount;
        int hop;
        std::vector<double> expected;
    };
    const std::vector<Case> cases = {
        {"disjoint", 4, 2, 4, {1.0, 2.0}},
        {"overlapping", 4, 3, 2, {1.0, std::sqrt(10.0 / 4.0), 2.0}},
        {"single samples", 1, 3, 3, {1.0, 1.0, 2.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A root mean square cannot be negative, so -1 exposes a frame that was not written.
        std::vector<double> values(c.expected.size(), -1.0);
        ko_RMS(signal.data(), c.frameLength, c.frameCount, c.hop, values.data());
        for (size_t i = 0; i < values.size(); ++i) {
            EXPECT_NEAR(c.expected[i], values[i], 1e-12) << "frame " << i;
        }
    }
}

}  // namespace
