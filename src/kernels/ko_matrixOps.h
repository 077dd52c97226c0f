// Matrix helpers, the random permutation and distances. Matrices are dense
// row-major arrays of doubles: element (i, j) of an m x n matrix is at
// i * n + j. Dimensions are int; element counts are formed in size_t.
#pragma once

#include <cstdint>

#include "pf_random.h"

// output[r] = matrix[r * columns + column] for r < rows.
void ko_getCol(const double* matrix, int rows, int columns, uint64_t column, double* output);
// output[c] = matrix[row * columns + c] for c < columns.
void ko_getRow(const double* matrix, int columns, uint64_t row, double* output);
// Splits a row-major linear index; rows takes no part.
void ko_ind2sub(int rows, int columns, int index, int* row, int* column);
// output (n) = a random permutation of 0 .. n-1: for i < n - 1, element i
// swaps with i + d / (2147483647 / (n - i) + 1), d one draw of rng; n - 1
// draws for n >= 2, none otherwise.
void ko_randperm(int n, uint64_t* output, pf_Random& rng);
// Euclidean distance of the first n values (0 for n <= 0).
double ko_euclDist(const double* a, const double* b, int n);

// ---- Not on the tool's path ----------------------------------------------
// Helpers of the library that no stage of the tool calls (the streamed
// resynthesis, ko_renderPlan, forms its outer products itself); the tests
// build their expectations with them.

// matrix[r * columns + column] = input[r] for r < rows; the rest of the
// matrix is unchanged.
void ko_putCol(double* matrix, int rows, int columns, uint64_t column, const double* input);
// matrix[row * columns + c] = input[c] for c < columns; the rest unchanged.
void ko_putRow(double* matrix, int columns, uint64_t row, const double* input);
// output (rowsA x colsB) = column colIndex of A (rowsA x colsA) times row
// rowIndex of B (. x colsB); output is overwritten.
void ko_colRowOuterProd(const double* A, const double* B, int rowsA, int colsA, int colsB,
                        uint64_t colIndex, uint64_t rowIndex, double* output);
// Prints rows x columns values ("%.16f " each, then ";" and a line end per row).
void ko_printMatrix(const double* matrix, int rows, int columns, int rowStride);
