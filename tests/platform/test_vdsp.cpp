// The vector facade: element-wise routines on small tables, the reductions and
// the index sort with their NaN rules, the matrix product against the plain
// loop, and the real FFT against the direct DFT.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pf_vdsp.h"
#include "ref_vdsp.h"

namespace {

// Runs each routine on small buffers and compares the result with values worked by hand, with the
// plain loops of ref_vdsp.h, or with a second run of the same routine. Output buffers mostly start
// as NaN or a sentinel, so a skipped element or an overwritten gap shows up in the comparison.
// Random input comes from generators with fixed seeds, and the order of draws fixes the data. The
// FFT tests create a setup, hand it to in-place transforms on split real and imaginary arrays, and
// let a SetupPtr destroy it. The reference routines are themselves checked by hand, since the
// larger tests take their results as the truth.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---- Element-wise ---------------------------------------------------------

const std::vector<double> kA = {3.0, -5.0, 0.75, 8.0};
// Paired with kA these are the legs of right triangles, so vdistD has exact answers: (3, 4) gives
// 5, (-5, 12) gives 13, (0.75, -1) gives 1.25 and (8, 15) gives 17. No element is zero, because
// vdivD divides by them.
const std::vector<double> kB = {4.0, 12.0, -1.0, 15.0};
// The scalar routines take their scalar by address. At namespace scope the lambdas in the table
// can use &kS without capturing anything.
const double kS = 2.0;

// One routine behind a common signature, so that a single test body can run them all contiguous,
// in place and strided. Routines with a scalar operand ignore the B pointer and its stride.
struct ElementwiseCase {
    const char* name;
    // C = op(A, B) with the given strides over kA.size() elements.
    std::function<void(const double*, pf_Stride, const double*, pf_Stride, double*, pf_Stride,
                       pf_Length)>
        run;
    // The values for kA, kB and kS in element order. They hold for every choice of strides, since
    // strides change only where the elements lie.
    std::vector<double> expected;
};

// Each lambda maps the common (A, B, C) order to the routine's own argument order. A new entry
// needs one expected value per element of kA, because the test indexes expected up to kA.size().
std::vector<ElementwiseCase> elementwiseCases() {
    return {
        {"vaddD",
         [](const double* a, pf_Stride ia, const double* b, pf_Stride ib, double* c, pf_Stride ic,
            pf_Length n) { vDSP_vaddD(a, ia, b, ib, c, ic, n); },
         {7.0, 7.0, -0.25, 23.0}},
        {"vmulD",
         [](const double* a, pf_Stride ia, const double* b, pf_Stride ib, double* c, pf_Stride ic,
            pf_Length n) { vDSP_vmulD(a, ia, b, ib, c, ic, n); },
         {12.0, -60.0, -0.75, 120.0}},
        // The divisor comes first: this computes A / B.
        {"vdivD",
         [](const double* a, pf_Stride ia, const double* b, pf_Stride ib, double* c, pf_Stride ic,
            pf_Length n) { vDSP_vdivD(b, ib, a, ia, c, ic, n); },
         {0.75, -5.0 / 12.0, -0.75, 8.0 / 15.0}},
        {"vsaddD",
         [](const double* a, pf_Stride ia, const double*, pf_Stride, double* c, pf_Stride ic,
            pf_Length n) { vDSP_vsaddD(a, ia, &kS, c, ic, n); },
         {5.0, -3.0, 2.75, 10.0}},
        {"vsmulD",
         [](const double* a, pf_Stride ia, const double*, pf_Stride, double* c, pf_Stride ic,
            pf_Length n) { vDSP_vsmulD(a, ia, &kS, c, ic, n); },
         {6.0, -10.0, 1.5, 16.0}},
        {"vsdivD",
         [](const double* a, pf_Stride ia, const double*, pf_Stride, double* c, pf_Stride ic,
            pf_Length n) { vDSP_vsdivD(a, ia, &kS, c, ic, n); },
         {1.5, -2.5, 0.375, 4.0}},
        {"vdistD",
         [](const double* a, pf_Stride ia, const double* b, pf_Stride ib, double* c, pf_Stride ic,
            pf_Length n) { vDSP_vdistD(a, ia, b, ib, c, ic, n); },
         {5.0, 13.0, 1.25, 17.0}},
    };
}

// Spreads v over every stride-th element of a buffer filled with a sentinel.
std::vector<double> spread(const std::vector<double>& v, size_t stride, double fill) {
    // The buffer has a gap after the last element too: {3, -5} with stride 2 and fill 9 becomes
    // {3, 9, -5, 9}. A caller can therefore check 2 * i + 1 for every i without leaving the
    // buffer.
    std::vector<double> out(v.size() * stride, fill);
    for (size_t i = 0; i < v.size(); ++i) {
        out[i * stride] = v[i];
    }
    return out;
}

TEST(VdspElementwise, ContiguousInPlaceAndStrided) {
    const pf_Length n = kA.size();
    for (const ElementwiseCase& c : elementwiseCases()) {
        SCOPED_TRACE(c.name);
        std::vector<double> out(n, kNaN);
        // The output starts as NaN, which compares equal to nothing, so an element the routine
        // fails to write cannot pass.
        c.run(kA.data(), 1, kB.data(), 1, out.data(), 1, n);
        for (size_t i = 0; i < n; ++i) {
            EXPECT_DOUBLE_EQ(out[i], c.expected[i]) << "element " << i;
        }

        // Result written over the first operand.
        std::vector<double> inPlace = kA;
        // Input and output are the same memory here, so a routine that wrote an element before it
        // had finished reading it would fail. For vdivD the overwritten operand is the dividend,
        // its second argument pair.
        c.run(inPlace.data(), 1, kB.data(), 1, inPlace.data(), 1, n);
        for (size_t i = 0; i < n; ++i) {
            EXPECT_DOUBLE_EQ(inPlace[i], c.expected[i]) << "in place, element " << i;
        }

        // Strides 2, 3 and 2; the gaps must stay untouched.
        const std::vector<double> a = spread(kA, 2, 1e300);
        // The three strides are not all alike, so mixing up those of A and B is caught as well. A
        // gap value of 1e300 read by mistake pushes the result far from the expected one.
        const std::vector<double> b = spread(kB, 3, 1e300);
        std::vector<double> strided(n * 2, -7.0);
        c.run(a.data(), 2, b.data(), 3, strided.data(), 2, n);
        for (size_t i = 0; i < n; ++i) {
            EXPECT_DOUBLE_EQ(strided[2 * i], c.expected[i]) << "strided, element " << i;
            EXPECT_EQ(strided[2 * i + 1], -7.0) << "gap " << i;
        }

        // N = 0 writes nothing.
        std::vector<double> untouched(n, -7.0);
        c.run(kA.data(), 1, kB.data(), 1, untouched.data(), 1, 0);
        EXPECT_EQ(untouched, std::vector<double>(n, -7.0));
    }
}

TEST(VdspElementwise, FillAndRamp) {
    const double s = -1.25;
    std::vector<double> filled(5, 0.0);
    // The fill value goes in by address, like the scalars of the element-wise routines.
    vDSP_vfillD(&s, filled.data(), 1, filled.size());
    EXPECT_EQ(filled, std::vector<double>(5, -1.25));

    const double a = 1.0;
    const double b = 0.5;
    std::vector<double> ramp(5, 0.0);
    vDSP_vrampD(&a, &b, ramp.data(), 1, ramp.size());
    // Exact comparison is sound because 1.0, 0.5 and all five sums are represented exactly in
    // binary.
    EXPECT_EQ(ramp, (std::vector<double>{1.0, 1.5, 2.0, 2.5, 3.0}));

    // Element n is a + n*b itself, not a running sum that drifts.
    const double zero = 0.0;
    const double tenth = 0.1;
    std::vector<double> long_ramp(100000);
    vDSP_vrampD(&zero, &tenth, long_ramp.data(), 1, long_ramp.size());
    for (size_t n : {size_t{1}, size_t{3}, size_t{999}, size_t{99999}}) {
        // With a start of 0 the addition rounds nothing, so the element must equal the single
        // rounded product n * 0.1 to the last bit. A running sum would round at each step on its
        // way to element 99999.
        EXPECT_EQ(long_ramp[n], static_cast<double>(n) * 0.1) << "element " << n;
    }
}

// ---- Reductions -----------------------------------------------------------

TEST(VdspReduce, SumsOfSquaresMeansAndMagnitudes) {
    // Inputs are small whole numbers, so results are compared exactly: {-7, 1, 3} gives 49 + 1 + 9
    // = 59, a mean of -3 / 3 = -1 and a magnitude of 7. The empty input must give 0 from all
    // three, the mean included, where a plain 0 / 0 would be NaN. The sign of a zero is not
    // checked, as -0.0 equals 0.0.
    struct Case {
        std::vector<double> a;
        double sumSquares;
        double mean;
        double maxMagnitude;
    };
    const std::vector<Case> cases = {
        {{3.0, -4.0}, 25.0, -0.5, 4.0},
        {{1.0, 2.0, 3.0, 6.0}, 50.0, 3.0, 6.0},
        {{-7.0, 1.0, 3.0}, 59.0, -1.0, 7.0},
        {{-0.0}, 0.0, 0.0, 0.0},
        {{}, 0.0, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.a));
        // Reset to NaN before every call, so that a routine returning early on the empty input
        // without storing its 0 fails.
        double v = kNaN;
        vDSP_svesqD(c.a.data(), 1, &v, c.a.size());
        EXPECT_EQ(v, c.sumSquares);
        v = kNaN;
        vDSP_meanvD(c.a.data(), 1, &v, c.a.size());
        EXPECT_EQ(v, c.mean);
        v = kNaN;
        vDSP_maxmgvD(c.a.data(), 1, &v, c.a.size());
        EXPECT_EQ(v, c.maxMagnitude);
    }
}

