#include "pairsieve_core/embed.hpp"

#include <algorithm>
#include <cmath>

#include "pairsieve_core/genes.hpp"
#include "pairsieve_core/pca.hpp"
#include "pairsieve_core/pool.hpp"

namespace pairsieve {

namespace {

// Rows per piece of the blocks' column sums and of the projections: fixed,
// so that every sum is taken in one order whatever the number of workers.
constexpr std::uint64_t rows_per_piece = 256;

// The points the components are fitted on: every point (an empty list)
// when there are at most `limit` or no limit (0); otherwise `limit` points
// spread evenly over the cells and the doublets, point floor(i n / limit)
// for i = 0, 1, ..., limit - 1.
std::vector<std::uint64_t> fitted_points(std::uint64_t n_points, std::uint64_t limit) {
  if (limit == 0 || n_points <= limit) return {};
  std::vector<std::uint64_t> points(limit);
  for (std::uint64_t i = 0; i < limit; ++i) points[i] = i * n_points / limit;
  return points;
}

// Each column's mean over the rows of the block, summed piece by piece in
// double and the pieces added in order.
std::vector<double> column_means(const DenseBlock& block) {
  const std::uint64_t n_pieces = (block.n_rows + rows_per_piece - 1) / rows_per_piece;
  std::vector<double> partial(n_pieces * block.n_cols, 0.0);
  parallel_for(n_pieces, [&](std::size_t begin, std::size_t end) {
    for (std::size_t piece = begin; piece < end; ++piece) {
      double* sum = partial.data() + piece * block.n_cols;
      const std::uint64_t last = std::min(block.n_rows, (piece + 1) * rows_per_piece);
      for (std::uint64_t r = piece * rows_per_piece; r < last; ++r) {
        const float* row = block.values.get() + r * block.n_cols;
        for (std::uint64_t j = 0; j < block.n_cols; ++j) sum[j] += row[j];
      }
    }
  });
  std::vector<double> mean(block.n_cols, 0.0);
  for (std::uint64_t piece = 0; piece < n_pieces; ++piece) {
    for (std::uint64_t j = 0; j < block.n_cols; ++j) mean[j] += partial[piece * block.n_cols + j];
  }
  for (double& m : mean) m /= static_cast<double>(block.n_rows);
  return mean;
}

// Subtracts each column's centre from `n_rows` rows of `width` values.
void centre_rows(float* rows, std::uint64_t n_rows, std::span<const double> centre) {
  const std::size_t width = centre.size();
  for (std::uint64_t r = 0; r < n_rows; ++r) {
    float* row = rows + r * width;
    for (std::size_t j = 0; j < width; ++j) row[j] = static_cast<float>(static_cast<double>(row[j]) - centre[j]);
  }
}

// The scores of every point of `rows` on `axes`, each piece of points made,
// centred by `centre` (when given) and projected in turn, so that no block
// of all the points is ever held.
std::vector<double> project_points(const PointRows& rows, std::span<const double> centre,
                                   std::span<const double> axes, std::uint64_t n_pcs) {
  const std::uint64_t n_points = rows.n_points();
  const std::size_t width = rows.width();
  std::vector<double> scores(n_points * n_pcs);
  const std::uint64_t n_pieces = (n_points + rows_per_piece - 1) / rows_per_piece;
  parallel_for(n_pieces, [&](std::size_t begin, std::size_t end) {
    std::vector<float> piece_rows(rows_per_piece * width);
    PointRows::Scratch scratch = rows.scratch();
    for (std::size_t piece = begin; piece < end; ++piece) {
      const std::uint64_t first = piece * rows_per_piece;
      const std::uint64_t count = std::min(rows_per_piece, n_points - first);
      for (std::uint64_t r = 0; r < count; ++r) rows.fill(first + r, piece_rows.data() + r * width, scratch);
      if (!centre.empty()) centre_rows(piece_rows.data(), count, centre);
      project_rows(std::span<const float>(piece_rows.data(), count * width), width, axes, n_pcs, scores, first);
    }
  });
  return scores;
}

}  // namespace

Result<Components> embed_simulation(const CscMatrix& counts, std::span<const double> library_sizes,
                                    const GeneStats& real, std::span<const ParentPair> pairs,
                                    std::uint64_t n_pcs, std::uint64_t n_genes,
                                    std::span<const double> start, bool scale_genes,
                                    std::span<const std::uint64_t> genes, std::uint64_t fit_limit) {
  const std::uint64_t n_cells = counts.n_cols();
  for (const auto& [a, b] : pairs) {
    if (a >= n_cells || b >= n_cells) {
      return CoreError::invalid_argument("pair (" + decimal(a) + ", " + decimal(b) +
                                         ") out of range for " + decimal(n_cells) + " cells");
    }
  }
  if (library_sizes.size() != n_cells || real.sum.size() != counts.n_rows()) {
    throw InternalFault("real-cell statistics do not match the counts");
  }
  if (auto bad = check_gene_list(genes, counts.n_rows())) return *bad;

  // Given genes left unscaled need no statistics of all genes: they are
  // centred by their mean over the points the components are fitted on.
  const bool centre_on_fitted = !genes.empty() && !scale_genes;
  GeneMoments moments;
  if (!centre_on_fitted) moments = merged_moments(real, doublet_gene_stats(counts, library_sizes, pairs));
  Components out;
  out.genes = genes.empty() ? select_genes(moments.variance, n_genes)
                            : std::vector<std::uint64_t>(genes.begin(), genes.end());
  if (out.genes.size() < 2) return out;

  const std::size_t width = out.genes.size();
  std::vector<double> mean(width, 0.0);
  std::vector<double> sd(width, 1.0);
  if (!centre_on_fitted) {
    for (std::size_t j = 0; j < width; ++j) {
      mean[j] = moments.mean[out.genes[j]];
      // A given gene may not vary over the points; it is then left unscaled
      // (all zeros once centred) rather than divided by zero.
      const double variance = moments.variance[out.genes[j]];
      sd[j] = scale_genes && variance > 0.0 ? std::sqrt(variance) : 1.0;
    }
  }
  const std::uint64_t n_points = n_cells + pairs.size();
  out.n_pcs = std::min({n_pcs, n_points - 1, static_cast<std::uint64_t>(width)});
  std::vector<std::uint64_t> fitted = fitted_points(n_points, fit_limit);
  if (width > fitted.size() || out.n_pcs >= fitted.size()) fitted.clear();

  const PointRows rows(counts, library_sizes, pairs, out.genes, mean, sd);
  DenseBlock block = scaled_block(rows, fitted);
  std::vector<double> centre;
  if (centre_on_fitted) {
    centre = column_means(block);
    centre_rows(block.values.get(), block.n_rows, centre);
  }
  if (fitted.empty()) {
    auto scores = principal_components(block.view(), n_points, width, out.n_pcs, start);
    if (!scores) return scores.error();
    out.scores = std::move(scores).value();
    return out;
  }
  auto axes = principal_axes(block.view(), block.n_rows, width, out.n_pcs, start);
  if (!axes) return axes.error();
  block = DenseBlock{};
  out.scores = project_points(rows, centre, axes.value(), out.n_pcs);
  orient_components(out.scores, n_points, out.n_pcs);
  return out;
}

}  // namespace pairsieve
