// Principal components of a dense block of centred and scaled values.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "pairsieve_core/error.hpp"

namespace pairsieve {

// Scores of the rows of `block` (n_rows x n_cols, row-major, columns already
// centred) on its first `n_pcs` principal components: a column-major
// n_rows x n_pcs array, component j holding the projections on the
// eigenvector of block' block with the j-th largest eigenvalue, signed so
// that its largest score in magnitude is positive. n_pcs must be at least 1
// and at most min(n_rows - 1, n_cols).
//
// Small problems (3 n_pcs >= min(n_rows, n_cols)) are solved exactly by a
// dense symmetric eigensolver on the smaller cross-product. The others use
// restarted Lanczos iterations on block' block, started from `start` (at
// least n_cols values, not all zero), so the caller decides the random
// start; fails with "principal components did not converge" when the
// iterations run out. The iterations' products with the block and the
// projections are summed in one order for any number of workers and any
// vector unit; the exact route's cross-product is Eigen's, whose order of
// sums may depend on the build.
Result<std::vector<double>> principal_components(std::span<const double> block,
                                                 std::uint64_t n_rows, std::uint64_t n_cols,
                                                 std::uint64_t n_pcs,
                                                 std::span<const double> start);

// The same for a block stored in single precision: every value is widened
// to double and every product and sum is taken in double.
Result<std::vector<double>> principal_components(std::span<const float> block,
                                                 std::uint64_t n_rows, std::uint64_t n_cols,
                                                 std::uint64_t n_pcs,
                                                 std::span<const double> start);

// Components fitted on some rows and applied to others. The axes of the
// block (n_rows x n_cols, single precision, columns centred, n_cols at most
// n_rows): a column-major n_cols x n_pcs array of the eigenvectors of
// block' block with the largest eigenvalues, by the routes (and with the
// failures) of principal_components().
Result<std::vector<double>> principal_axes(std::span<const float> block, std::uint64_t n_rows,
                                           std::uint64_t n_cols, std::uint64_t n_pcs,
                                           std::span<const double> start);

// The projections of `rows` (row-major, n_cols values each) on `axes`, into
// rows first, first + 1, ... of the column-major scores of all points
// (n_pcs columns), summed as principal_components() sums its projections.
void project_rows(std::span<const float> rows, std::uint64_t n_cols, std::span<const double> axes,
                  std::uint64_t n_pcs, std::span<double> scores, std::uint64_t first);

// Signs each component (a column of the column-major scores) so that its
// largest score in magnitude (the first of equal ones) is positive.
void orient_components(std::span<double> scores, std::uint64_t n_rows, std::uint64_t n_pcs);

}  // namespace pairsieve