TEST(VdspReduce, MaxIndexTakesFirstOfTiesAndNeverNaN) {
    // The index is that of the first largest number, with NaNs skipped but still counted: {NaN,
    // -3, NaN, -3} gives -3 at 1. The pair of negative infinities catches a search that starts at
    // minus infinity and takes only strictly larger values, since it would never store an index.
    struct Case {
        std::vector<double> a;
        double max;
        pf_Length index;
    };
    const std::vector<Case> cases = {
        {{5.0}, 5.0, 0},
        {{1.0, 3.0, 3.0, 2.0}, 3.0, 1},
        {{-1.0, -2.0}, -1.0, 0},
        {{-kInf, -kInf}, -kInf, 0},
        {{2.0, 7.0, 7.0, 7.0}, 7.0, 1},
        {{kNaN, 1.0, 2.0}, 2.0, 2},
        {{2.0, kNaN, 5.0, kNaN}, 5.0, 2},
        {{kNaN, -3.0, kNaN, -3.0}, -3.0, 1},
        {{kInf, kNaN, kInf}, kInf, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.a));
        double v = 0.0;
        // 99 lies outside every input, so an index left unwritten cannot be mistaken for a result.
        pf_Length i = 99;
        vDSP_maxviD(c.a.data(), 1, &v, &i, c.a.size());
        EXPECT_EQ(v, c.max);
        EXPECT_EQ(i, c.index);
    }

    // With no number to choose, the rule is a NaN value and index 0, so the index is still within
    // the input.
    const std::vector<double> allNaN = {kNaN, kNaN, kNaN};
    double v = 0.0;
    pf_Length i = 99;
    vDSP_maxviD(allNaN.data(), 1, &v, &i, allNaN.size());
    EXPECT_TRUE(std::isnan(v));
    EXPECT_EQ(i, 0u);
}

