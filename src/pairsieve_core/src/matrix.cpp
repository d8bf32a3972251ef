// Distances: no fused multiply-add (see no_contraction.hpp).
#include "no_contraction.hpp"

#include "pairsieve_core/matrix.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace pairsieve {

// ---------------------------------------------------------------------------
// Compressed-sparse-column count matrix

namespace {

// Shared prefix for the structural errors that `create` reports. They travel back as a `CoreError`
// value, so bad caller input is kept apart from `InternalFault`, which is thrown when the code's
// own assumptions break.
CoreError invalid_csc(const std::string& detail) {
  return CoreError::invalid_argument("invalid CSC matrix: " + detail);
}

// n + 1 in plain decimal; n + 1 does not fit 64 bits when n is the largest value.
std::string decimal_plus_one(std::uint64_t n) {
  // Adding 1 here would wrap to 0, so the text for 2^64 is spelled out.
  if (n == std::numeric_limits<std::uint64_t>::max()) return "18446744073709551616";
  return decimal(n + 1);
}

}  // namespace

// Runs the checks from cheap to costly, and each relies on the ones before it: the length check
// makes `front()` and `indptr[c + 1]` readable, and the bounds on the pointers make `indices[pos]`
// readable. Keep that order when adding a check. A matrix with zero columns still needs one
// pointer, the single value 0.
Result<CscMatrix> CscMatrix::create(std::uint64_t n_rows, std::uint64_t n_cols,
                                    std::span<const std::int32_t> indptr,
                                    std::span<const std::int32_t> indices,
                                    std::span<const double> values) {
  // Compared as size - 1 so that the largest n_cols cannot wrap to 0.
  if (indptr.empty() || indptr.size() - 1 != n_cols) {
    return invalid_csc("indptr has " + decimal(indptr.size()) + " entries, expected " +
                       decimal_plus_one(n_cols));
  }
  if (indices.size() != values.size()) {
    return invalid_csc(decimal(indices.size()) + " indices but " + decimal(values.size()) +
                       " values");
  }
  // Every pointer is known to be non-negative before any is compared with
  // nnz, so the comparisons below can be made in unsigned arithmetic.
  if (std::any_of(indptr.begin(), indptr.end(), [](std::int32_t p) { return p < 0; })) {
    return invalid_csc("negative column pointer");
  }
  const std::uint64_t nnz = indices.size();
  // Since the last pointer is a 32-bit signed value that must equal nnz, a matrix with more than
  // 2^31 - 1 stored entries cannot pass.
  if (indptr.front() != 0 || static_cast<std::uint64_t>(indptr.back()) != nnz) {
    return invalid_csc("column pointers must run from 0 to the number of non-zeros");
  }
  for (std::uint64_t c = 0; c < n_cols; ++c) {
    const auto start = static_cast<std::uint64_t>(indptr[c]);
    const auto end = static_cast<std::uint64_t>(indptr[c + 1]);
    if (end < start) return invalid_csc("column pointers decrease at column " + decimal(c));
    // Must come before the row loop, which would otherwise read past `indices`. With nnz = 3 and
    // pointers 0, 5, 3, column 0 ends at 5; the search starts at column 1, sees 3 < 5 and reports
    // column 1.
    if (end > nnz) {
      // The last pointer is nnz, so a column running past the entries means
      // the pointers fall again further on; that later fall is reported.
      std::uint64_t fall = c + 1;
      while (fall < n_cols && indptr[fall + 1] >= indptr[fall]) ++fall;
      if (fall == n_cols) throw InternalFault("column pointers exceed nnz without falling");
      return invalid_csc("column pointers decrease at column " + decimal(fall));
    }
    for (std::uint64_t pos = start; pos < end; ++pos) {
      const std::int32_t row = indices[pos];
      const bool in_range = row >= 0 && static_cast<std::uint64_t>(row) < n_rows;
      // The first entry of a column has no predecessor to compare with, and testing `pos == start`
      // first also avoids reading index -1. The comparison is strict, so a row repeated within a
      // column is rejected.
      const bool increasing = pos == start || row > indices[pos - 1];
      if (!in_range || !increasing) {
        return invalid_csc("row indices in column " + decimal(c) +
                           " must be increasing and below " + decimal(n_rows));
      }
    }
  }
  return CscMatrix(indptr, indices, values, n_rows, n_cols);
}

// Returns row indices and values as parallel views into the matrix's arrays, without copying. Both
// are empty for a column with no entries.
std::pair<std::span<const std::int32_t>, std::span<const double>> CscMatrix::column(
    std::uint64_t j) const {
  if (j >= n_cols_) throw InternalFault("column index out of range");
  const auto start = static_cast<std::size_t>(indptr_[j]);
  const auto end = static_cast<std::size_t>(indptr_[j + 1]);
  const std::size_t length = end - start;
  return {indices_.subspan(start, length), values_.subspan(start, length)};
}

Result<OwnedCscMatrix> OwnedCscMatrix::from_parts(std::uint64_t n_rows, std::uint64_t n_cols,
                                                  std::vector<std::int32_t> indptr,
                                                  std::vector<std::int32_t> indices,
                                                  std::vector<double> values) {
  // Validation reads the vectors in place, so it has to finish before they are moved into the
  // result.
  auto checked = CscMatrix::create(n_rows, n_cols, indptr, indices, values);
  if (!checked) return checked.error();
  return OwnedCscMatrix{std::move(indptr), std::move(indices), std::move(values), n_rows, n_cols};
}

