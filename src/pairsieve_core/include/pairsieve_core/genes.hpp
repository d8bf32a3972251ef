// Highly variable genes of the merged real and artificial cells, and the
// block of their scaled values that the components are computed from.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "pairsieve_core/error.hpp"
#include "pairsieve_core/matrix.hpp"
#include "pairsieve_core/normalise.hpp"
#include "pairsieve_core/simulate.hpp"

namespace pairsieve {

// Per-gene mean and sample variance (clamped at zero) of the cells of both
// statistics together.
struct GeneMoments {
  std::vector<double> mean;
  std::vector<double> variance;
};

// The moments of one set of statistics, which must hold at least two cells.
GeneMoments gene_moments(const GeneStats& s);

// Both statistics must cover the same genes and hold at least two cells
// between them.
GeneMoments merged_moments(const GeneStats& a, const GeneStats& b);

// Variances at or below this are rounding error of the sums of squares, not
// variation.
inline constexpr double min_gene_variance = 1e-10;

// None when `genes` are rows of a matrix of `n_rows` genes, 0-based and
// strictly increasing; otherwise "gene g out of range for N genes" or "gene
// list must be strictly increasing".
std::optional<CoreError> check_gene_list(std::span<const std::uint64_t> genes, std::uint64_t n_rows);

// The `n_genes` genes of largest variance among those above
// min_gene_variance (equal variances: the earlier gene first), returned in
// gene order; all of them when there are no more than `n_genes`.
std::vector<std::uint64_t> select_genes(std::span<const double> variance, std::uint64_t n_genes);

// A dense row-major block owning its values, stored in single precision:
// it is read once per product of the components' iterations, so its size
// sets their speed.
struct DenseBlock {
  std::unique_ptr<float[]> values;
  std::uint64_t n_rows = 0;
  std::uint64_t n_cols = 0;

  std::span<const float> view() const { return {values.get(), n_rows * n_cols}; }
};

// The log-normalised values of `genes` (0-based, increasing) in the points
// of a simulation: the cells of `counts` and then the doublets of `pairs`,
// each gene centred by `mean` and divided by `sd` (one entry per selected
// gene), computed in double and rounded to single precision. Counts must be
// non-negative and library sizes positive (as the count checks ensure). The
// views must outlive the object.
class PointRows {
 public:
  PointRows(const CscMatrix& counts, std::span<const double> library_sizes,
            std::span<const ParentPair> pairs, std::span<const std::uint64_t> genes,
            std::span<const double> mean, std::span<const double> sd);

  std::uint64_t n_points() const { return counts_.n_cols() + pairs_.size(); }
  std::size_t width() const { return zero_row_.size(); }

  // One worker's scratch for fill(), reused from point to point.
  struct Scratch {
    std::vector<double> summed;         // width() zeros, left at zero
    std::vector<std::int32_t> columns;  // a cell's entries of listed genes:
    std::vector<double> counts;         // their columns and counts
  };
  Scratch scratch() const { return Scratch{std::vector<double>(width(), 0.0), {}, {}}; }

  // Writes point p's row (width() values) to `row`.
  void fill(std::uint64_t p, float* row, Scratch& scratch) const;

 private:
  // Cell c's stored entries of listed genes, in storage order: their
  // columns and counts in the scratch. Returns their number.
  std::size_t listed_entries(std::uint64_t c, Scratch& scratch) const;

  template <bool Unscaled>
  void fill_as(std::uint64_t p, float* row, Scratch& scratch) const;

  const CscMatrix& counts_;
  std::span<const double> library_sizes_;
  std::span<const ParentPair> pairs_;
  std::span<const double> mean_;
  std::span<const double> sd_;
  // Column of each gene in a row; unselected genes get `width()`, which
  // listed_entries() drops without a branch per entry (genes of a column
  // are selected in no pattern a branch could predict).
  std::vector<std::int32_t> column_of_;
  // A missing entry is a zero count, whose value depends on the gene only.
  std::vector<float> zero_row_;
  // Every gene's centre is 0 and its scale 1 (given genes, centred after):
  // (v - 0) / 1 is v itself, so the rows skip the division.
  bool unscaled_ = false;
};

// The rows of `points` (every point when empty) as a dense row-major block,
// one row per point in the order listed.
DenseBlock scaled_block(const PointRows& rows, std::span<const std::uint64_t> points = {});

// The same for every point of the cells of `counts` and the doublets of
// `pairs`, as PointRows gives them.
DenseBlock scaled_block(const CscMatrix& counts, std::span<const double> library_sizes,
                        std::span<const ParentPair> pairs, std::span<const std::uint64_t> genes,
                        std::span<const double> mean, std::span<const double> sd);

}  // namespace pairsieve