// ---- Index sort -----------------------------------------------------------

std::vector<pf_Length> sortedIndices(const std::vector<double>& keys, std::vector<pf_Length> start,
                                     int order) {
    // The sort rearranges the index list in place and only reads the keys. The list is taken by
    // value, so the caller's starting order survives for the stability checks. An order of 1 sorts
    // upwards, -1 downwards.
    vDSP_vsortiD(keys.data(), start.data(), nullptr, start.size(), order);
    return start;
}

// From identity, upwards: 0.0 stands at 5, 1.0 at 1 and 4, 2.0 at 0, 2 and 7, and the NaNs at 3
// and 6 close the list. Downwards the groups of numbers swap places, but the order within a group
// does not, and the NaNs stay last. Reversing an ascending result would therefore be wrong on both
// counts.
TEST(VdspSort, StableWithNaNLastInBothOrders) {
    const std::vector<double> keys = {2.0, 1.0, 2.0, kNaN, 1.0, 0.0, kNaN, 2.0};
    const std::vector<pf_Length> identity = {0, 1, 2, 3, 4, 5, 6, 7};
    const std::vector<pf_Length> reversed = {7, 6, 5, 4, 3, 2, 1, 0};
    struct Case {
        std::vector<pf_Length> start;
        int order;
        std::vector<pf_Length> expected;
    };
    const std::vector<Case> cases = {
        {identity, 1, {5, 1, 4, 0, 2, 7, 3, 6}},
        {identity, -1, {0, 2, 7, 1, 4, 5, 3, 6}},
        // Equal keys keep the order they have in I, not index order.
        {reversed, 1, {5, 4, 1, 7, 2, 0, 6, 3}},
        {reversed, -1, {7, 2, 0, 4, 1, 5, 6, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.start) + " order " + std::to_string(c.order));
        const std::vector<double> before = keys;
        EXPECT_EQ(sortedIndices(keys, c.start, c.order), c.expected);
        for (size_t i = 0; i < keys.size(); ++i) {
            // NaN is not equal to itself, so the two NaN keys need the second half of the
            // condition.
            EXPECT_TRUE(keys[i] == before[i] || (std::isnan(keys[i]) && std::isnan(before[i])));
        }
    }
    // Empty vectors may hand over null pointers, which must be harmless with a length of 0.
    EXPECT_EQ(sortedIndices({}, {}, 1), std::vector<pf_Length>{});
    EXPECT_EQ(sortedIndices({kNaN}, {0}, -1), std::vector<pf_Length>{0});
}

TEST(VdspSort, ManyTiesAndNaNsKeepOrderRules) {
    const uint32_t seed = 1234567;
    std::printf("VdspSort seed %u\n", seed);
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> pick(0, 9);
    std::vector<double> keys(500);
    for (double& k : keys) {
        const int r = pick(gen);
        // Draws 0 and 1 become NaN, about a fifth of the keys; 2 to 9 fold onto 0, 1, 2 and 3, two
        // draws each. With 500 keys every value is repeated many times, so ties are the common
        // case.
        k = r < 2 ? kNaN : static_cast<double>(r % 4);
    }
    for (int order : {1, -1}) {
        std::vector<pf_Length> start(keys.size());
        for (size_t i = 0; i < start.size(); ++i) {
            start[i] = (i * 37) % start.size();  // a permutation, 37 coprime to 500
        }
        std::vector<size_t> position(keys.size());
        for (size_t i = 0; i < start.size(); ++i) {
            // The inverse of start: where each index stood before the sort. Stability is judged by
            // this and not by the index itself: start[1] is 37 and start[14] is 518 % 500 = 18, so
            // on equal keys 37 must come before 18.
            position[start[i]] = i;
        }
        const std::vector<pf_Length> out = sortedIndices(keys, start, order);
        std::vector<pf_Length> check = out;
        std::sort(check.begin(), check.end());
        for (size_t i = 0; i < check.size(); ++i) {
            // Sorted, the output must read 0, 1, 2 and so on, which rules out lost and repeated
            // indices. It is an ASSERT because the loop below uses the indices as subscripts.
            ASSERT_EQ(check[i], i) << "not a permutation";
        }
        for (size_t i = 1; i < out.size(); ++i) {
            const double prev = keys[out[i - 1]];
            const double cur = keys[out[i]];
            // Checking neighbours is enough, as the order is transitive. After a NaN only another
            // NaN may follow, in starting order. A number followed by a NaN matches neither
            // branch: that is the one allowed change from numbers to NaNs.
            if (std::isnan(prev)) {
                ASSERT_TRUE(std::isnan(cur)) << "number after NaN at " << i;
                ASSERT_LT(position[out[i - 1]], position[out[i]]) << "NaNs reordered at " << i;
            } else if (!std::isnan(cur)) {
                ASSERT_TRUE(order == 1 ? prev <= cur : prev >= cur) << "out of order at " << i;
                if (prev == cur) {
                    ASSERT_LT(position[out[i - 1]], position[out[i]]) << "tie reordered at " << i;
                }
            }
        }
    }
}

