#include "pairsieve_core/normalise.hpp"

#include <algorithm>
#include <limits>

#include "pairsieve_core/pool.hpp"

namespace pairsieve {

namespace {

std::optional<CountProblem> problem_of(double v) {
  if (std::isnan(v)) return CountProblem::not_a_number;
  if (std::isinf(v)) return CountProblem::infinite;
  if (v < 0) return CountProblem::negative;
  return std::nullopt;
}

// Cells per block of the statistics sums: fixed, so the order of every sum
// is the same whatever the number of workers.
constexpr std::size_t cells_per_block = 512;

// What a visit adds to: one block's per-gene sum and sum of squares, side by
// side so that a value's two sums are neighbours, and the worker's scratch
// value per gene, which a visit may use but must leave at zero.
class GeneSlots {
 public:
  GeneSlots(double* sums, double* scratch) : sums_(sums), scratch_(scratch) {}

  void add(std::int32_t gene, double value) {
    double* slot = sums_ + 2 * static_cast<std::size_t>(gene);
    slot[0] += value;
    slot[1] += value * value;
  }
  double& scratch(std::int32_t gene) { return scratch_[gene]; }

 private:
  double* sums_;
  double* scratch_;
};

// Sums the values and squares that `visit_cell(c, slots)` adds per block of
// `n_cells` cells into per-block slots, then sums the blocks in order.
template <class VisitCell>
GeneStats block_sums(std::uint64_t n_genes, std::uint64_t n_cells, VisitCell visit_cell) {
  const std::size_t n_blocks = (n_cells + cells_per_block - 1) / cells_per_block;
  std::vector<std::vector<double>> sums(n_blocks);
  parallel_for(n_blocks, [&](std::size_t begin, std::size_t end) {
    std::vector<double> scratch(n_genes, 0.0);
    for (std::size_t b = begin; b < end; ++b) {
      std::vector<double> block(2 * n_genes, 0.0);
      GeneSlots slots(block.data(), scratch.data());
      const std::uint64_t last = std::min<std::uint64_t>(n_cells, (b + 1) * cells_per_block);
      for (std::uint64_t c = b * cells_per_block; c < last; ++c) visit_cell(c, slots);
      sums[b] = std::move(block);
    }
  });
  GeneStats out{std::vector<double>(n_genes, 0.0), std::vector<double>(n_genes, 0.0), n_cells};
  for (std::size_t b = 0; b < n_blocks; ++b) {
    for (std::uint64_t g = 0; g < n_genes; ++g) {
      out.sum[g] += sums[b][2 * g];
      out.sum_squares[g] += sums[b][2 * g + 1];
    }
  }
  return out;
}

}  // namespace

CountScan scan_counts(const CscMatrix& counts) {
  CountScan scan;
  const std::span<const double> values = counts.values();
  const std::span<const std::int32_t> indices = counts.indices();
  const std::span<const std::int32_t> indptr = counts.indptr();
  scan.column_totals.assign(counts.n_cols(), 0.0);
  scan.row_totals.assign(counts.n_rows(), 0.0);
  double* row_totals = scan.row_totals.data();
  // What the scan finds so far is kept in locals, which the stores to the
  // row totals cannot change, rather than in `scan` itself.
  bool fraction_found = false;
  bool has_zero = false;
  double largest = 0;
  std::optional<std::uint64_t> largest_cell;
  for (std::uint64_t c = 0; c < counts.n_cols(); ++c) {
    const auto first = static_cast<std::uint64_t>(indptr[c]);
    const auto last = static_cast<std::uint64_t>(indptr[c + 1]);
    double total = 0;
    double column_largest = largest;
    bool fraction = false;
    for (std::uint64_t at = first; at < last; ++at) {
      const double v = values[at];
      // One test for every value that is not a count: NaN fails both
      // comparisons, infinities and negative values one.
      if (!(v >= 0.0 && v <= std::numeric_limits<double>::max())) {
        scan = CountScan{};
        scan.bad = CountScan::Bad{*problem_of(v), c, at};
        return scan;
      }
      fraction = fraction || v != std::trunc(v);
      has_zero = has_zero || v == 0;
      column_largest = std::max(column_largest, v);
      row_totals[static_cast<std::uint64_t>(indices[at])] += v;
      total += v;
    }
    // The first column holding the largest value: a later column takes it
    // only with a larger one.
    if (column_largest > largest) {
      largest = column_largest;
      largest_cell = c;
    }
    if (fraction && !fraction_found) {
      fraction_found = true;
      scan.first_fraction_cell = c;
    }
    scan.column_totals[c] = total;
    if (total == 0 && !scan.first_empty_cell) scan.first_empty_cell = c;
  }
  scan.has_stored_zero = has_zero;
  scan.largest = largest;
  scan.largest_cell = largest_cell;
  return scan;
}

std::vector<double> library_sizes(const CscMatrix& counts) {
  std::vector<double> sizes(counts.n_cols(), 0.0);
  parallel_for(counts.n_cols(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t c = begin; c < end; ++c) {
      double total = 0;
      for (double v : counts.column(c).second) total += v;
      sizes[c] = total;
    }
  });
  return sizes;
}

GeneStats real_gene_stats(const CscMatrix& counts, std::span<const double> library_sizes) {
  return block_sums(counts.n_rows(), counts.n_cols(), [&](std::uint64_t c, GeneSlots& slots) {
    const CellNormaliser normalise(scale_factor / library_sizes[c]);
    const auto [rows, values] = counts.column(c);
    for (std::size_t k = 0; k < rows.size(); ++k) slots.add(rows[k], normalise(values[k]));
  });
}

GeneStats doublet_gene_stats(const CscMatrix& counts, std::span<const double> library_sizes,
                             std::span<const ParentPair> pairs) {
  // Each doublet's count of a gene is the mean of its parents' counts,
  // (a + b) * 0.5, as merge_parents gives it, taken here without merging the
  // two columns: both are summed into the zeroed scratch (giving a + b
  // exactly, or a alone as a + 0), every gene either parent stores is
  // visited once, and the scratch is zeroed again. Visited genes are marked
  // by a negative sum, which counts never give. Each gene gets one value per
  // doublet, so the sums are those of the merged columns.
  return block_sums(counts.n_rows(), pairs.size(), [&](std::uint64_t d, GeneSlots& slots) {
    const auto [a, b] = pairs[d];
    const CellNormaliser normalise(scale_factor / ((library_sizes[a] + library_sizes[b]) * 0.5));
    const auto [rows_a, values_a] = counts.column(a);
    const auto [rows_b, values_b] = counts.column(b);
    for (std::size_t k = 0; k < rows_a.size(); ++k) slots.scratch(rows_a[k]) += values_a[k];
    for (std::size_t k = 0; k < rows_b.size(); ++k) slots.scratch(rows_b[k]) += values_b[k];
    constexpr double visited = -1.0;
    for (const std::int32_t row : rows_a) {
      slots.add(row, normalise(slots.scratch(row) * 0.5));
      slots.scratch(row) = visited;
    }
    for (const std::int32_t row : rows_b) {
      if (slots.scratch(row) != visited) slots.add(row, normalise(slots.scratch(row) * 0.5));
      slots.scratch(row) = 0.0;
    }
    for (const std::int32_t row : rows_a) slots.scratch(row) = 0.0;
  });
}

}  // namespace pairsieve
