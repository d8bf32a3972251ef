// One simulation from counts to components: the artificial doublets'
// statistics, the highly variable genes of all cells, their scaled block and
// its principal components.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "pairsieve_core/error.hpp"
#include "pairsieve_core/matrix.hpp"
#include "pairsieve_core/normalise.hpp"
#include "pairsieve_core/simulate.hpp"

namespace pairsieve {


struct Components {
  // Column-major (cells, then doublets) x n_pcs scores; empty when fewer
  // than two genes vary.
  std::vector<double> scores;
  std::uint64_t n_pcs = 0;
  // The selected genes, 0-based and increasing.
  std::vector<std::uint64_t> genes;
};

// Components of the real cells of `counts` (with their library sizes and
// statistics `real`) together with the doublets of `pairs`: at most `n_pcs`
// of them (no more than the points less one or the genes), over `genes`
// (0-based, strictly increasing) or, when `genes` is empty, over the
// `n_genes` most variable genes of all points. Each gene is centred by its
// mean over all points and, with `scale_genes`, scaled by its standard
// deviation too; given genes left unscaled are centred by their mean over
// the points the components are fitted on. With a `fit_limit` (0: none)
// below the number of points, the components are fitted on that many points
// spread evenly over the cells and the doublets, and every point is
// projected on them; so large samples need neither the time nor the memory
// of a block of all their points. Unscaled, a gene weighs by how much it varies, so that the
// genes that tell cell types apart lead the components rather than as many
// barely varying ones. `start` (a value per gene used, at least) starts the
// iterative eigensolver. Fails with "pair (a, b) out of range for N cells"
// or a failure of check_gene_list() before any work.
Result<Components> embed_simulation(const CscMatrix& counts, std::span<const double> library_sizes,
                                    const GeneStats& real, std::span<const ParentPair> pairs,
                                    std::uint64_t n_pcs, std::uint64_t n_genes,
                                    std::span<const double> start, bool scale_genes,
                                    std::span<const std::uint64_t> genes = {},
                                    std::uint64_t fit_limit = 0);

}  // namespace pairsieve