// ---- Matrices -------------------------------------------------------------

std::vector<double> randomValues(size_t count, std::mt19937_64& gen) {
    // Values lie in [-1, 1) and are drawn from the caller's generator, which moves on. Adding or
    // reordering calls in a test changes all the data drawn after them.
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    std::vector<double> v(count);
    for (double& x : v) {
        x = dist(gen);
    }
    return v;
}

TEST(VdspMatrix, ReferenceProductByHand) {
    const std::vector<double> a = {1, 2, 3, 4, 5, 6};     // 2 x 3
    const std::vector<double> b = {7, 8, 9, 10, 11, 12};  // 3 x 2
    std::vector<double> c(4, kNaN);
    // The sizes are rows, columns and inner dimension of the product, here 2, 2 and 3. The first
    // element is 1*7 + 2*9 + 3*11 = 58, the last 4*8 + 5*10 + 6*12 = 154.
    ref_mmulD(a.data(), b.data(), c.data(), 2, 2, 3);
    EXPECT_EQ(c, (std::vector<double>{58, 64, 139, 154}));
}

TEST(VdspMatrix, ProductMatchesPlainLoop) {
    const uint64_t seed = 42;
    std::printf("VdspMatrix seed %llu\n", static_cast<unsigned long long>(seed));
    std::mt19937_64 gen(seed);
    struct Shape {
        // A is m x p, B is p x n and the result m x n, with the inner dimension p given last.
        pf_Length m, n, p;
    };
    const std::vector<Shape> shapes = {
        {1, 1, 1},    {3, 4, 5},     {7, 1, 3},   {1, 8, 4}, {5, 6, 1},  // outer product
        {33, 17, 65}, {129, 70, 30}, {2, 300, 2},
    };
    for (const Shape& s : shapes) {
        SCOPED_TRACE(std::to_string(s.m) + "x" + std::to_string(s.n) + " inner " +
                     std::to_string(s.p));
        const std::vector<double> a = randomValues(s.m * s.p, gen);
        const std::vector<double> b = randomValues(s.p * s.n, gen);
        std::vector<double> fast(s.m * s.n, kNaN);  // must be overwritten, NaN included
        std::vector<double> slow(s.m * s.n, kNaN);
        vDSP_mmulD(a.data(), 1, b.data(), 1, fast.data(), 1, s.m, s.n, s.p);
        ref_mmulD(a.data(), b.data(), slow.data(), s.m, s.n, s.p);
        for (size_t i = 0; i < fast.size(); ++i) {
            // Each element is a sum of p products no larger than 1 in magnitude, and the two sides
            // may add them in different orders. The allowed rounding difference therefore grows
            // with p: 3e-12 for an inner size of 30.
            ASSERT_NEAR(fast[i], slow[i], 1e-13 * static_cast<double>(s.p)) << "element " << i;
        }
    }
}

TEST(VdspMatrix, ProductWithEmptyDimensions) {
    const std::vector<double> a(12, 1.0);
    const std::vector<double> b(12, 1.0);
    // Inner dimension 0: the product is all zeros, whatever C held.
    std::vector<double> c(12, kNaN);
    vDSP_mmulD(a.data(), 1, b.data(), 1, c.data(), 1, 3, 4, 0);
    EXPECT_EQ(c, std::vector<double>(12, 0.0));
    std::vector<double> r(12, kNaN);
    ref_mmulD(a.data(), b.data(), r.data(), 3, 4, 0);
    EXPECT_EQ(r, std::vector<double>(12, 0.0));
    // No rows or no columns: nothing written.
    std::vector<double> untouched(12, -3.0);
    vDSP_mmulD(a.data(), 1, b.data(), 1, untouched.data(), 1, 0, 4, 3);
    vDSP_mmulD(a.data(), 1, b.data(), 1, untouched.data(), 1, 3, 0, 3);
    EXPECT_EQ(untouched, std::vector<double>(12, -3.0));
}

