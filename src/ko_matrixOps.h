// Matrix helpers, the random permutation, distances and the factorisation.
// Matrices are dense row-major arrays of doubles: element (i, j) of an m x n
// matrix is at i * n + j. Dimensions are int; element counts are formed in
// size_t.
#pragma once

#include <cstdint>

// output[r] = matrix[r * columns + column] for r < rows.
void ko_getCol(const double* matrix, int rows, int columns, uint64_t column, double* output);
// output[c] = matrix[row * columns + c] for c < columns.
void ko_getRow(const double* matrix, int columns, uint64_t row, double* output);
void ko_putCol(double* matrix, int rows, int columns, uint64_t column, const double* input);
void ko_putRow(double* matrix, int columns, uint64_t row, const double* input);
// output (rowsA x colsB) = column colIndex of A (rowsA x colsA) times row
// rowIndex of B (. x colsB); output is overwritten.
void ko_colRowOuterProd(const double* A, const double* B, int rowsA, int colsA, int colsB,
                        uint64_t colIndex, uint64_t rowIndex, double* output);
// Splits a row-major linear index; rows takes no part.
void ko_ind2sub(int rows, int columns, int index, int* row, int* column);
// A random permutation of 0 .. n-1 from rand(): n - 1 draws for n >= 2.
void ko_randperm(int n, uint64_t* output);
// Euclidean distance of the first n values (0 for n <= 0).
double ko_euclDist(const double* a, const double* b, int n);
// Prints rows x columns values ("%.16f " each, then ";" and a line end per row).
void ko_printMatrix(const double* matrix, int rows, int columns, int rowStride);

// Fills W (numBins x k) then H (k x numFrames) with rand() / 2147483647.0.
void ko_initNMF(int numBins, int numFrames, int k, double* W, double* H);
// Kullback-Leibler NMF of V (numBins x numFrames, non-negative) with
// multiplicative updates, H first in each iteration, then ordered by
// decreasing energy of the H rows. W and H are overwritten.
void ko_klNMF(const double* V, int numBins, int numFrames, int k, int iterations, double* W,
              double* H);
// The same frame with Euclidean updates.
void ko_euclNMF(const double* V, int numBins, int numFrames, int k, int iterations, double* W,
                double* H);
// orderedW/orderedH = W/H with components sorted by decreasing sum of squares
// of their H rows (equal energies keep index order). Inputs unchanged.
void ko_sortByHRowEnergy(const double* W, const double* H, int numBins, int numFrames, int k,
                         double* orderedW, double* orderedH);
