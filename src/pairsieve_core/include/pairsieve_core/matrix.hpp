// Matrices of the core: the compressed-sparse-column count matrix (a view over
// the caller's arrays and an owning counterpart), assembly from triplets, and
// the dense row-major embedding the neighbour search reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "pairsieve_core/error.hpp"

namespace pairsieve {

// Read-only genes x cells matrix in compressed-sparse-column form over arrays
// that the caller owns and keeps unchanged while the view exists. Every view
// satisfies: indptr has n_cols + 1 entries running from 0 to nnz without
// decreasing; indices and values have nnz entries; rows within a column are
// strictly increasing and below n_rows. Values are not restricted.
class CscMatrix {
 public:
  // Checks the arrays and wraps them without copying. Failures read
  // "invalid CSC matrix: " followed by what is wrong.
  static Result<CscMatrix> create(std::uint64_t n_rows, std::uint64_t n_cols,
                                  std::span<const std::int32_t> indptr,
                                  std::span<const std::int32_t> indices,
                                  std::span<const double> values);

  // Row indices and values of column j; j must be below n_cols().
  std::pair<std::span<const std::int32_t>, std::span<const double>> column(std::uint64_t j) const;

  std::uint64_t n_rows() const { return n_rows_; }
  std::uint64_t n_cols() const { return n_cols_; }
  std::uint64_t nnz() const { return indices_.size(); }
  std::span<const std::int32_t> indptr() const { return indptr_; }
  std::span<const std::int32_t> indices() const { return indices_; }
  std::span<const double> values() const { return values_; }

 private:
  CscMatrix(std::span<const std::int32_t> indptr, std::span<const std::int32_t> indices,
            std::span<const double> values, std::uint64_t n_rows, std::uint64_t n_cols)
      : indptr_(indptr), indices_(indices), values_(values), n_rows_(n_rows), n_cols_(n_cols) {}

  std::span<const std::int32_t> indptr_;
  std::span<const std::int32_t> indices_;
  std::span<const double> values_;
  std::uint64_t n_rows_;
  std::uint64_t n_cols_;
};

// The same matrix owning its arrays; built only through the checks of
// CscMatrix::create.
struct OwnedCscMatrix {
  std::vector<std::int32_t> indptr;
  std::vector<std::int32_t> indices;
  std::vector<double> values;
  std::uint64_t n_rows = 0;
  std::uint64_t n_cols = 0;

  static Result<OwnedCscMatrix> from_parts(std::uint64_t n_rows, std::uint64_t n_cols,
                                           std::vector<std::int32_t> indptr,
                                           std::vector<std::int32_t> indices,
                                           std::vector<double> values);

  CscMatrix view() const;
};

struct Triplet {
  std::uint64_t row;
  std::uint64_t col;
  double value;
};

// Compressed-sparse-column matrix with 64-bit pointers and rows, each
// position stored at most once.
struct SparseMatrix {
  std::vector<std::uint64_t> indptr;
  std::vector<std::uint64_t> indices;
  std::vector<double> values;
  std::uint64_t n_rows = 0;
  std::uint64_t n_cols = 0;

  // Sorts the triplets in place and sums repeated positions. Fails with
  // "entry (row, col) outside a n_rows x n_cols matrix" for the first
  // triplet out of range.
  static Result<SparseMatrix> from_triplets(std::uint64_t n_rows, std::uint64_t n_cols,
                                            std::vector<Triplet> triplets);
};

// Row-major copy of a column-major n_rows x n_cols block: element (r, c) moves
// from values[c * n_rows + r] to [r * n_cols + c].
std::vector<double> column_major_to_row_major(std::span<const double> values, std::uint64_t n_rows,
                                              std::uint64_t n_cols);

// Read-only view of n_points points of n_dims finite coordinates each, stored
// row-major in a buffer the caller owns.
class Embedding {
 public:
  // Fails with "embedding has no dimensions", "embedding has N values,
  // expected P x D" or "embedding contains NaN or infinite values", checked
  // in that order.
  static Result<Embedding> create(std::span<const double> values, std::uint64_t n_points,
                                  std::uint64_t n_dims);

  // The n_dims coordinates of point p; p must be below n_points().
  std::span<const double> row(std::uint64_t p) const {
    if (p >= n_points_) throw InternalFault("embedding row out of range");
    return values_.subspan(p * n_dims_, n_dims_);
  }

  std::span<const double> values() const { return values_; }
  std::uint64_t n_points() const { return n_points_; }
  std::uint64_t n_dims() const { return n_dims_; }

 private:
  Embedding(std::span<const double> values, std::uint64_t n_points, std::uint64_t n_dims)
      : values_(values), n_points_(n_points), n_dims_(n_dims) {}

  std::span<const double> values_;
  std::uint64_t n_points_;
  std::uint64_t n_dims_;
};

// Sum over dimensions, in ascending order with one accumulator, of the
// squared coordinate differences, each square rounded before it is added.
double squared_distance(std::span<const double> a, std::span<const double> b);

}  // namespace pairsieve