TEST(VdspMatrix, Transpose) {
    const std::vector<double> a = {1, 2, 3, 4, 5, 6};  // 2 x 3
    std::vector<double> c(6, kNaN);
    // The two sizes describe the result, not the source: rows of C first, then its columns.
    // Swapping them would still fit the buffer of 6 but scramble the order.
    vDSP_mtransD(a.data(), 1, c.data(), 1, 3, 2);  // C is 3 x 2
    EXPECT_EQ(c, (std::vector<double>{1, 4, 2, 5, 3, 6}));

    // Sizes that straddle any blocking of the loops.
    for (auto [m, n] : {std::pair<size_t, size_t>{70, 45}, {1, 97}, {97, 1}, {64, 64}}) {
        SCOPED_TRACE(std::to_string(m) + "x" + std::to_string(n));
        std::vector<double> src(n * m);
        for (size_t i = 0; i < src.size(); ++i) {
            src[i] = static_cast<double>(i);
        }
        std::vector<double> dst(m * n, kNaN);
        vDSP_mtransD(src.data(), 1, dst.data(), 1, m, n);
        for (size_t i = 0; i < m; ++i) {
            for (size_t j = 0; j < n; ++j) {
                // Each source element holds its own position, so a misplaced one names where it
                // came from. For 70 x 45, dst[1 * 45 + 2] must be src[2 * 70 + 1], which is 141.
                ASSERT_EQ(dst[i * n + j], src[j * m + i]) << i << "," << j;
            }
        }
    }
}

TEST(VdspMatrix, MoveCopiesRowsWithTheirPitches) {
    const std::vector<double> a = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    std::vector<double> whole(10, kNaN);
    vDSP_mmovD(a.data(), whole.data(), 5, 2, 5, 5);
    EXPECT_EQ(whole, a);

    // 3 values of each of 2 rows, source pitch 5, destination pitch 4.
    std::vector<double> part(8, -1.0);
    // The second row is read from a[5], which is 6, and written from part[4] on. Elements 3 and 7
    // belong to the destination pitch but not to the copied columns, so they keep their -1.
    vDSP_mmovD(a.data(), part.data(), 3, 2, 5, 4);
    EXPECT_EQ(part, (std::vector<double>{1, 2, 3, -1, 6, 7, 8, -1}));
}

// ---- Window ---------------------------------------------------------------

TEST(VdspWindow, FullBlackmanStartsAtZeroAndIsNeverNegative) {
    std::vector<double> w;
    for (pf_Length n = 2; n <= 8192; ++n) {
        // Refilled with NaN for every size, so no value from the previous, shorter window can
        // stand in for one that was not written.
        w.assign(n, kNaN);
        vDSP_blkman_windowD(w.data(), n, 0);
        // Worked out in doubles, 0.42 - 0.5 + 0.08 comes to about -1.4e-17 and not 0. The exact
        // zero and the lower bound therefore ask more than the tolerance on the formula below
        // does.
        ASSERT_EQ(w[0], 0.0) << "N = " << n;
        ASSERT_GE(*std::min_element(w.begin(), w.end()), 0.0) << "N = " << n;
        // n & (n - 1) is 0 only for powers of two here: 2048 & 2047 is 0 and gets the full check,
        // while 1500 stops after the start and the sign.
        if (n > 1024 && (n & (n - 1)) != 0) {
            continue;  // the formula itself is checked on the smaller and the FFT sizes
        }
        double worst = 0.0;
        for (size_t i = 0; i < n; ++i) {
            // The divisor is n, not n - 1, so the window is periodic and its last element is not a
            // second zero. For even n the middle has x = pi, which gives 0.42 + 0.5 + 0.08 = 1.
            const double x = 2.0 * std::numbers::pi * static_cast<double>(i) / n;
            const double formula = 0.42 - 0.5 * std::cos(x) + 0.08 * std::cos(2.0 * x);
            worst = std::max(worst, std::fabs(w[i] - formula));
        }
        ASSERT_LT(worst, 1e-15) << "N = " << n;
        if (n % 2 == 0) {
            ASSERT_NEAR(w[n / 2], 1.0, 1e-15) << "N = " << n;  // the peak, not a half window
        }
    }
    double one = kNaN;
    vDSP_blkman_windowD(&one, 1, 0);
    EXPECT_EQ(one, 0.0);
}

// ---- FFT ------------------------------------------------------------------

using FFTFunction = std::function<void(const pf_SplitComplex*, pf_Length, pf_FFTDirection)>;

// Lets unique_ptr return the setup through the library's own call. The setup has to outlive every
// transform that uses it, so tests keep the SetupPtr in the enclosing scope.
struct SetupDeleter {
    void operator()(OpaqueFFTSetupD* s) const { vDSP_destroy_fftsetupD(s); }
};
using SetupPtr = std::unique_ptr<OpaqueFFTSetupD, SetupDeleter>;

// Sizes are given as exponents of two. The smallest accepted is 1, for N = 2, which fills a single
// split pair; 0 and 31 are refused, as is a radix of 5. Refusal is a null result, so the other
// tests check for null before transforming, and destroying null must do nothing.
TEST(VdspFft, SetupRefusesImpossibleSizes) {
    EXPECT_EQ(vDSP_create_fftsetupD(0, kFFTRadix2), nullptr);
    EXPECT_EQ(vDSP_create_fftsetupD(31, kFFTRadix2), nullptr);
    EXPECT_EQ(vDSP_create_fftsetupD(4, 5), nullptr);
    SetupPtr one(vDSP_create_fftsetupD(1, kFFTRadix2));
    EXPECT_NE(one, nullptr);
    vDSP_destroy_fftsetupD(nullptr);
}

