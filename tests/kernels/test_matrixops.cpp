// Matrix helpers: access routines, outer product, index split, permutation,
// distance and the printer; the products and the choice of their kernels.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ko_matrixOps.h"
#include "ko_nmf.h"
#include "pf_products.h"
#include "pf_random.h"
#include "pf_threads.h"
#include "pf_vdsp.h"
#include "test_util.h"

namespace {

// 3 x 2 with rows (1, 2), (3, 4), (5, 6).
const std::vector<double> kSmall = {1, 2, 3, 4, 5, 6};

// Matrices are stored row by row. The column routines take rows, columns and then the column
// index; the row routines take just the column count and the row index, so the 2, 2 passed to
// ko_getRow means two columns, row 2.
TEST(MatrixAccess, ColumnsAndRowsOfSmallMatrix) {
    std::vector<double> col(3);
    ko_getCol(kSmall.data(), 3, 2, 1, col.data());
    EXPECT_EQ(col, (std::vector<double>{2, 4, 6}));

    std::vector<double> row(2);
    ko_getRow(kSmall.data(), 2, 2, row.data());
    EXPECT_EQ(row, (std::vector<double>{5, 6}));

    // The put routines change the matrix in place, so they work on a copy and the whole matrix is
    // compared to show that the neighbours are untouched.
    std::vector<double> m = kSmall;
    const std::vector<double> in = {7, 8, 9};
    ko_putCol(m.data(), 3, 2, 0, in.data());
    EXPECT_EQ(m, (std::vector<double>{7, 2, 8, 4, 9, 6}));

    m = kSmall;
    const std::vector<double> r = {-1, -2};
    ko_putRow(m.data(), 2, 1, r.data());
    EXPECT_EQ(m, (std::vector<double>{1, 2, -1, -2, 5, 6}));
}

// A zero or negative dimension must mean no work, not a huge count or a negative loop bound taken
// as a size. The 42s in out and the unchanged copy of kSmall reveal any write.
TEST(MatrixAccess, EmptyShapesWriteNothing) {
    struct Case {
        int rows;
        int columns;
    };
    const Case cases[] = {{0, 2}, {3, 0}, {-1, 2}, {3, -4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << " x " << c.columns);
        std::vector<double> out(4, 42.0);
        std::vector<double> m = kSmall;
        const std::vector<double> in(4, 1.0);
        ko_getCol(kSmall.data(), c.rows, c.columns, 0, out.data());
        ko_putCol(m.data(), c.rows, c.columns, 0, in.data());
        // The row routines see only the column count.
        if (c.columns <= 0) {
            ko_getRow(kSmall.data(), c.columns, 0, out.data());
            ko_putRow(m.data(), c.columns, 0, in.data());
        }
        EXPECT_EQ(out, std::vector<double>(4, 42.0));
        EXPECT_EQ(m, kSmall);
    }
}

TEST(MatrixOuterProduct, ReplacesOutput) {
    // Column 1 of A is (1, 2); row 0 of B is (3, 4, 5).
    const std::vector<double> A = {9, 1, 9, 2};
    const std::vector<double> B = {3, 4, 5, 7, 7, 7};
    // The fill shows whether the product is stored or added: accumulating would give -120 instead
    // of 3 in the first element.
    std::vector<double> out(6, -123.0);
    // The sizes are the rows of A, the shared dimension and the columns of B, followed by the
    // column of A and the row of B to multiply. The 9s and 7s lie outside the chosen column and
    // row and must not reach the result.
    ko_colRowOuterProd(A.data(), B.data(), 2, 2, 3, 1, 0, out.data());
    EXPECT_EQ(out, (std::vector<double>{3, 4, 5, 6, 8, 10}));
}

// The row is index / columns and the column is the remainder: index 12 with 5 columns gives row 2,
// column 2. Index 5 is the first of row 1, and the last case ends exactly on the final column of
// row 29.
TEST(MatrixIndex, SplitsRowMajorIndex) {
    struct Case {
        int columns;
        int index;
        int row;
        int column;
    };
    const Case cases[] = {
        {5, 12, 2, 2}, {5, 4, 0, 4}, {5, 5, 1, 0},
        {5, 0, 0, 0},  {1, 7, 7, 0}, {2049, 2049 * 29 + 2048, 29, 2048},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "index " << c.index << " columns " << c.columns);
        // -99 occurs in no expected result, so an output left unset fails.
        int row = -99;
        int column = -99;
        ko_ind2sub(1000, c.columns, c.index, &row, &column);
        EXPECT_EQ(row, c.row);
        EXPECT_EQ(column, c.column);
    }
}

