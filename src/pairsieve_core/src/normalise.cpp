#include "pairsieve_core/normalise.hpp"

#include <algorithm>

#include "pairsieve_core/pool.hpp"

namespace pairsieve {

namespace {

std::optional<CountProblem> problem_of(double v) {
  if (std::isnan(v)) return CountProblem::not_a_number;
  if (std::isinf(v)) return CountProblem::infinite;
  if (v < 0) return CountProblem::negative;
  if (v != std::trunc(v)) return CountProblem::fractional;
  return std::nullopt;
}

// Cells per block of the statistics sums: fixed, so the order of every sum
// is the same whatever the number of workers.
constexpr std::size_t cells_per_block = 512;

// Adds `visit(gene, value)`'s values and squares per block of `n_cells`
// cells into per-block slots, then sums the blocks in order.
template <class VisitCell>
GeneStats block_sums(std::uint64_t n_genes, std::uint64_t n_cells, VisitCell visit_cell) {
  const std::size_t n_blocks = (n_cells + cells_per_block - 1) / cells_per_block;
  std::vector<std::vector<double>> sums(n_blocks);
  std::vector<std::vector<double>> squares(n_blocks);
  parallel_for(n_blocks, [&](std::size_t begin, std::size_t end) {
    for (std::size_t b = begin; b < end; ++b) {
      std::vector<double> s(n_genes, 0.0);
      std::vector<double> s2(n_genes, 0.0);
      const std::uint64_t last = std::min<std::uint64_t>(n_cells, (b + 1) * cells_per_block);
      for (std::uint64_t c = b * cells_per_block; c < last; ++c) {
        visit_cell(c, [&](std::int32_t gene, double value) {
          s[gene] += value;
          s2[gene] += value * value;
        });
      }
      sums[b] = std::move(s);
      squares[b] = std::move(s2);
    }
  });
  GeneStats out{std::vector<double>(n_genes, 0.0), std::vector<double>(n_genes, 0.0), n_cells};
  for (std::size_t b = 0; b < n_blocks; ++b) {
    for (std::uint64_t g = 0; g < n_genes; ++g) {
      out.sum[g] += sums[b][g];
      out.sum_squares[g] += squares[b][g];
    }
  }
  return out;
}

}  // namespace

CountScan scan_counts(const CscMatrix& counts) {
  CountScan scan;
  const std::span<const double> values = counts.values();
  const std::span<const std::int32_t> indptr = counts.indptr();
  for (std::uint64_t c = 0; c < counts.n_cols(); ++c) {
    double total = 0;
    for (auto at = static_cast<std::uint64_t>(indptr[c]); at < static_cast<std::uint64_t>(indptr[c + 1]); ++at) {
      const double v = values[at];
      if (auto problem = problem_of(v)) {
        scan.bad = CountScan::Bad{*problem, c, at};
        scan.first_empty_cell.reset();
        return scan;
      }
      scan.has_stored_zero = scan.has_stored_zero || v == 0;
      total += v;
    }
    if (total == 0 && !scan.first_empty_cell) scan.first_empty_cell = c;
  }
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
  return block_sums(counts.n_rows(), counts.n_cols(), [&](std::uint64_t c, auto add) {
    const CellNormaliser normalise(scale_factor / library_sizes[c]);
    const auto [rows, values] = counts.column(c);
    for (std::size_t k = 0; k < rows.size(); ++k) add(rows[k], normalise(values[k]));
  });
}

GeneStats doublet_gene_stats(const CscMatrix& counts, std::span<const double> library_sizes,
                             std::span<const ParentPair> pairs) {
  return block_sums(counts.n_rows(), pairs.size(), [&](std::uint64_t d, auto add) {
    const auto [a, b] = pairs[d];
    const CellNormaliser normalise(scale_factor / ((library_sizes[a] + library_sizes[b]) * 0.5));
    merge_parents(counts, pairs[d], [&](std::int32_t row, double mean) { add(row, normalise(mean)); });
  });
}

}  // namespace pairsieve
