// Matrix helpers: access routines, outer product, index split, permutation,
// distance and the printer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ko_matrixOps.h"
#include "platform/random.h"
#include "test_util.h"

namespace {

// 3 x 2 with rows (1, 2), (3, 4), (5, 6).
const std::vector<double> kSmall = {1, 2, 3, 4, 5, 6};

// The matrices are row-major: with 2 columns, element (r, c) sits at r * 2 + c. Column 1 is thus
// read from positions 1, 3 and 5, and row 2 starts at position 4.
TEST(MatrixAccess, ColumnsAndRowsOfSmallMatrix) {
    std::vector<double> col(3);
    ko_getCol(kSmall.data(), 3, 2, 1, col.data());
    EXPECT_EQ(col, (std::vector<double>{2, 4, 6}));

    std::vector<double> row(2);
    // The row routines take the column count and the row index but no row count, so the caller
    // must keep the index in range.
    ko_getRow(kSmall.data(), 2, 2, row.data());
    EXPECT_EQ(row, (std::vector<double>{5, 6}));

    std::vector<double> m = kSmall;
    const std::vector<double> in = {7, 8, 9};
    // Only positions 0, 2 and 4 may change; comparing the whole matrix also catches a stray write.
    ko_putCol(m.data(), 3, 2, 0, in.data());
    EXPECT_EQ(m, (std::vector<double>{7, 2, 8, 4, 9, 6}));

    // Starts again from the original, since the column write above changed m.
    m = kSmall;
    const std::vector<double> r = {-1, -2};
    ko_putRow(m.data(), 2, 1, r.data());
    EXPECT_EQ(m, (std::vector<double>{1, 2, -1, -2, 5, 6}));
}

// A negative count must behave like zero. The outputs are filled beforehand with values the inputs
// do not hold, so one stray write shows up in the comparisons at the end.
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
            // Skipped for the shapes with 2 columns: there the row routines would rightly copy two
            // values, whatever the row count.
            ko_getRow(kSmall.data(), c.columns, 0, out.data());
            ko_putRow(m.data(), c.columns, 0, in.data());
        }
        EXPECT_EQ(out, std::vector<double>(4, 42.0));
        EXPECT_EQ(m, kSmall);
    }
}

// The first output row is 1 * (3, 4, 5) and the second is 2 * (3, 4, 5). The 9s and 7s lie in the
// column and row that must not be used, and the -123 filling would show through if products were
// added to old contents.
TEST(MatrixOuterProduct, ReplacesOutput) {
    // Column 1 of A is (1, 2); row 0 of B is (3, 4, 5).
    const std::vector<double> A = {9, 1, 9, 2};
    const std::vector<double> B = {3, 4, 5, 7, 7, 7};
    std::vector<double> out(6, -123.0);
    ko_colRowOuterProd(A.data(), B.data(), 2, 2, 3, 1, 0, out.data());
    EXPECT_EQ(out, (std::vector<double>{3, 4, 5, 6, 8, 10}));
}

// The row is index / columns and the column is the remainder: 12 with 5 columns gives 2 and 2.
// Indexes 4 and 5 stand on either side of a row end.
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
        int row = -99;
        int column = -99;
        // The row count stays at 1000 for all cases; the expected values depend only on the column
        // count and the index. The -99 presets show that both outputs are written.
        ko_ind2sub(1000, c.columns, c.index, &row, &column);
        EXPECT_EQ(row, c.row);
        EXPECT_EQ(column, c.column);
    }
}

// An integer division by zero would stop the program on many processors, so a column count of 0
// needs its own path that still writes both outputs.
TEST(MatrixIndex, ZeroColumnsGiveZeroWithoutTrap) {
    int row = -1;
    int column = -1;
    ko_ind2sub(3, 0, 7, &row, &column);
    EXPECT_EQ(row, 0);
    EXPECT_EQ(column, 0);
}

// Covers the empty and one-element sizes, which need no draw, as well as larger ones.
TEST(MatrixRandperm, IsPermutationWithNMinusOneDraws) {
    const unsigned seed = 12345;
    const int sizes[] = {0, 1, 2, 3, 7, 30, 101};
    for (int n : sizes) {
        SCOPED_TRACE(testing::Message() << "n = " << n << ", seed " << seed);
        // One slot more than needed serves as a guard. Its 777 is larger than any size tested, so
        // it cannot be mistaken for an element.
        std::vector<uint64_t> out(static_cast<size_t>(n) + 1, 777);
        srand(seed);
        ko_randperm(n, out.data(), pf_processRandom());
        // Must follow the call directly, because any other use of rand() would move the sequence
        // on.
        EXPECT_TRUE(testutil::nextRandIsDraw(seed, n >= 2 ? n - 1 : 0));
        std::vector<int> seen(static_cast<size_t>(n), 0);
        for (int i = 0; i < n; ++i) {
            // Has to be an ASSERT: the value is used as an index into seen on the next line.
            ASSERT_LT(out[static_cast<size_t>(i)], static_cast<uint64_t>(n));
            ++seen[out[static_cast<size_t>(i)]];
        }
        for (int i = 0; i < n; ++i)
            EXPECT_EQ(seen[static_cast<size_t>(i)], 1);
        EXPECT_EQ(out[static_cast<size_t>(n)], 777u);  // nothing written past n
    }
}

TEST(MatrixRandperm, TwoElementsSwapOnUpperHalfDraw) {
    // Find one seed whose first draw is below 2^30 and one at or above it.
    unsigned lowSeed = 0;
    unsigned highSeed = 0;
    // Starts at seed 1 because 0 means "not found yet", and ends as soon as both kinds are known.
    // The limit 2^30 splits draws from 0 to 2147483647 into equal halves.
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
    // The expected orders fit swaps from the front, where bucket b exchanges position i with i + b
    // and m shrinks by one each time. For n = 3, draw 1431655766 falls in bucket 2 and turns 0 1 2
    // into 2 1 0; then 1073741824 with m = 2 falls in bucket 1 and gives 2 0 1.
    struct Case {
        int n;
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
        // All the given draws must be used up, n - 1 for each case.
        EXPECT_EQ(rng.replayed, c.draws.size());
    }
}

// A count of zero or less gives 0.0 even though the vectors differ. In the last case the pair 9
// and 100 lies beyond n, so the result is sqrt(1 + 1).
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

// The stride is the distance between row starts and may exceed the columns printed: with stride 3
// and 2 columns, the values 3 and 6 are skipped. Numbers have 16 decimals and a space after each,
// and zero rows print nothing at all.
TEST(MatrixPrint, ExactText) {
    struct Case {
        std::vector<double> m;
        int rows;
        int columns;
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

}  // namespace
