// Matrix helpers shared by the analysis and the recombination operations.
#include "ko_matrixOps.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "pf_vdsp.h"

// Copies single rows and columns between row-major matrices and contiguous buffers, and offers an
// outer product, index split, shuffle, distance and printout over plain arrays. The outer product
// gathers its two vectors through the column and row getters before it multiplies. Row and column
// indices are used as given, so the caller keeps them in range. Nothing is remembered between
// calls; only the caller's generator advances, in the shuffle.
void ko_getCol(const double* matrix, int rows, int columns, uint64_t column, double* output) {
    if (rows <= 0 || columns <= 0)
        return;
    const size_t stride = static_cast<size_t>(columns);
    for (size_t r = 0; r < static_cast<size_t>(rows); ++r)
        output[r] = matrix[r * stride + column];
}

void ko_getRow(const double* matrix, int columns, uint64_t row, double* output) {
    if (columns <= 0)
        return;
    const size_t n = static_cast<size_t>(columns);
    const double* src = matrix + row * n;
    for (size_t c = 0; c < n; ++c)
        output[c] = src[c];
}

void ko_putCol(double* matrix, int rows, int columns, uint64_t column, const double* input) {
    if (rows <= 0 || columns <= 0)
        return;
    const size_t stride = static_cast<size_t>(columns);
    for (size_t r = 0; r < static_cast<size_t>(rows); ++r)
        matrix[r * stride + column] = input[r];
}

void ko_putRow(double* matrix, int columns, uint64_t row, const double* input) {
    if (columns <= 0)
        return;
    const size_t n = static_cast<size_t>(columns);
    double* dst = matrix + row * n;
    for (size_t c = 0; c < n; ++c)
        dst[c] = input[c];
}

void ko_colRowOuterProd(const double* A, const double* B, int rowsA, int colsA, int colsB,
                        uint64_t colIndex, uint64_t rowIndex, double* output) {
    if (rowsA <= 0 || colsA <= 0 || colsB <= 0)
        return;
    // Both vectors are copied out before output is written, so output may overlap A or B.
    std::vector<double> column(static_cast<size_t>(rowsA));
    std::vector<double> row(static_cast<size_t>(colsB));
    ko_getCol(A, rowsA, colsA, colIndex, column.data());
    ko_getRow(B, colsB, rowIndex, row.data());
    // The shared dimension is 1, so value (i, j) is the single product column[i] * row[j].
    vDSP_mmulD(column.data(), 1, row.data(), 1, output, 1, static_cast<pf_Length>(rowsA),
               static_cast<pf_Length>(colsB), 1);
}

// fmod keeps the sign of index: with 3 columns, 7 gives (2, 1) and -7 gives (-2, -1).
void ko_ind2sub(int rows, int columns, int index, int* row, int* column) {
    (void)rows;
    // No caller passes a column count below 1; answer (0, 0) rather than
    // divide by zero.
    if (columns <= 0) {
        *row = 0;
        *column = 0;
        return;
    }
    // |column| <= |index| with the same sign, so index - column cannot overflow.
    const int c = static_cast<int>(std::fmod(static_cast<double>(index), columns));
    *column = c;
    *row = (index - c) / columns;
}

void ko_randperm(int n, uint64_t* output, pf_Random& rng) {
    if (n <= 0)
        return;
    for (int i = 0; i < n; ++i)
        output[i] = static_cast<uint64_t>(i);
    // Stopping before the last element keeps m at 2 or more; with m = 1 the + 1 below would
    // overflow int.
    for (int i = 0; i + 1 < n; ++i) {
        const int m = n - i;
        // Rounding the divisor up keeps d / q below m: for m = 3, q is 715827883 and d =
        // 2147483647 gives 2.
        const int q = 2147483647 / m + 1;
        const int d = pf_rand(rng);
        const int j = i + d / q;
        const uint64_t t = output[i];
        output[i] = output[j];
        output[j] = t;
    }
}

double ko_euclDist(const double* a, const double* b, int n) {
    double s = 0.0;
    for (int i = 0; i < n; ++i) {
        const double d = a[i] - b[i];
        s = s + d * d;
    }
    return std::sqrt(s);
}

void ko_printMatrix(const double* matrix, int rows, int columns, int rowStride) {
    for (int r = 0; r < rows; ++r) {
        // The stride may exceed columns, to print part of a wider matrix; the cast widens the
        // product beyond int.
        const double* rowStart = matrix + static_cast<ptrdiff_t>(r) * rowStride;
        for (int c = 0; c < columns; ++c)
            printf("%.16f ", rowStart[c]);
        printf(";\n");
    }
}
