// STFT, overlap-add inverse and soft-mask resynthesis, checked against direct
// formulas on short generated signals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>
#include "ref_stft.h"

namespace {

// NaN compares unequal to everything, itself included, so a buffer filled with it fails any near
// or equality check on a cell that was left unwritten.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPi = std::numbers::pi;

// Lets unique_ptr release the setup through vDSP rather than delete. unique_ptr skips the deleter
// for a null pointer, so a failed creation needs no special handling here.
struct SetupDeleter {
    void operator()(OpaqueFFTSetupD* s) const { vDSP_destroy_fftsetupD(s); }
};
using SetupPtr = std::unique_ptr<OpaqueFFTSetupD, SetupDeleter>;

// One setup larger than any transform below: the routines must pick the size
// from N, not from the setup.
SetupPtr makeSetup() {
    // The first argument is a base-2 logarithm: 10 covers transforms up to 1024 points, which is
    // the largest N used below. A test with a longer frame needs a higher value here.
    return SetupPtr(vDSP_create_fftsetupD(10, kFFTRadix2));
}

// Periodic form: the divisor is N, not N - 1. That is what makes copies shifted by N / 4 sum to a
// constant, which the round-trip test relies on.
double blackman(int n, int N) {
    const double x = 2.0 * kPi * n / N;
    return 0.42 - 0.5 * std::cos(x) + 0.08 * std::cos(2.0 * x);
}

double sqrtWindow(int n, int N) {
    // At n = 0 the terms 0.42 - 0.5 + 0.08 can round to a tiny negative number, and its square
    // root would be NaN. The clamp turns that into zero.
    return std::sqrt(std::max(0.0, blackman(n, N)));
}

// Shape of one transform. Spectra hold one row per bin with the frames contiguous, so bin b of
// frame t sits at b * frames + t. For N 16, hop 4, frames 5 this gives 9 bins, 45 cells and 4 * 4
// + 16 = 32 samples. samples() assumes at least one frame, since frames - 1 is converted to an
// unsigned type.
struct Geometry {
    int N;
    int hop;
    int frames;
    int bins() const { return N / 2 + 1; }
    size_t cells() const { return static_cast<size_t>(bins()) * frames; }
    size_t samples() const { return static_cast<size_t>(frames - 1) * hop + N; }
    std::string name() const {
        return "N " + std::to_string(N) + " hop " + std::to_string(hop) + " frames " +
               std::to_string(frames);
    }
};

// The generator is seeded anew on each call, so equal seeds repeat the same sequence and a shorter
// signal is a prefix of a longer one. Tests that need independent data must pass different seeds.
std::vector<double> noise(size_t count, uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    std::vector<double> v(count);
    for (double& x : v) {
        x = dist(gen);
    }
    return v;
}

struct Spectrum {
    std::vector<double> re, im;
};

Spectrum stft(OpaqueFFTSetupD* setup, const std::vector<double>& x, const Geometry& g) {
    // Both planes start as NaN so that a cell ref_STFT fails to write shows up in the comparisons
    // instead of passing as a plausible zero.
    Spectrum s{std::vector<double>(g.cells(), kNaN), std::vector<double>(g.cells(), kNaN)};
    ref_STFT(setup, x.data(), g.N, g.frames, g.hop, s.re.data(), s.im.data());
    return s;
}

TEST(StftForward, MatchesDirectDFTOfWindowedFrames) {
    const uint64_t seed = 5150;
    std::printf("StftForward seed %llu\n", static_cast<unsigned long long>(seed));
    SetupPtr setup = makeSetup();
    // The raw pointer goes straight into the routines under test, so the test must stop here if
    // creation failed.
    ASSERT_NE(setup, nullptr);
    for (const Geometry& g :
         {Geometry{2, 1, 5}, Geometry{4, 1, 6}, Geometry{16, 4, 7}, Geometry{64, 16, 5},
          Geometry{32, 7, 4}, Geometry{256, 64, 3}, Geometry{16, 4, 37}, Geometry{8, 2, 33}}) {
        SCOPED_TRACE(g.name());
        const std::vector<double> x = noise(g.samples(), seed);
        const Spectrum s = stft(setup.get(), x, g);
        for (int t = 0; t < g.frames; ++t) {
            for (int b = 0; b < g.bins(); ++b) {
                double re = 0.0;
                double im = 0.0;
                for (int n = 0; n < g.N; ++n) {
                    // Analysis uses the square root of the Blackman window. The inverse applies
                    // the same root again, so a round trip carries the full window.
                    const double v = x[static_cast<size_t>(t) * g.hop + n] * sqrtWindow(n, g.N);
                    // Reducing b * n modulo N leaves the angle unchanged in effect but keeps it
                    // within one turn, where cos and sin lose no accuracy to a large argument.
                    // With N 16, b 5, n 7 the product 35 becomes 3.
                    const double angle = 2.0 * kPi * ((static_cast<long>(b) * n) % g.N) / g.N;
                    re += v * std::cos(angle);
                    im -= v * std::sin(angle);
                }
                const size_t at = static_cast<size_t>(b) * g.frames + t;
                // The tolerance grows with N because both sides accumulate rounding over more
                // terms in longer frames.
                ASSERT_NEAR(s.re[at], re, 1e-12 * g.N) << "bin " << b << " frame " << t;
                ASSERT_NEAR(s.im[at], im, 1e-12 * g.N) << "bin " << b << " frame " << t;
            }
            // DC and Nyquist are real and stored with an exact zero.
            EXPECT_EQ(s.im[t], 0.0);
            EXPECT_EQ(s.im[static_cast<size_t>(g.N / 2) * g.frames + t], 0.0);
        }
    }
}

// With a single non-zero sample the DFT sum has one term, so each bin has the window value as
// magnitude and a phase set by the offset alone. Offset 0 expects nearly nothing, as the window
// vanishes there; offset 32 of 64 hits the window's peak of 1, and the real part alternates in
// sign from bin to bin.
TEST(StftForward, ImpulseGivesWindowValueInEveryBin) {
    SetupPtr setup = makeSetup();
    ASSERT_NE(setup, nullptr);
    struct Case {
        Geometry g;
        int frame;
        int offset;
    };
    const std::vector<Case> cases = {
        {{16, 4, 5}, 0, 0},  {{16, 4, 5}, 0, 3},   {{16, 4, 5}, 2, 8}, {{16, 4, 5}, 4, 15},
        {{64, 16, 4}, 1, 5}, {{64, 16, 4}, 3, 32}, {{8, 3, 3}, 2, 7},  {{2, 1, 3}, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.g.name() + " impulse at frame " + std::to_string(c.frame) + " + " +
                     std::to_string(c.offset));
        std::vector<double> x(c.g.samples(), 0.0);
        // Frame 2 with hop 4 and offset 8 puts the impulse at sample 16. Overlapping frames see it
        // too, at other offsets, but only the chosen frame is checked.
        x[static_cast<size_t>(c.frame) * c.g.hop + c.offset] = 1.0;
        const Spectrum s = stft(setup.get(), x, c.g);
        const double w = sqrtWindow(c.offset, c.g.N);
        for (int b = 0; b < c.g.bins(); ++b) {
            const size_t at = static_cast<size_t>(b) * c.g.frames + c.frame;
            const double angle = 2.0 * kPi * ((b * c.offset) % c.g.N) / c.g.N;
            EXPECT_NEAR(s.re[at], w * std::cos(angle), 1e-14) << "bin " << b;
            EXPECT_NEAR(s.im[at], -w * std::sin(angle), 1e-14) << "bin " << b;
            EXPECT_NEAR(std::hypot(s.re[at], s.im[at]), w, 1e-14) << "bin " << b;
        }
    }
}

TEST(StftForward, ZerosGiveZeros) {
    SetupPtr setup = makeSetup();
    ASSERT_NE(setup, nullptr);
    const Geometry g{32, 8, 6};
    const Spectrum s = stft(setup.get(), std::vector<double>(g.samples(), 0.0), g);
    // Exact comparison, though -0.0 equals 0.0, so the sign of a zero is not tested.
    EXPECT_EQ(s.re, std::vector<double>(g.cells(), 0.0));
    EXPECT_EQ(s.im, std::vector<double>(g.cells(), 0.0));
}

// Expected overlap-add of an unchanged spectrogram: x[m] times the sum of the
// Blackman windows covering m.
std::vector<double> expectedRoundTrip(const std::vector<double>& x, const Geometry& g) {
    std::vector<double> y(x.size(), 0.0);
    for (int t = 0; t < g.frames; ++t) {
        for (int n = 0; n < g.N; ++n) {
            const size_t m = static_cast<size_t>(t) * g.hop + n;
            // The root window is applied once forward and once in the inverse, so their product is
            // the Blackman value itself.
            y[m] += x[m] * blackman(n, g.N);
        }
    }
    return y;
}

TEST(StftInverse, RoundTripWeighsBySumOfWindows) {
    const uint64_t seed = 8086;
    std::printf("StftInverse seed %llu\n", static_cast<unsigned long long>(seed));
    SetupPtr setup = makeSetup();
    ASSERT_NE(setup, nullptr);
    for (const Geometry& g :
         {Geometry{4, 1, 12}, Geometry{16, 4, 10}, Geometry{64, 16, 8}, Geometry{256, 64, 6},
          Geometry{1024, 256, 5}, Geometry{32, 5, 9}, Geometry{16, 16, 3}, Geometry{2, 1, 4},
          Geometry{16, 4, 37}, Geometry{32, 8, 50}}) {
        SCOPED_TRACE(g.name());
        const std::vector<double> x = noise(g.samples(), seed);
        const Spectrum s = stft(setup.get(), x, g);
        const double sentinel = 123.0;
        std::vector<double> out(g.samples() + 8, 0.0);
        // The covered span must start at zero because the inverse adds to what is there. The eight
        // extra elements hold a marker that reveals a write past the end.
        std::fill(out.begin() + static_cast<long>(g.samples()), out.end(), sentinel);
        ref_ISTFT(setup.get(), s.re.data(), s.im.data(), g.N, g.frames, g.hop, out.data());

        // Sample 0 belongs to frame 0 alone, at the point where the window is zero, so not even a
        // rounding residue may appear.
        EXPECT_EQ(out[0], 0.0);
        const std::vector<double> expected = expectedRoundTrip(x, g);
        for (size_t m = 0; m < g.samples(); ++m) {
            ASSERT_NEAR(out[m], expected[m], 1e-12) << "sample " << m;
        }
        for (size_t m = g.samples(); m < out.size(); ++m) {
            EXPECT_EQ(out[m], sentinel) << "written past the covered span at " << m;
        }
        // With hop N / 4, samples from 3 * hop up to frames * hop lie under four frames. The
        // cosine terms of the four windows cancel and leave 4 * 0.42 = 1.68. For N 16, hop 4,
        // frames 10 that is samples 12 to 39; those outside have fewer frames over them.
        if (g.hop * 4 == g.N) {
            for (size_t m = 3 * static_cast<size_t>(g.hop);
                 m < static_cast<size_t>(g.frames) * g.hop; ++m) {
                ASSERT_NEAR(out[m], 1.68 * x[m], 1e-12) << "sample " << m;
            }
        }
    }
}

TEST(StftInverse, NeverReadsImaginaryPartsOfDCAndNyquist) {
    SetupPtr setup = makeSetup();
    ASSERT_NE(setup, nullptr);
    const Geometry g{32, 8, 5};
    const std::vector<double> x = noise(g.samples(), 77);
    Spectrum s = stft(setup.get(), x, g);
    std::vector<double> clean(g.samples(), 0.0);
    ref_ISTFT(setup.get(), s.re.data(), s.im.data(), g.N, g.frames, g.hop, clean.data());

    for (int t = 0; t < g.frames; ++t) {
        // A NaN used in arithmetic would spread into the output, and 1e6 would shift it visibly.
        // All other input is the same as in the first call, so the results must match exactly.
        s.im[t] = kNaN;
        s.im[static_cast<size_t>(g.N / 2) * g.frames + t] = 1e6;
    }
    std::vector<double> dirty(g.samples(), 0.0);
    ref_ISTFT(setup.get(), s.re.data(), s.im.data(), g.N, g.frames, g.hop, dirty.data());
    EXPECT_EQ(dirty, clean);
}

TEST(StftInverse, AddsIntoItsOutput) {
    SetupPtr setup = makeSetup();
    ASSERT_NE(setup, nullptr);
    const Geometry g{16, 4, 6};
    const Spectrum s = stft(setup.get(), noise(g.samples(), 31), g);
    std::vector<double> once(g.samples(), 0.0);
    ref_ISTFT(setup.get(), s.re.data(), s.im.data(), g.N, g.frames, g.hop, once.data());

    const std::vector<double> previous = noise(g.samples(), 32);
    std::vector<double> out = previous;
    ref_ISTFT(setup.get(), s.re.data(), s.im.data(), g.N, g.frames, g.hop, out.data());
    ref_ISTFT(setup.get(), s.re.data(), s.im.data(), g.N, g.frames, g.hop, out.data());
    // Two calls on a filled buffer must leave the old content plus twice one result. A small
    // tolerance is needed because the additions are rounded in a different order from the expected
    // sum.
    for (size_t m = 0; m < out.size(); ++m) {
        ASSERT_NEAR(out[m], previous[m] + 2.0 * once[m], 1e-14) << "sample " << m;
    }
}

TEST(StftEmpty, NoFramesReadAndWriteNothing) {
    SetupPtr setup = makeSetup();
    ASSERT_NE(setup, nullptr);
    for (int frames : {0, -1, -100}) {
        SCOPED_TRACE("frames " + std::to_string(frames));
        // Distinct fill values make any write to the outputs visible. Negative frame counts must
        // behave like zero, not wrap into a huge loop bound.
        std::vector<double> re(4, 5.0);
        std::vector<double> im(4, 6.0);
        // A null signal proves nothing is read.
        ref_STFT(setup.get(), nullptr, 4, frames, 1, re.data(), im.data());
        EXPECT_EQ(re, std::vector<double>(4, 5.0));
        EXPECT_EQ(im, std::vector<double>(4, 6.0));

        std::vector<double> out(8, 7.0);
        ref_ISTFT(setup.get(), nullptr, nullptr, 4, frames, 1, out.data());
        ref_wienerResynth(nullptr, nullptr, nullptr, nullptr, 3, frames, setup.get(), 4, 1,
                          out.data());
        EXPECT_EQ(out, std::vector<double>(8, 7.0));
    }
}

// ---- Soft-mask resynthesis --------------------------------------------------

// Direct inverse of one column: w[n] / N * (Y0 + (-1)^n Y_half + 2 sum Re(Y_k e^{...})).
std::vector<double> directInverseFrame(const std::vector<double>& re, const std::vector<double>& im,
                                       int N) {
    const int half = N / 2;
    std::vector<double> y(N);
    for (int n = 0; n < N; ++n) {
        double sum = re[0] + (n % 2 == 0 ? 1.0 : -1.0) * re[half];
        // Bins strictly between DC and Nyquist also stand for their conjugate mirror at N - k,
        // hence the factor 2. The imaginary parts of DC and Nyquist are never used.
        for (int k = 1; k < half; ++k) {
            const double angle = 2.0 * kPi * ((k * n) % N) / N;
            sum += 2.0 * (re[k] * std::cos(angle) - im[k] * std::sin(angle));
        }
        y[n] = sqrtWindow(n, N) * sum / N;
    }
    return y;
}

std::vector<double> positive(size_t count, uint64_t seed, double scale) {
    std::vector<double> v = noise(count, seed);
    for (double& x : v) {
        x = scale * std::fabs(x);
    }
    return v;
}

TEST(StftWiener, SingleFrameAppliesComponentOverModelPlusTenth) {
    SetupPtr setup = makeSetup();
    ASSERT_NE(setup, nullptr);
    const int N = 16;
    const int bins = N / 2 + 1;
    // A single frame, so the output is one windowed inverse transform.
    std::vector<double> srcRe = noise(bins, 11);
    std::vector<double> srcIm = noise(bins, 12);
    srcIm[0] = 0.0;
    srcIm[bins - 1] = 0.0;
    const std::vector<double> v = positive(bins, 13, 0.5);

    struct Case {
        const char* name;
        std::vector<double> component, model;
    };
    std::vector<double> sparse = positive(bins, 15, 2.0);
    std::vector<double> sparseModel = positive(bins, 16, 1.0);
    // Bins 0, 3 and 6 get a zero component over a zero model. The mask there is 0 / 0.1 = 0, so
    // the bin drops out without a division by zero.
    for (int b = 0; b < bins; b += 3) {
        sparse[b] = 0.0;
        sparseModel[b] = 0.0;
    }
    const std::vector<Case> cases = {
        {"component equals model", v, v},
        {"component above model", positive(bins, 14, 3.0), v},
        {"zeros where the model is zero", sparse, sparseModel},
        {"zero component", std::vector<double>(bins, 0.0), v},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> maskedRe(bins);
        std::vector<double> maskedIm(bins);
        for (int b = 0; b < bins; ++b) {
            // The mask has no upper limit: a component of 3 over a model of 0.5 gives 3 / 0.6 = 5,
            // which the "component above model" case can approach.
            const double mask = c.component[b] / (c.model[b] + 0.1);
            maskedRe[b] = mask * srcRe[b];
            maskedIm[b] = mask * srcIm[b];
        }
        const std::vector<double> expected = directInverseFrame(maskedRe, maskedIm, N);

        std::vector<double> out(N, 0.0);
        ref_wienerResynth(c.component.data(), c.model.data(), srcRe.data(), srcIm.data(), bins, 1,
                          setup.get(), N, N / 4, out.data());
        for (int n = 0; n < N; ++n) {
            ASSERT_NEAR(out[n], expected[n], 1e-13) << "sample " << n;
        }
    }
}

TEST(StftWiener, EqualComponentAndModelShrinkEveryBin) {
    // With component = model = V the mask V / (V + 0.1) is below 1, so the
    // masked source loses energy relative to the plain inverse in each bin.
    SetupPtr setup = makeSetup();
    ASSERT_NE(setup, nullptr);
    const int N = 8;
    const int bins = N / 2 + 1;
    for (int b = 0; b < bins; ++b) {
        SCOPED_TRACE("bin " + std::to_string(b));
        std::vector<double> srcRe(bins, 0.0);
        std::vector<double> srcIm(bins, 0.0);
        srcRe[b] = 1.0;
        std::vector<double> v(bins, 0.0);
        v[b] = 0.3;
        std::vector<double> plain(N, 0.0);
        ref_ISTFT(setup.get(), srcRe.data(), srcIm.data(), N, 1, 2, plain.data());
        std::vector<double> masked(N, 0.0);
        ref_wienerResynth(v.data(), v.data(), srcRe.data(), srcIm.data(), bins, 1, setup.get(), N,
                          2, masked.data());
        for (int n = 0; n < N; ++n) {
            // In the one active bin the mask is 0.3 / (0.3 + 0.1) = 0.75. The other bins have a
            // zero source, so the whole output scales by that factor.
            ASSERT_NEAR(masked[n], 0.75 * plain[n], 1e-15) << "sample " << n;
        }
    }
}

// For a fixed model the mask is linear in the component, and so is the inverse transform.
// Resynthesising two parts and adding them must therefore match resynthesising their sum.
TEST(StftWiener, ComponentsAddUp) {
    SetupPtr setup = makeSetup();
    ASSERT_NE(setup, nullptr);
    const Geometry g{64, 16, 9};
    const Spectrum src = stft(setup.get(), noise(g.samples(), 21), g);
    const std::vector<double> model = positive(g.cells(), 22, 1.0);
    const std::vector<double> c1 = positive(g.cells(), 23, 0.7);
    const std::vector<double> c2 = positive(g.cells(), 24, 0.4);
    std::vector<double> sum(g.cells());
    for (size_t i = 0; i < sum.size(); ++i) {
        sum[i] = c1[i] + c2[i];
    }
    auto resynth = [&](const std::vector<double>& component) {
        // Each call needs its own zeroed buffer, because the routine adds to its output.
        std::vector<double> out(g.samples(), 0.0);
        ref_wienerResynth(component.data(), model.data(), src.re.data(), src.im.data(), g.bins(),
                          g.frames, setup.get(), g.N, g.hop, out.data());
        return out;
    };
    const std::vector<double> y1 = resynth(c1);
    const std::vector<double> y2 = resynth(c2);
    const std::vector<double> ySum = resynth(sum);
    double peak = 0.0;
    for (size_t m = 0; m < ySum.size(); ++m) {
        ASSERT_NEAR(y1[m] + y2[m], ySum[m], 1e-12) << "sample " << m;
        peak = std::max(peak, std::fabs(ySum[m]));
    }
    // Outputs that were all zero would satisfy the sum check above, so some real signal is
    // required.
    EXPECT_GT(peak, 0.01);  // not trivially zero
}

TEST(StftWiener, ZeroComponentAddsNothing) {
    SetupPtr setup = makeSetup();
    ASSERT_NE(setup, nullptr);
    const Geometry g{32, 8, 6};
    const Spectrum src = stft(setup.get(), noise(g.samples(), 41), g);
    const std::vector<double> model = positive(g.cells(), 42, 1.0);
    const std::vector<double> zero(g.cells(), 0.0);
    const std::vector<double> previous = noise(g.samples(), 43);
    std::vector<double> out = previous;
    ref_wienerResynth(zero.data(), model.data(), src.re.data(), src.im.data(), g.bins(), g.frames,
                      setup.get(), g.N, g.hop, out.data());
    // A zero mask contributes only zeros, and adding those leaves each earlier sample exactly as
    // it was, so no tolerance is needed.
    EXPECT_EQ(out, previous);
}

}  // namespace