// Integer division by zero is undefined and traps on x86, so zero columns need their own path.
// Both outputs must still be written, replacing the -1 values.
TEST(MatrixIndex, ZeroColumnsGiveZeroWithoutTrap) {
    int row = -1;
    int column = -1;
    ko_ind2sub(3, 0, 7, &row, &column);
    EXPECT_EQ(row, 0);
    EXPECT_EQ(column, 0);
}

TEST(MatrixRandperm, IsPermutationWithNMinusOneDraws) {
    const unsigned seed = 12345;
    const int sizes[] = {0, 1, 2, 3, 7, 30, 101};
    for (int n : sizes) {
        SCOPED_TRACE(testing::Message() << "n = " << n << ", seed " << seed);
        // One slot more than n, holding a value that is no valid index for these sizes, catches a
        // write past the end and gives n = 0 a real buffer.
        std::vector<uint64_t> out(static_cast<size_t>(n) + 1, 777);
        srand(seed);
        ko_randperm(n, out.data(), pf_processRandom());
        // The number of draws is part of the contract: one fewer than the elements, and none for n
        // of 0 or 1. A different count would shift all later values taken from the same
        // process-wide generator.
        EXPECT_TRUE(testutil::nextRandIsDraw(seed, n >= 2 ? n - 1 : 0));
        std::vector<int> seen(static_cast<size_t>(n), 0);
        for (int i = 0; i < n; ++i) {
            // This must stop the test before the next line uses the value as an index into seen.
            ASSERT_LT(out[static_cast<size_t>(i)], static_cast<uint64_t>(n));
            ++seen[out[static_cast<size_t>(i)]];
        }
        for (int i = 0; i < n; ++i)
            EXPECT_EQ(seen[static_cast<size_t>(i)], 1);
        EXPECT_EQ(out[static_cast<size_t>(n)], 777u);  // nothing written past n
    }
}

// For two elements the single draw d is divided by 2147483647 / 2 + 1 = 2^30, so the lower half
// keeps the order and the upper half swaps.
TEST(MatrixRandperm, TwoElementsSwapOnUpperHalfDraw) {
    // Find one seed whose first draw is below 2^30 and one at or above it.
    unsigned lowSeed = 0;
    unsigned highSeed = 0;
    // Seeds start at 1 so that 0 can mean not found yet. Searching, rather than fixing two seeds,
    // keeps the test independent of the sequence the C library produces.
    for (unsigned s = 1; s < 1000 && (lowSeed == 0 || highSeed == 0); ++s) {
        srand(s);
        const int d = rand();
        if (d < 1073741824 && lowSeed == 0)
            lowSeed = s;
        if (d >= 1073741824 && highSeed == 0)
            highSeed = s;
    }
    ASSERT_NE(lowSeed, 0u);
    ASSERT_NE(highSeed, 0u);
    struct Case {
        unsigned seed;
        std::vector<uint64_t> expected;
    };
    const Case cases[] = {{lowSeed, {0, 1}}, {highSeed, {1, 0}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "seed " << c.seed);
        std::vector<uint64_t> out(2);
        srand(c.seed);
        ko_randperm(2, out.data(), pf_processRandom());
        EXPECT_EQ(out, c.expected);
    }
}

