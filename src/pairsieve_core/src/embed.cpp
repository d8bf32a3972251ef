#include "pairsieve_core/embed.hpp"

#include <algorithm>
#include <cmath>

#include "pairsieve_core/genes.hpp"
#include "pairsieve_core/pca.hpp"

namespace pairsieve {

Result<Components> embed_simulation(const CscMatrix& counts, std::span<const double> library_sizes,
                                    const GeneStats& real, std::span<const ParentPair> pairs,
                                    std::uint64_t n_pcs, std::uint64_t n_genes,
                                    std::span<const double> start, bool scale_genes,
                                    std::span<const std::uint64_t> genes) {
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

  const GeneMoments moments =
      merged_moments(real, doublet_gene_stats(counts, library_sizes, pairs));
  Components out;
  out.genes = genes.empty() ? select_genes(moments.variance, n_genes)
                            : std::vector<std::uint64_t>(genes.begin(), genes.end());
  if (out.genes.size() < 2) return out;

  std::vector<double> mean(out.genes.size());
  std::vector<double> sd(out.genes.size());
  for (std::size_t j = 0; j < out.genes.size(); ++j) {
    mean[j] = moments.mean[out.genes[j]];
    // A given gene may not vary over the points; it is then left unscaled
    // (all zeros once centred) rather than divided by zero.
    const double variance = moments.variance[out.genes[j]];
    sd[j] = scale_genes && variance > 0.0 ? std::sqrt(variance) : 1.0;
  }
  const std::uint64_t n_points = n_cells + pairs.size();
  const DenseBlock block = scaled_block(counts, library_sizes, pairs, out.genes, mean, sd);
  out.n_pcs = std::min({n_pcs, n_points - 1, static_cast<std::uint64_t>(out.genes.size())});
  auto scores = principal_components(block.view(), n_points, out.genes.size(), out.n_pcs, start);
  if (!scores) return scores.error();
  out.scores = std::move(scores).value();
  return out;
}

}  // namespace pairsieve