// The returned view points into this object's vectors, so it must not outlive them or be used
// after they are resized. Each call repeats the full scan of pointers and row indices; keep the
// view instead of asking for it inside a loop.
CscMatrix OwnedCscMatrix::view() const {
  // The fields are public and may have been changed since construction, so
  // the view is only handed out over arrays that still pass every check.
  auto checked = CscMatrix::create(n_rows, n_cols, indptr, indices, values);
  if (!checked) throw InternalFault("owned matrix no longer valid: " + checked.error().detail());
  return checked.value();
}

// ---------------------------------------------------------------------------
// Sparse matrix from triplets

Result<SparseMatrix> SparseMatrix::from_triplets(std::uint64_t n_rows, std::uint64_t n_cols,
                                                 std::vector<Triplet> triplets) {
  for (const Triplet& t : triplets) {
    if (t.row >= n_rows || t.col >= n_cols) {
      return CoreError::invalid_argument("entry (" + decimal(t.row) + ", " + decimal(t.col) +
                                         ") outside a " + decimal(n_rows) + " x " +
                                         decimal(n_cols) + " matrix");
    }
  }
  // `n_cols + 1` would wrap to 0 below and leave an empty pointer array.
  if (n_cols == std::numeric_limits<std::uint64_t>::max()) {
    throw std::length_error("column pointer array of 2^64 entries");
  }
  // Column-then-row order puts duplicates next to each other and yields the increasing rows that
  // CSC needs.
  std::sort(triplets.begin(), triplets.end(), [](const Triplet& x, const Triplet& y) {
    return x.col != y.col ? x.col < y.col : x.row < y.row;
  });

  SparseMatrix out;
  out.n_rows = n_rows;
  out.n_cols = n_cols;
  out.indptr.assign(n_cols + 1, 0);
  out.indices.reserve(triplets.size());
  out.values.reserve(triplets.size());
  std::uint64_t last_col = 0;
  for (const Triplet& t : triplets) {
    // Entries at the same position are summed into one. The column must match too, because row 2
    // ending one column and row 2 starting the next are separate entries. A sum of zero stays
    // stored.
    if (!out.indices.empty() && t.col == last_col && t.row == out.indices.back()) {
      out.values.back() = t.value + out.values.back();
      continue;
    }
    out.indices.push_back(t.row);
    out.values.push_back(t.value);
    // Counts go one slot to the right so that the running sum below turns them into start offsets.
    // Entries in columns 0, 2, 2 of a 3-column matrix give 0, 1, 0, 2 here and 0, 1, 1, 3 after
    // summing.
    ++out.indptr[t.col + 1];
    last_col = t.col;
  }
  for (std::uint64_t c = 0; c < n_cols; ++c) out.indptr[c + 1] += out.indptr[c];

  // Swapping with an empty vector releases the buffer, whereas `clear()` would keep its capacity.
  std::vector<Triplet>().swap(triplets);
  return out;
}

// ---------------------------------------------------------------------------
// Dense embedding

std::vector<double> column_major_to_row_major(std::span<const double> values, std::uint64_t n_rows,
                                              std::uint64_t n_cols) {
  std::vector<double> out(values.size(), 0.0);
  if (n_rows == 0 || n_cols == 0) return out;
  // Dividing instead of multiplying keeps a huge row or column count from wrapping into a false
  // match. The early return above rules out division by zero.
  if (values.size() / n_rows != n_cols || values.size() % n_rows != 0) {
    throw InternalFault("column-major block does not hold rows x columns values");
  }
  for (std::uint64_t c = 0; c < n_cols; ++c) {
    const double* column = values.data() + c * n_rows;
    // For 2 rows and 3 columns, input 1, 2, 3, 4, 5, 6 becomes 1, 3, 5, 2, 4, 6.
    for (std::uint64_t r = 0; r < n_rows; ++r) out[r * n_cols + c] = column[r];
  }
  return out;
}

Result<Embedding> Embedding::create(std::span<const double> values, std::uint64_t n_points,
                                    std::uint64_t n_dims) {
  // Also protects the division and remainder below. Zero points are accepted as long as there are
  // no values.
  if (n_dims == 0) return CoreError::invalid_argument("embedding has no dimensions");
  // The product is compared by division so that a huge n_points cannot wrap.
  const bool size_matches =
      values.size() % n_dims == 0 && values.size() / n_dims == n_points;
  if (!size_matches) {
    return CoreError::invalid_argument("embedding has " + decimal(values.size()) +
                                       " values, expected " + decimal(n_points) + " x " +
                                       decimal(n_dims));
  }
  constexpr std::uint64_t exponent_mask = 0x7ff0000000000000ULL;
  for (double v : values) {
    // A double with all exponent bits set is either infinite or NaN, so one mask test covers both,
    // whatever the sign.
    if ((std::bit_cast<std::uint64_t>(v) & exponent_mask) == exponent_mask) {
      return CoreError::invalid_argument("embedding contains NaN or infinite values");
    }
  }
  return Embedding(values, n_points, n_dims);
}

double squared_distance(std::span<const double> a, std::span<const double> b) {
  // Coordinates beyond the shorter span are ignored, and an empty span gives 0.
  const std::size_t n = std::min(a.size(), b.size());
  double s = 0.0;
  for (std::size_t d = 0; d < n; ++d) {
    const double diff = a[d] - b[d];
    // The product and the sum are rounded separately, in index order. Fusing or reordering them
    // can change the last bits of the distance.
    s = s + diff * diff;
  }
  return s;
}

}  // namespace pairsieve