TEST(VdspFft, HandComputedSmallTransforms) {
    // Made for N = 4 but used for N = 2 as well: a setup serves its own size and the smaller ones.
    SetupPtr setup(vDSP_create_fftsetupD(2, kFFTRadix2));
    ASSERT_NE(setup, nullptr);
    // Both implementations face the same hand-worked values, which anchors the direct DFT before
    // the larger tests rely on it.
    const std::vector<std::pair<const char*, FFTFunction>> backends = {
        {"direct DFT",
         [](const pf_SplitComplex* z, pf_Length l, pf_FFTDirection d) { ref_fft_zripD(z, l, d); }},
        {"FFTW", [&setup](const pf_SplitComplex* z, pf_Length l,
                          pf_FFTDirection d) { vDSP_fft_zripD(setup.get(), z, 1, l, d); }},
    };
    struct Case {
        const char* name;
        pf_Length log2n;
        pf_FFTDirection direction;
        // Real samples are packed with the even ones in re and the odd ones in im. In a spectrum,
        // re[0] holds bin 0 and im[0] the Nyquist bin, both of them real. The N = 4 inverse thus
        // reads {1, 2}, {3, 1} as Y0 = 1, Y2 = 3, Y1 = 2 + i, with Y3 = 2 - i implied; the sum for
        // y0 is 1 + 2 + 3 + 2 = 8, with no division by N.
        std::vector<double> re, im, expectRe, expectIm;
    };
    const std::vector<Case> cases = {
        // x = {3, 5}: X0 = 8, X1 = -2, doubled.
        {"N=2 forward", 1, kFFTDirection_Forward, {3}, {5}, {16}, {-4}},
        // Y0 = 1, Y1 = 2: y = {3, -1}.
        {"N=2 inverse", 1, kFFTDirection_Inverse, {1}, {2}, {3}, {-1}},
        // x = {1, 2, 3, 4}: X = {10, -2+2i, -2, -2-2i}, doubled, Nyquist in imagp[0].
        {"N=4 forward", 2, kFFTDirection_Forward, {1, 3}, {2, 4}, {20, -4}, {-4, 4}},
        // Y0 = 1, Y1 = 2+i, Y2 = 3: y = {8, -4, 0, 0}.
        {"N=4 inverse", 2, kFFTDirection_Inverse, {1, 2}, {3, 1}, {8, 0}, {-4, 0}},
    };
    for (const auto& [backend, fft] : backends) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(backend) + ", " + c.name);
            // The transform overwrites its input, so each run needs fresh copies for the second
            // implementation to start from the same data.
            std::vector<double> re = c.re;
            std::vector<double> im = c.im;
            pf_SplitComplex z{re.data(), im.data()};
            fft(&z, c.log2n, c.direction);
            for (size_t i = 0; i < re.size(); ++i) {
                EXPECT_NEAR(re[i], c.expectRe[i], 1e-14) << "realp " << i;
                EXPECT_NEAR(im[i], c.expectIm[i], 1e-14) << "imagp " << i;
            }
        }
    }
}

// The largest absolute value in either array, 0 when both are empty. The second must be at least
// as long as the first, whose size drives the loop.
double maxMagnitude(const std::vector<double>& a, const std::vector<double>& b) {
    double m = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        m = std::max({m, std::fabs(a[i]), std::fabs(b[i])});
    }
    return m;
}

TEST(VdspFft, MatchesDirectDFTForEverySize) {
    const uint64_t seed = 20240611;
    std::printf("VdspFft seed %llu\n", static_cast<unsigned long long>(seed));
    std::mt19937_64 gen(seed);
    const pf_Length maxLog2n = 12;
    SetupPtr setup(vDSP_create_fftsetupD(maxLog2n, kFFTRadix2));
    ASSERT_NE(setup, nullptr);
    for (pf_Length log2n = 1; log2n <= maxLog2n; ++log2n) {
        // The number of split pairs, half the real length: an exponent of 12 gives 2048 pairs for
        // N = 4096. The exponent must be at least 1 for the shift to make sense, which is where
        // the loop starts.
        const size_t half = size_t{1} << (log2n - 1);
        for (pf_FFTDirection dir : {kFFTDirection_Forward, kFFTDirection_Inverse}) {
            SCOPED_TRACE("N = " + std::to_string(2 * half) +
                         (dir == kFFTDirection_Forward ? " forward" : " inverse"));
            std::vector<double> re = randomValues(half, gen);
            std::vector<double> im = randomValues(half, gen);
            std::vector<double> refRe = re;
            std::vector<double> refIm = im;
            pf_SplitComplex z{re.data(), im.data()};
            pf_SplitComplex r{refRe.data(), refIm.data()};
            vDSP_fft_zripD(setup.get(), &z, 1, log2n, dir);
            ref_fft_zripD(&r, log2n, dir);
            // Rounding errors in an FFT follow the size of the whole spectrum, not of the single
            // bin. A bound relative to each bin would fail on those that happen to lie near zero.
            const double tolerance = 1e-12 * maxMagnitude(refRe, refIm);
            for (size_t i = 0; i < half; ++i) {
                ASSERT_NEAR(re[i], refRe[i], tolerance) << "realp " << i;
                ASSERT_NEAR(im[i], refIm[i], tolerance) << "imagp " << i;
            }
        }
    }
}