// Draws at the edges of the buckets d / (2147483647 / m + 1): one less than
// a multiple of the divisor stays in the lower bucket, the multiple goes up.
TEST(MatrixRandperm, ChosenDrawsPickTheirBuckets) {
    struct Case {
        int n;
        // There are n - 1 draws. Step i divides its draw by 2147483647 / (n - i) + 1 and swaps
        // element i with the one that many places further on. For n = 3 and draws (1431655766,
        // 1073741824) the first gives 2 and turns (0, 1, 2) into (2, 1, 0); the second gives 1 and
        // leads to (2, 0, 1).
        std::vector<int> draws;
        std::vector<uint64_t> expected;
    };
    // Divisors: m = 2: 1073741824; m = 3: 715827883; m = 4: 536870912.
    const Case cases[] = {
        {2, {1073741823}, {0, 1}},
        {2, {1073741824}, {1, 0}},
        {2, {2147483647}, {1, 0}},
        {3, {715827882, 0}, {0, 1, 2}},
        {3, {715827883, 0}, {1, 0, 2}},
        {3, {1431655766, 1073741824}, {2, 0, 1}},
        {3, {1431655765, 1073741823}, {1, 0, 2}},
        {4, {536870911, 715827883, 1073741824}, {0, 2, 3, 1}},
        {4, {2147483647, 2147483647, 2147483647}, {3, 0, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "n " << c.n << " first draw " << c.draws[0]);
        pf_Random rng;
        pf_initReplayRandom(rng, c.draws.data(), c.draws.size());
        std::vector<uint64_t> out(static_cast<size_t>(c.n));
        ko_randperm(c.n, out.data(), rng);
        EXPECT_EQ(out, c.expected);
        // Each prepared draw must be consumed, which again fixes the count at n - 1.
        EXPECT_EQ(rng.replayed, c.draws.size());
    }
}

// A length of zero or below must give 0 without looking at the data, even though the vectors
// differ.
TEST(MatrixEuclDist, Cases) {
    struct Case {
        std::vector<double> a;
        std::vector<double> b;
        int n;
        double expected;
    };
    const Case cases[] = {
        {{0, 0}, {3, 4}, 2, 5.0},
        {{0, 0}, {3, 4}, 0, 0.0},
        {{0, 0}, {3, 4}, -3, 0.0},
        {{1, 2, 3}, {1, 2, 3}, 3, 0.0},
        {{1, -1, 9}, {0, 0, 100}, 2, std::sqrt(2.0)},  // only the first n count
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(ko_euclDist(c.a.data(), c.b.data(), c.n), c.expected);
    }
}

// The text is compared byte for byte: 16 decimals and a space after each number, then a semicolon
// and a newline for each row. With no rows nothing is printed.
TEST(MatrixPrint, ExactText) {
    struct Case {
        std::vector<double> m;
        int rows;
        int columns;
        // Distance between row starts in elements, which may exceed columns. With stride 3 and 2
        // columns the second row starts at element 3, so the values 3 and 6 are skipped.
        int stride;
        std::string expected;
    };
    const Case cases[] = {
        {{1, 2}, 1, 2, 2, "1.0000000000000000 2.0000000000000000 ;\n"},
        {{1, 2, 3, -4, 0.5, 6},
         2,
         2,
         3,
         "1.0000000000000000 2.0000000000000000 ;\n-4.0000000000000000 0.5000000000000000 ;\n"},
        {{1, 2}, 0, 2, 2, ""},
    };
    for (const Case& c : cases) {
        const std::string out = testutil::captureStdout(
            [&] { ko_printMatrix(c.m.data(), c.rows, c.columns, c.stride); });
        EXPECT_EQ(out, c.expected);
    }
}

// ---- Products on the kernel set in force ----------------------------------------

// C = alpha op(A) op(B) + beta C in long double, by the definition.
void definedProduct(bool transA, bool transB, size_t m, size_t n, size_t kk, double alpha,
                    const double* A, size_t lda, const double* B, size_t ldb, double beta,
                    double* C, size_t ldc) {
    for (size_t i = 0; i < m; ++i)
        for (size_t j = 0; j < n; ++j) {
            // Summing in long double keeps the rounding of the reference, where that type is wider
            // than double, well below that of the routine under test.
            long double sum = 0.0L;
            // A transposed operand swaps its indices: element (i, p) of op(A) is A[p * lda + i].
            // The leading dimension stays the row stride of the matrix as stored.
            for (size_t p = 0; p < kk; ++p)
                sum += static_cast<long double>(transA ? A[p * lda + i] : A[i * lda + p]) *
                       (transB ? B[j * ldb + p] : B[p * ldb + j]);
            // With beta zero the old C is not read at all, following the BLAS rule, so a NaN or
            // infinity in it cannot leak into the result as it would through 0 * C.
            const long double before = beta == 0.0 ? 0.0L : beta * C[i * ldc + j];
            C[i * ldc + j] = static_cast<double>(alpha * sum + before);
        }
}

// The result is m x n and kk is the inner dimension, all taken after transposition. A beta of 1
// adds to C and 0 replaces it.
struct ProductShape {
    bool transA, transB;
    size_t m, n, kk;
    double beta;
};

// The factorisation's products at its default blocks (models with k inner,
// numerators with a chunk of bins or frames inner), narrow and ragged ones,
// single rows and columns, with both accumulating forms. The sets in force
// are the tool's choice for this processor and environment, so this runs
// on every set the tool may choose here.
TEST(Products, KernelsInForceMultiplyAsDefined) {
    const ProductShape shapes[] = {
        {false, false, 512, 32, 30, 0.0}, {true, false, 30, 32, 512, 0.0},
        {true, false, 30, 32, 512, 1.0},  {false, false, 32, 512, 30, 0.0},
        {false, true, 32, 30, 512, 0.0},  {false, true, 32, 30, 512, 1.0},
        {false, false, 37, 45, 30, 0.0},  {true, false, 29, 33, 101, 1.0},
        {false, true, 17, 64, 127, 1.0},  {false, false, 1, 1, 1, 0.0},
        {false, false, 1, 300, 7, 0.0},   {true, true, 300, 1, 9, 1.0},
        {false, false, 128, 16, 64, 0.0}, {false, true, 8, 8, 8, 0.0},
    };
    // The fixed seed gives each run the same operands, so a failure can be repeated.
    std::mt19937 gen(21);
    std::uniform_real_distribution<double> u(0.0, 2.0);
    for (const ProductShape& s : shapes) {
        SCOPED_TRACE(testing::Message() << (s.transA ? "T" : "N") << (s.transB ? "T" : "N") << " "
                                        << s.m << "x" << s.n << "x" << s.kk << " beta " << s.beta);
        // The operands are stored without padding. A is m x kk as stored, or kk x m when
        // transposed, so its row stride is kk or m; B follows the same pattern with kk and n.
        const size_t lda = s.transA ? s.m : s.kk, ldb = s.transB ? s.kk : s.n;
        std::vector<double> A(s.m * s.kk), B(s.kk * s.n), C(s.m * s.n);
        for (double& x : A)
            x = u(gen);
        for (double& x : B)
            x = u(gen);
        for (double& x : C)
            x = u(gen);
        // The reference starts from the same random C as the call under test. For beta 1 both must
        // add to it; for beta 0 any remainder of it shows as an error.
        std::vector<double> expected = C;
        definedProduct(s.transA, s.transB, s.m, s.n, s.kk, 1.0, A.data(), lda, B.data(), ldb,
                       s.beta, expected.data(), s.n);
        pf_gemm(s.transA, s.transB, s.m, s.n, s.kk, 1.0, A.data(), lda, B.data(), ldb, s.beta,
                C.data(), s.n);
        // Non-negative terms: any summation order is within a few units in
        // the last place of the sum.
        double worst = 0.0;
        // The error is relative to each element, which needs expected values above zero. Operands
        // drawn from [0, 2) give that unless a draw is exactly zero, and the absence of
        // cancellation is what makes a bound as tight as 1e-13 fair.
        for (size_t i = 0; i < C.size(); ++i)
            worst = std::max(worst, std::fabs(C[i] - expected[i]) / expected[i]);
        EXPECT_LT(worst, 1e-13);
    }
}

// The recorded choice must agree with what OpenBLAS itself reports, so a switch that was noted but
// did not take effect is caught.
TEST(Products, KernelsInForceAreTheLibrarysAndExact) {
    const pf_KernelChoice& k = pf_productKernels();
    EXPECT_TRUE(k.exact);
    EXPECT_TRUE(pf_productsAreExact(pf_gemm));
    EXPECT_EQ(std::string(openblas_get_corename()), k.name);
    // A set forced through the environment is exempt from the level checks below, since the user
    // may ask for a slower one on purpose.
    if (pf_userSetVariable("OPENBLAS_CORETYPE")) {
        EXPECT_EQ(k.chooser, pf_KernelChooser::user);
    } else {
        // Never a set below what the processor runs, unless nothing better
        // was exact.
        size_t count = 0;
        const pf_KernelSet* sets = pf_knownKernelSets(&count);
        // Stays -1 when the set in force is not in the table. On a processor of level 2 or more
        // that fails the first check below, because an unlisted set should have been replaced
        // there.
        int level = -1;
        for (size_t i = 0; i < count; ++i)
            if (sets[i].name == k.name)
                level = sets[i].level;
        // The upper bound matters as much as the lower: a set above the processor's level would
        // use instructions it cannot run.
        EXPECT_TRUE(level >= 2 || pf_cpuVectorLevel() < 2) << k.name;
        EXPECT_LE(level, pf_cpuVectorLevel()) << k.name;
    }
}

TEST(Products, BackendLineNamesLibrarySetChooserAndTransforms) {
    const pf_KernelChoice& k = pf_productKernels();
    const std::string line = pf_numericBackendLine();
    const std::string start =
        "numeric backend: " + pf_productLibrary() + " with its " + k.name + " kernels (";
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(line.rfind(start, 0), 0u) << line;
    EXPECT_EQ(pf_productLibrary().rfind("OpenBLAS 0.", 0), 0u);
    const char* chooser = k.chooser == pf_KernelChooser::user      ? "set by OPENBLAS_CORETYPE"
                          : k.chooser == pf_KernelChooser::library ? "the library's choice"
                                                                   : "chosen for this processor";
    // Compares just the stretch after the opening bracket, so the chooser's wording must follow
    // the kernel name directly.
    EXPECT_EQ(line.compare(start.size(), std::strlen(chooser), chooser), 0) << line;
    EXPECT_NE(line.find("), FFTW 3."), std::string::npos) << line;
    EXPECT_NE(line.find(" with SSE2"), std::string::npos) << line;
    // The factorisation's tiles at the level it runs here.
    const int level = ko_nmfVectorLevel(-1);
    // Level 3 stands for AVX-512 and 2 for AVX2 with FMA; any other level counts as scalar. The
    // wording has to match the printed line exactly, so the two must be changed together.
    const std::string tiles =
        std::string("; the factorisation's own tiles ") + (level == 3   ? "with AVX-512"
                                                           : level == 2 ? "with AVX2 and FMA"
                                                                        : "one lane at a time");
    // Must come before the subtraction below, which would wrap around on a line shorter than the
    // suffix.
    ASSERT_GE(line.size(), tiles.size());
    EXPECT_EQ(line.substr(line.size() - tiles.size()), tiles) << line;
}

// The choice over the library's own table, with `good` naming the sets
// whose products are exact; `tried` collects what was put in force.
struct ChoiceCase {
    const char* name;
    // The set in force when the choice begins.
    const char* pick;
    // The vector level the processor is said to have, passed in so that the cases run the same on
    // any machine.
    int level;
    // True when the user named the set. It is then kept whatever its products are like, and exact
    // merely records the outcome.
    bool userSet;
    std::vector<std::string> good;
    std::string chosen;
    pf_KernelChooser chooser;
    // Whether the set finally in force multiplies exactly. It is false when a user's set is wrong,
    // and when no candidate passed and the library's pick was restored.
    bool exact;
};

// Without a user's set, a pick is kept if it is listed, within the processor's level, exact, and
// not a generic one where a faster set works. Otherwise the best exact set within the level wins:
// at level 3 that is SkylakeX, then Haswell if SkylakeX is wrong; at level 2 it is Haswell, even
// where SkylakeX is in good. An AVX2 pick on an AVX-512 processor is not replaced.
TEST(Products, ChoiceKeepsTheUsersAndLibrarysUnlessSlowerOrWrong) {
    const ChoiceCase cases[] = {
        {"user's set kept even when wrong",
         "Prescott",
         3,
         true,
         {},
         "Prescott",
         pf_KernelChooser::user,
         false},
        {"library's AVX-512 pick kept",
         "Cooperlake",
         3,
         false,
         {"Cooperlake", "SkylakeX"},
         "Cooperlake",
         pf_KernelChooser::library,
         true},
        {"library's AVX2 pick kept on AVX-512",
         "Haswell",
         3,
         false,
         {"Haswell", "SkylakeX"},
         "Haswell",
         pf_KernelChooser::library,
         true},
        {"generic fallback on AVX-512",
         "Prescott",
         3,
         false,
         {"Prescott", "SkylakeX", "Haswell"},
         "SkylakeX",
         pf_KernelChooser::tool,
         true},
        {"generic fallback on AVX2",
         "Prescott",
         2,
         false,
         {"Prescott", "SkylakeX", "Haswell"},
         "Haswell",
         pf_KernelChooser::tool,
         true},
        {"unknown pick on AVX2",
         "Nehalem",
         2,
         false,
         {"Haswell"},
         "Haswell",
         pf_KernelChooser::tool,
         true},
        {"fastest set wrong here",
         "Prescott",
         3,
         false,
         {"Haswell", "Prescott"},
         "Haswell",
         pf_KernelChooser::tool,
         true},
        {"library's pick wrong here",
         "SkylakeX",
         3,
         false,
         {"Haswell"},
         "Haswell",
         pf_KernelChooser::tool,
         true},
        {"pick beyond the processor",
         "SkylakeX",
         2,
         false,
         {"SkylakeX", "Haswell"},
         "Haswell",
         pf_KernelChooser::tool,
         true},
        {"no AVX2: generic pick kept",
         "Prescott",
         0,
         false,
         {"Prescott", "Haswell"},
         "Prescott",
         pf_KernelChooser::library,
         true},
        {"nothing exact: library's pick back",
         "Prescott",
         3,
         false,
         {},
         "Prescott",
         pf_KernelChooser::library,
         false},
    };
    size_t count = 0;
    // The cases use the real table, so renaming a set or changing its level there can change what
    // is expected here.
    const pf_KernelSet* sets = pf_knownKernelSets(&count);
    for (const ChoiceCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as the pick because the chooser may keep it without calling back.
        std::string inForce = c.pick;
        const pf_KernelChoice k =
            pf_chooseKernels(sets, count, c.pick, c.level, c.userSet, [&](const std::string& name) {
                // The callback stands in for two actions, putting a set in force and testing its
                // products. Recording the name before answering means a rejected set still counts
                // as in force until another is tried.
                inForce = name;
                return std::find(c.good.begin(), c.good.end(), name) != c.good.end();
            });
        EXPECT_EQ(k.name, c.chosen);
        EXPECT_EQ(k.chooser, c.chooser);
        EXPECT_EQ(k.exact, c.exact);
        // Returning the right name is not enough. When nothing is exact, the chooser has tried
        // other sets and must call back once more to put the library's pick in force again.
        EXPECT_EQ(inForce, c.chosen) << "the set left in force";
    }
}

// A product routine that is right but for one fault, for the check.
enum class ProductFault { none, ignoresBeta, lastTermDropped, oneUlp };
// The fault is a global because faultyProduct must have the same signature as pf_gemm to be passed
// to the check, which leaves no parameter for it.
ProductFault gFault = ProductFault::none;

void faultyProduct(bool transA, bool transB, size_t m, size_t n, size_t kk, double alpha,
                   const double* A, size_t lda, const double* B, size_t ldb, double beta, double* C,
                   size_t ldc) {
    const bool tA = transA;
    for (size_t i = 0; i < m; ++i)
        for (size_t j = 0; j < n; ++j) {
            double sum = 0.0;
            // Dropping the last term needs kk of at least 1; for 0 the unsigned subtraction would
            // wrap to a huge count.
            const size_t terms = gFault == ProductFault::lastTermDropped ? kk - 1 : kk;
            for (size_t p = 0; p < terms; ++p)
                sum += (tA ? A[p * lda + i] : A[i * lda + p]) *
                       (transB ? B[j * ldb + p] : B[p * ldb + j]);
            // The old C takes part only for a non-zero beta. Under ignoresBeta it is dropped as
            // well, so that fault shows just in products that accumulate.
            const bool keep = beta != 0.0 && gFault != ProductFault::ignoresBeta;
            double v = alpha * sum + (keep ? beta * C[i * ldc + j] : 0.0);
            // The smallest possible error, in the bottom right element alone: 1e300 merely gives
            // nextafter the upward direction. To catch it the check has to look at the last
            // element and allow no tolerance.
            if (gFault == ProductFault::oneUlp && i == m - 1 && j == n - 1)
                v = std::nextafter(v, 1e300);
            C[i * ldc + j] = v;
        }
}

// The fault-free case matters too: a plain triple loop in double must pass, so the check may not
// depend on the order in which a kernel adds its terms.
TEST(Products, ExactnessCheckCatchesEveryKindOfWrongProduct) {
    const std::pair<ProductFault, bool> cases[] = {
        {ProductFault::none, true},
        {ProductFault::ignoresBeta, false},
        {ProductFault::lastTermDropped, false},
        {ProductFault::oneUlp, false},
    };
    for (const auto& [fault, exact] : cases) {
        gFault = fault;
        EXPECT_EQ(pf_productsAreExact(faultyProduct), exact) << static_cast<int>(fault);
    }
    // Resets the global so that a later use of faultyProduct starts without a fault.
    gFault = ProductFault::none;
}

}  // namespace
