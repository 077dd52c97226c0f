// The picture of a run: spectra pooled to pixels as documented, whatever
// the layout they arrive in; the PNG decodes at the documented size; and the
// shapes of a two-tone factorisation peak at the tones' rows.
#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "ko_matrixOps.h"
#include "ko_nmf.h"
#include "ko_magnitudes.h"
#include "pl_picture.h"
#include "pf_random.h"
#include "pf_vdsp.h"
#include "test_picture_util.h"
#include "test_util.h"

namespace {

// ---- The documented mappings, written out again ----------------------------
using testutil::Decoded;
using testutil::decodePng;
using testutil::pictureHeightOf;
using testutil::pictureRowOf;
// Gives pixel p of w the half-open range of the n items it shows. The max keeps the range from
// being empty when there are fewer items than pixels: with n = 58 and w = 640, pixels 0 to 11 each
// get frame 0. With n = 1500, pixel 0 gets frames 0 and 1, and pixel 2 gets 4 to 6. For p < w the
// end never passes n.
std::pair<size_t, size_t> itemsOf(size_t p, size_t n, size_t w) {
    const size_t first = p * n / w;
    return {first, std::max((p + 1) * n / w, first + 1)};
}

// The peak of each pixel by brute force: every bin whose band overlaps the
// row's, every frame of the column.
std::vector<double> naivePool(const std::vector<double>& V, const pl_PictureAxes& a) {
    const size_t numBins = a.FFTSize / 2 + 1, columns = 640;
    const int P = pl_pictureAxisRows(a.stack);
    const double binHz = a.sampleRate / static_cast<double>(a.FFTSize);
    // Rows of 640 pixels, the P rows of the first half followed by those of the second in a linked
    // pair. Zero is a valid starting peak because the spectrograms pooled here hold no negative
    // values.
    std::vector<double> peak(a.stack * static_cast<size_t>(P) * columns, 0.0);
    for (size_t s = 0; s < a.stack; ++s)
        for (int y = 0; y < P; ++y)
            for (size_t b = 0; b < numBins; ++b) {
                // A bin's band reaches half a bin either side of its centre. The subtraction is
                // done in double, so bin 0 starts at -0.5 bins instead of wrapping round as an
                // unsigned value would.
                const double lo = pictureHeightOf((b - 0.5) * binHz, a.sampleRate, a.FFTSize, P);
                const double hi = pictureHeightOf((b + 0.5) * binHz, a.sampleRate, a.FFTSize, P);
                // Heights grow upwards while y counts down from the top, so row y covers heights P
                // - 1 - y to P - y. Both comparisons are strict: a band that merely touches the
                // row's edge does not count.
                if (!(hi > P - 1 - y && lo < P - y))
                    continue;
                for (size_t c = 0; c < columns; ++c) {
                    auto [t0, t1] = itemsOf(c, a.numFrames, columns);
                    double& out = peak[(s * P + y) * columns + c];
                    // V keeps the frames of one bin next to each other, and the bins of half s
                    // start at row s * numBins.
                    for (size_t t = t0; t < t1; ++t)
                        out = std::max(out, V[(s * numBins + b) * a.numFrames + t]);
                }
            }
    return peak;
}

// Uniform values in [0, 1), the same for a given seed. The matrix has one row per bin, the
// channels stacked, and one column per frame.
std::vector<double> randomSpectrogram(const pl_PictureAxes& a, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<double> V(a.stack * (a.FFTSize / 2 + 1) * a.numFrames);
    for (double& v : V)
        v = u(gen);
    return V;
}

// The frameBlock is used for the blocked layout alone. 58 frames in blocks of 7 and 1500 in blocks
// of 32 leave a ragged last block (2 and 28 frames), while 700 in blocks of 100 come out even.
struct PoolCase {
    const char* name;
    pl_PictureAxes axes;
    size_t frameBlock;
};

// Fewer frames than columns and more, one channel and a linked pair.
const PoolCase kPoolCases[] = {
    {"fewFramesMono", {16000.0, 1024, 256, 58, 1}, 7},
    {"manyFramesMono", {44100.0, 64, 16, 1500, 1}, 32},
    {"linkedPair", {22050.0, 512, 128, 700, 2}, 100},
};

class PicturePooling : public testing::TestWithParam<PoolCase> {};

// One spectrogram goes in whole, in frame blocks and in pieces, under different thread counts. A
// peak is one of the input values, not a rounded sum, so the panels can be compared with the
// brute-force result for exact equality.
TEST_P(PicturePooling, EveryLayoutGivesTheDocumentedPeaks) {
    const PoolCase& pc = GetParam();
    const pl_PictureAxes& a = pc.axes;
    const std::vector<double> V = randomSpectrogram(a, 17);
    const std::vector<double> expected = naivePool(V, a);
    const int B = static_cast<int>(a.stack * (a.FFTSize / 2 + 1));
    const int T = static_cast<int>(a.numFrames);

    pl_PicturePanel whole = pl_picturePanel(a, 3);
    pl_picturePanelAddSpectrogram(whole, V.data(), 0);
    EXPECT_EQ(whole.peak, expected);

    pl_PicturePanel blocked = pl_picturePanel(a, 2);
    const std::vector<double> Vb = testutil::frameBlocked(V, B, T, pc.frameBlock);
    pl_picturePanelAddSpectrogram(blocked, Vb.data(), pc.frameBlock);
    EXPECT_EQ(blocked.peak, expected);

    // Handed over a few frames at a time (one, or more than a few), last first.
    for (size_t step : {size_t{1}, size_t{13}}) {
        pl_PicturePanel streamed = pl_picturePanel(a);
        // Walks back from the last frame. 58 frames in steps of 13 start at 45, 32, 19 and 6, then
        // a short piece of 6 frames starts at 0; the guard on first stops the unsigned subtraction
        // from wrapping. A pixel column whose frames fall in different pieces must keep its
        // maximum across calls.
        for (size_t end = a.numFrames; end > 0;) {
            const size_t first = end > step ? end - step : 0, n = end - first;
            std::vector<double> block(static_cast<size_t>(B) * n);
            // The piece is packed tightly: its rows are n apart, not numFrames as in V.
            for (size_t b = 0; b < static_cast<size_t>(B); ++b)
                for (size_t j = 0; j < n; ++j)
                    block[b * n + j] = V[b * a.numFrames + first + j];
            pl_picturePanelAdd(streamed, block.data(), first, n);
            end = first;
        }
        EXPECT_EQ(streamed.peak, expected) << step << " frames at a time";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PicturePooling, testing::ValuesIn(kPoolCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Entries are packed as 0xRRGGBB. Besides the two end colours, the test demands that relative
// luminance rise strictly, so two neighbouring entries of equal brightness would fail.
TEST(PictureColours, MagmaFromDarkToLightStepByStep) {
    const uint32_t* map = pl_pictureColourMap();
    EXPECT_EQ(map[0], 0x000004u);
    EXPECT_EQ(map[255], 0xfcfdbfu);
    auto luminance = [](uint32_t c) {
        // Undoes the sRGB transfer curve, because the luminance weights apply to linear light and
        // not to the stored channel values.
        auto lin = [](double v) {
            return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
        };
        // Red is shifted but not masked, so this relies on the top byte of an entry being zero.
        return 0.2126 * lin((c >> 16) / 255.0) + 0.7152 * lin(((c >> 8) & 0xff) / 255.0) +
               0.0722 * lin((c & 0xff) / 255.0);
    };
    for (int i = 1; i < 256; ++i)
        EXPECT_GT(luminance(map[i]), luminance(map[i - 1])) << "entry " << i;
}

// ---- A factorised fixture ---------------------------------------------------
constexpr double kRate = 16000.0;
// kSamples is exactly one second at kRate, so the times given to addTone are also fractions of the
// signal.
constexpr int kN = 1024, kHop = 256, kSamples = 16000;
constexpr double kToneA = 500.0, kToneB = 3000.0;  // bins 32 and 192

// A sine of frequency f sounding over [from, to) of the second.
void addTone(std::vector<double>& x, double f, double from, double to) {
    // Adds to what is there, so tones may overlap in one signal. The caller's vector must reach to
    // * kRate samples: 0.4 to 1.0 covers samples 6400 to 15999.
    for (size_t i = static_cast<size_t>(from * kRate); i < static_cast<size_t>(to * kRate); ++i)
        x[i] += 0.4 * std::sin(2.0 * std::numbers::pi * f * static_cast<double>(i) / kRate);
}

// One picture row: tone A over the first 60 % and tone B over the last 60 %,
// both in the one channel, or A in channel 1 and B in channel 2 of a linked
// pair; factorised with k = 2 and recombined by swapping the envelopes.
struct Fixture {
    // The row holds pointers to this object's own panels, factors and index vectors. A copied
    // Fixture would have a row still pointing into the original, and a copied row is valid only
    // while its Fixture lives.
    pl_PictureAxes axes;
    std::vector<double> W, H;
    std::vector<uint64_t> basisIndex{0, 1}, activationIndex{1, 0};
    pl_PicturePanel source, output;
    pl_PictureRow row;

    explicit Fixture(size_t stack, int threads = 2) {
        // 16000 / 256 is 62 in integers, less 4 gives 58 frames. The last ends at sample 57 * 256
        // + 1024 = 15616, inside the signal.
        const size_t numFrames = kSamples / kHop - 4, numBins = kN / 2 + 1;
        axes = {kRate, kN, kHop, numFrames, stack};
        std::vector<std::vector<double>> signals(stack, std::vector<double>(kSamples, 0.0));
        addTone(signals[0], kToneA, 0.0, 0.6);
        // With one channel, stack - 1 is 0 and tone B joins tone A in the same signal; with two it
        // has the second channel to itself.
        addTone(signals[stack - 1], kToneB, 0.4, 1.0);
        // The 10 is the base-2 logarithm of kN = 1024 and has to change along with it.
        pf_FFTSetup setup = vDSP_create_fftsetupD(10, kFFTRadix2);
        std::vector<double> V(stack * numBins * numFrames);
        // The channels' spectrograms are stored one after the other, which makes V a single matrix
        // of stack * numBins rows. A linked pair is thus factorised as one, with a shared H.
        for (size_t s = 0; s < stack; ++s)
            ko_magnitudeSpectrogram(setup, signals[s].data(), kN, static_cast<int>(numFrames), kHop,
                                    0, 2, V.data() + s * numBins * numFrames);
        vDSP_destroy_fftsetupD(setup);
        const int rows = static_cast<int>(stack * numBins);
        W.resize(stack * numBins * 2);
        H.resize(2 * numFrames);
        pf_Random rng;
        // The fixed seed gives separately built Fixtures the same starting point, which the test
        // that compares pictures across thread counts depends on. The threads argument reaches the
        // panels but not the factorisation.
        pf_initPrivateRandom(rng, 5);
        ko_klNMF(V.data(), 0, rows, static_cast<int>(numFrames), 2, 100, 2, rng, W.data(),
                 H.data());
        source = pl_picturePanel(axes, threads);
        pl_picturePanelAddSpectrogram(source, V.data(), 0);
        // Sums the outer products of the plan: W's column 0 with H's row 1, plus column 1 with row
        // 0, so each spectral shape takes the other's envelope.
        std::vector<double> out(V.size(), 0.0);
        for (size_t i = 0; i < 2; ++i)
            for (size_t b = 0; b < static_cast<size_t>(rows); ++b)
                for (size_t t = 0; t < numFrames; ++t)
                    out[b * numFrames + t] +=
                        W[b * 2 + basisIndex[i]] * H[activationIndex[i] * numFrames + t];
        output = pl_picturePanel(axes, threads);
        pl_picturePanelAddSpectrogram(output, out.data(), 0);
        row.label = stack == 1 ? "channel 1" : "channels 1 and 2";
        row.source = &source;
        row.output = &output;
        row.W = W.data();
        row.H = H.data();
        row.k = 2;
        row.basisIndex = basisIndex.data();
        row.activationIndex = activationIndex.data();
        row.planSize = 2;
    }
    // The run stores a pointer into the given vector, which must therefore outlive it; callers
    // pass a named vector, not a temporary.
    pl_PictureRun run(const std::vector<pl_PictureRow>& rows) const {
        pl_PictureRun r;
        r.title = "tones.wav  scramble  k=2  window 0.064 s  overlap 0.75";
        r.axes = axes;
        r.rows = rows.data();
        r.numRows = rows.size();
        return r;
    }
};

struct SizeCase {
    size_t stack, rows;
};
const SizeCase kSizeCases[] = {{1, 1}, {1, 2}, {2, 1}};

// One row gives a height of 624 and two give 1212. Each case writes to the same path, so one file
// is expected in the folder at the end.
TEST(Picture, DecodesAtTheDocumentedSize) {
    testutil::TempDir dir;
    for (const SizeCase& sc : kSizeCases) {
        const Fixture f(sc.stack);
        const std::vector<pl_PictureRow> rows(sc.rows, f.row);
        const std::string path = dir.file("run.png");
        ASSERT_EQ(pl_writePicture(path.c_str(), f.run(rows)), 0);
        const Decoded d = decodePng(path);
        EXPECT_EQ(d.width, 1600) << "stack " << sc.stack << ", rows " << sc.rows;
        EXPECT_EQ(d.height, 36 + 588 * static_cast<int>(sc.rows));
        EXPECT_EQ(pl_pictureHeight(sc.rows), d.height);
    }
    // Nothing but the picture is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator{}),
              1);
}

// Extremes of the geometry and of the factorisation draw at the documented
// size: one frame and the shortest transform, more components than pixels,
// a target basis of other width, silence.
struct OddCase {
    // A basisColumns that differs from k is what makes a case use a separate target basis; where
    // they are equal, the plan picks from W.
    const char* name;
    pl_PictureAxes axes;
    size_t k, basisColumns;
    bool silent;
};
const OddCase kOddCases[] = {
    {"oneFrameTwoPointFFT", {8000.0, 2, 1, 1, 1}, 1, 1, false},
    {"manyComponents", {44100.0, 256, 64, 900, 1}, 1000, 1000, false},
    {"linkedTargetBasis", {48000.0, 128, 32, 50, 2}, 7, 3, false},
    {"silence", {22050.0, 64, 16, 30, 1}, 4, 4, true},
};

TEST(Picture, OddShapesDrawAtTheDocumentedSize) {
    testutil::TempDir dir;
    for (const OddCase& oc : kOddCases) {
        SCOPED_TRACE(oc.name);
        const pl_PictureAxes& a = oc.axes;
        const size_t rows = a.stack * (a.FFTSize / 2 + 1);
        std::vector<double> V = randomSpectrogram(a, 3);
        std::vector<double> W(rows * oc.k, 0.5), H(oc.k * a.numFrames, 0.25);
        std::vector<double> basis(rows * oc.basisColumns, 0.125);
        if (oc.silent)
            for (auto* v : {&V, &W, &H, &basis})
                std::fill(v->begin(), v->end(), 0.0);
        std::vector<uint64_t> basisIndex(oc.k), activationIndex(oc.k);
        for (size_t i = 0; i < oc.k; ++i) {
            // Wraps round a basis narrower than the plan: 7 components over 3 columns give 0, 1,
            // 2, 0, 1, 2, 0. With equal widths the index is just i. The activations run in reverse
            // order.
            basisIndex[i] = i % oc.basisColumns;
            activationIndex[i] = oc.k - 1 - i;
        }
        pl_PicturePanel panel = pl_picturePanel(a);
        pl_picturePanelAddSpectrogram(panel, V.data(), 0);
        pl_PictureRow row;
        // One panel serves as both source and output, as this test checks the picture's size and
        // not its content.
        row.source = row.output = &panel;
        row.W = W.data();
        row.H = H.data();
        row.k = oc.k;
        row.basisIndex = basisIndex.data();
        row.activationIndex = activationIndex.data();
        row.planSize = oc.k;
        if (oc.basisColumns != oc.k) {
            row.basis = basis.data();
            row.basisColumns = oc.basisColumns;
            row.basisIsTarget = true;
        }
        pl_PictureRun run;
        run.axes = a;
        run.rows = &row;
        run.numRows = 1;
        const std::string path = dir.file(std::string(oc.name) + ".png");
        ASSERT_EQ(pl_writePicture(path.c_str(), run), 0);
        const Decoded d = decodePng(path);
        EXPECT_EQ(d.width, 1600);
        EXPECT_EQ(d.height, pl_pictureHeight(1));
    }
}

// Reads the drawn shapes back from the decoded pixels and expects each component's brightest row
// to be where its tone's frequency maps on the axis.
TEST(Picture, ShapesOfTwoTonesPeakAtTheTonesRows) {
    testutil::TempDir dir;
    for (size_t stack : {1, 2}) {
        SCOPED_TRACE(stack == 1 ? "one channel" : "linked pair");
        const Fixture f(stack);
        const std::vector<pl_PictureRow> rows{f.row};
        const std::string path = dir.file("tones.png");
        ASSERT_EQ(pl_writePicture(path.c_str(), f.run(rows)), 0);
        const Decoded d = decodePng(path);
        ASSERT_EQ(d.width, 1600);
        const pl_PictureRect shapes = pl_pictureRowLayout(0).shapes;
        const int P = pl_pictureAxisRows(stack);
        // Tone B sits in the lower half of a linked pair.
        const int rowA = shapes.y + pictureRowOf(kToneA, kRate, kN, P);
        // For one channel the half index is 0, so the same expression serves both cases.
        const int rowB =
            shapes.y + pl_pictureAxisTop(stack, stack - 1) + pictureRowOf(kToneB, kRate, kN, P);
        // (The gap between the halves has no colour of the map.)
        std::vector<int> found = testutil::stripPeaks(d, shapes, 2, {rowA, rowB});
        // The factorisation may find the tones in either order, so the strips are compared as a
        // sorted pair. Which row comes first also depends on the case: B lies above A on a single
        // axis, but below it in a linked pair.
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, (std::vector<int>{std::min(rowA, rowB), std::max(rowA, rowB)}));
    }
}

// The first pass stores its bytes and compares them with themselves; the second, with 4 threads,
// is the real comparison. The whole file is compared, not just the decoded pixels.
TEST(Picture, SameBytesWhateverTheThreadCount) {
    testutil::TempDir dir;
    std::string first;
    for (int threads : {1, 4}) {
        const Fixture f(1, threads);
        const std::vector<pl_PictureRow> rows{f.row, f.row};
        const std::string path = dir.file("t.png");
        ASSERT_EQ(pl_writePicture(path.c_str(), f.run(rows)), 0);
        const std::string bytes = testutil::readFile(path);
        if (first.empty())
            first = bytes;
        EXPECT_EQ(bytes, first) << threads << " threads";
    }
}

TEST(Picture, UnwritablePathIsOneErrorLineAndNoFile) {
    testutil::TempDir dir;
    const Fixture f(1);
    const std::vector<pl_PictureRow> rows{f.row};
    // The folder "missing" is never created, so the file cannot be opened for writing.
    const std::string path = dir.file("missing/run.png");
    // Capture surrounds just the call and ends before the expectations, so that their own output
    // is not caught with the error line.
    testing::internal::CaptureStdout();
    const int status = pl_writePicture(path.c_str(), f.run(rows));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, -1);
    EXPECT_EQ(out, "Error: could not write picture " + path + ".\n");
    // An empty folder shows that neither a partial file nor the missing directory was created.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