TEST(VdspFft, ForwardThenInverseGivesTwoNTimesTheInput) {
    const uint64_t seed = 99;
    std::printf("VdspFft seed %llu\n", static_cast<unsigned long long>(seed));
    std::mt19937_64 gen(seed);
    SetupPtr setup(vDSP_create_fftsetupD(10, kFFTRadix2));
    ASSERT_NE(setup, nullptr);
    for (pf_Length log2n : {1, 2, 5, 10}) {
        const size_t half = size_t{1} << (log2n - 1);
        const std::vector<double> re0 = randomValues(half, gen);
        const std::vector<double> im0 = randomValues(half, gen);
        std::vector<double> re = re0;
        std::vector<double> im = im0;
        pf_SplitComplex z{re.data(), im.data()};
        vDSP_fft_zripD(setup.get(), &z, 1, log2n, kFFTDirection_Forward);
        vDSP_fft_zripD(setup.get(), &z, 1, log2n, kFFTDirection_Inverse);
        // The forward transform doubles its result and the inverse does not divide by N, so the
        // round trip multiplies by 2N. For an exponent of 10, half is 512, N is 1024 and the
        // factor 2048.
        const double factor = 4.0 * static_cast<double>(half);  // 2 * N
        for (size_t i = 0; i < half; ++i) {
            ASSERT_NEAR(re[i], factor * re0[i], 1e-12 * factor) << "N " << 2 * half;
            ASSERT_NEAR(im[i], factor * im0[i], 1e-12 * factor) << "N " << 2 * half;
        }
    }
}

TEST(VdspFft, StridedPairLeavesGapsAlone) {
    SetupPtr setup(vDSP_create_fftsetupD(3, kFFTRadix2));
    ASSERT_NE(setup, nullptr);
    const std::vector<double> re0 = {1, -2, 0.5, 3};
    const std::vector<double> im0 = {0, 4, -1, 2};
    std::vector<double> re = re0;
    std::vector<double> im = im0;
    pf_SplitComplex z{re.data(), im.data()};
    vDSP_fft_zripD(setup.get(), &z, 1, 3, kFFTDirection_Forward);

    std::vector<double> sre = spread(re0, 2, -9.0);
    std::vector<double> sim = spread(im0, 2, -9.0);
    pf_SplitComplex s{sre.data(), sim.data()};
    // The stride of 2 comes before the exponent of 3. The results are compared exactly with the
    // contiguous run, so the strided path may not differ even in the last bit.
    vDSP_fft_zripD(setup.get(), &s, 2, 3, kFFTDirection_Forward);
    for (size_t i = 0; i < re.size(); ++i) {
        EXPECT_EQ(sre[2 * i], re[i]);
        EXPECT_EQ(sim[2 * i], im[i]);
        EXPECT_EQ(sre[2 * i + 1], -9.0);
        EXPECT_EQ(sim[2 * i + 1], -9.0);
    }
}

TEST(VdspFft, TwoThreadsOnOneSetupMatchOneThread) {
    const uint64_t seed = 7;
    std::printf("VdspFft seed %llu\n", static_cast<unsigned long long>(seed));
    std::mt19937_64 gen(seed);
    const pf_Length log2n = 12;
    const size_t half = size_t{1} << (log2n - 1);
    SetupPtr setup(vDSP_create_fftsetupD(log2n, kFFTRadix2));
    ASSERT_NE(setup, nullptr);

    const int rounds = 50;
    // The data of one thread. Only the setup is shared between the two, so any difference from the
    // solo run points to state kept in the setup or the library.
    struct Work {
        std::vector<double> re, im;
    };
    // Each round transforms forward then inverse, so the data stays bounded.
    auto run = [&](Work& w) {
        pf_SplitComplex z{w.re.data(), w.im.data()};
        // Undoes the 2N of a round trip: with half = 2048 this is 1 / 8192. The same factor after
        // the single forward transform keeps its sums, at most 2N times the largest input, from
        // growing round by round.
        const double scale = 1.0 / (4.0 * static_cast<double>(half));
        for (int r = 0; r < rounds; ++r) {
            vDSP_fft_zripD(setup.get(), &z, 1, log2n, kFFTDirection_Forward);
            vDSP_fft_zripD(setup.get(), &z, 1, log2n, kFFTDirection_Inverse);
            vDSP_vsmulD(w.re.data(), 1, &scale, w.re.data(), 1, half);
            vDSP_vsmulD(w.im.data(), 1, &scale, w.im.data(), 1, half);
            // The exponent cycles through 12, 11 and 10, so the threads may be using different
            // sizes of the one setup at the same moment. The smaller sizes transform just the
            // first 1024 or 512 pairs.
            vDSP_fft_zripD(setup.get(), &z, 1, log2n - r % 3, kFFTDirection_Forward);
            vDSP_vsmulD(w.re.data(), 1, &scale, w.re.data(), 1, half);
            vDSP_vsmulD(w.im.data(), 1, &scale, w.im.data(), 1, half);
        }
    };
    Work a{randomValues(half, gen), randomValues(half, gen)};
    Work b{randomValues(half, gen), randomValues(half, gen)};
    Work soloA = a;
    Work soloB = b;
    // The expected results are computed on copies before any thread starts, so nothing else is
    // using the setup. The comparison below is exact, and both threads are joined before it reads
    // their data.
    run(soloA);
    run(soloB);
    std::thread ta([&] { run(a); });
    std::thread tb([&] { run(b); });
    ta.join();
    tb.join();
    EXPECT_EQ(a.re, soloA.re);
    EXPECT_EQ(a.im, soloA.im);
    EXPECT_EQ(b.re, soloB.re);
    EXPECT_EQ(b.im, soloB.im);
}

TEST(VdspFft, SeparateSetupsGiveIdenticalBytes) {
    std::mt19937_64 gen(3);
    const std::vector<double> re0 = randomValues(1024, gen);
    const std::vector<double> im0 = randomValues(1024, gen);
    std::vector<std::vector<double>> results;
    for (int i = 0; i < 2; ++i) {
        // Created inside the loop, so the first setup is destroyed before the second is made. If
        // the second were planned differently, its rounding could differ in the last bits and the
        // exact comparison would fail.
        SetupPtr setup(vDSP_create_fftsetupD(11, kFFTRadix2));
        ASSERT_NE(setup, nullptr);
        std::vector<double> re = re0;
        std::vector<double> im = im0;
        pf_SplitComplex z{re.data(), im.data()};
        vDSP_fft_zripD(setup.get(), &z, 1, 11, kFFTDirection_Forward);
        re.insert(re.end(), im.begin(), im.end());
        results.push_back(re);
    }
    EXPECT_EQ(results[0], results[1]);
}

// A setup taking the plans made ahead for its size transforms exactly as one
// that plans itself, both ways; plans made ahead for another size are
// dropped, and the next setup plans its own.
TEST(VdspFft, PlansMadeAheadGiveTheSameBytes) {
    const pf_Length log2n = 12;
    std::mt19937_64 gen(5);
    const std::vector<double> re0 = randomValues(2048, gen);
    const std::vector<double> im0 = randomValues(2048, gen);
    auto transformed = [&](OpaqueFFTSetupD* setup) {
        // Works on fresh copies and returns both directions in one vector: 2048 real and 2048
        // imaginary values after the forward transform, then the same after the inverse of that
        // result, 8192 in all.
        std::vector<double> re = re0, im = im0;
        pf_SplitComplex z{re.data(), im.data()};
        vDSP_fft_zripD(setup, &z, 1, log2n, kFFTDirection_Forward);
        std::vector<double> both = re;
        both.insert(both.end(), im.begin(), im.end());
        vDSP_fft_zripD(setup, &z, 1, log2n, kFFTDirection_Inverse);
        both.insert(both.end(), re.begin(), re.end());
        both.insert(both.end(), im.begin(), im.end());
        return both;
    };
    SetupPtr own(vDSP_create_fftsetupD(log2n, kFFTRadix2));
    ASSERT_NE(own, nullptr);
    // Taken before this test plans anything ahead, so it records what a setup gives when it plans
    // for itself.
    const std::vector<double> expected = transformed(own.get());

    pf_planFFTAhead(log2n);
    pf_planFFTAhead(log2n);  // once planning ahead has begun, a no-op
    pf_waitForPlansAhead();  // the plans stay for the setup
    SetupPtr ahead(vDSP_create_fftsetupD(log2n, kFFTRadix2));
    ASSERT_NE(ahead, nullptr);
    EXPECT_EQ(transformed(ahead.get()), expected);

    pf_planFFTAhead(log2n + 1);
    // The exponent asked for is 12 while the plans ahead are for 13, and there is no wait in
    // between this time. The setup must still come out right.
    SetupPtr other(vDSP_create_fftsetupD(log2n, kFFTRadix2));
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(transformed(other.get()), expected);
    pf_planFFTAhead(0);  // no such size: nothing to plan
    SetupPtr after(vDSP_create_fftsetupD(log2n, kFFTRadix2));
    EXPECT_EQ(transformed(after.get()), expected);
}

// ---- Packing --------------------------------------------------------------

TEST(VdspPack, InterleavedToSplitAndBack) {
    const std::vector<double> x = {1, 2, 3, 4, 5, 6};
    std::vector<double> re(3, kNaN);
    std::vector<double> im(3, kNaN);
    pf_SplitComplex z{re.data(), im.data()};
    // The first stride counts doubles, not complex values, so 2 means neighbouring pairs, while
    // the last argument counts complex values. Three pairs send 1, 3, 5 to the real array and 2,
    // 4, 6 to the imaginary one.
    vDSP_ctozD(reinterpret_cast<const pf_Complex*>(x.data()), 2, &z, 1, 3);
    EXPECT_EQ(re, (std::vector<double>{1, 3, 5}));
    EXPECT_EQ(im, (std::vector<double>{2, 4, 6}));

    std::vector<double> back(6, kNaN);
    vDSP_ztocD(&z, 1, reinterpret_cast<pf_Complex*>(back.data()), 2, 3);
    EXPECT_EQ(back, x);

    // Every other complex value (stride 4 doubles) into a split pair of stride 2.
    const std::vector<double> wide = {1, 2, -1, -1, 3, 4, -1, -1};
    std::vector<double> sre(4, 0.0);
    std::vector<double> sim(4, 0.0);
    pf_SplitComplex s{sre.data(), sim.data()};
    // Reads the pairs at wide[0] and wide[4] and writes them to elements 0 and 2 of each array. A
    // -1 in the result would mean a skipped pair was read, and a changed zero that a gap was
    // written.
    vDSP_ctozD(reinterpret_cast<const pf_Complex*>(wide.data()), 4, &s, 2, 2);
    EXPECT_EQ(sre, (std::vector<double>{1, 0, 3, 0}));
    EXPECT_EQ(sim, (std::vector<double>{2, 0, 4, 0}));
}

}  // namespace
