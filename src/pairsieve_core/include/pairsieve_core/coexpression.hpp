// Co-expression scores: how strongly each cell detects together genes that
// cells rarely detect together.
//
// Marker genes of different cell types are seldom detected in the same cell,
// so a pair of genes seen together far less often than their detection
// rates predict marks two types. A droplet holding two cells of different
// types detects many such pairs at once; a single cell detects few.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "pairsieve_core/error.hpp"
#include "pairsieve_core/matrix.hpp"
#include "pairsieve_core/simulate.hpp"

namespace pairsieve {

// Weight of every pair of the given genes (0-based rows of `counts`, strictly
// increasing) from their detection in the cells of `counts`: with d_i and d_j
// the numbers of cells detecting each gene (a stored value above zero), n
// the number of cells, p = d_i d_j / n^2, E = n p the expected and O the
// observed number of cells detecting both,
//   w_ij = max(0, (E - O) / sqrt(E (1 - p))),
// and 0 where E (1 - p) is 0. Returns a genes.size() x genes.size() row-major
// symmetric matrix with a zero diagonal. Fails with "gene list must be
// strictly increasing" or "gene <g> out of range for <n> genes".
Result<std::vector<float>> coexpression_weights(const CscMatrix& counts,
                                                std::span<const std::uint64_t> genes);

// Score of every cell of `counts`: the sum of the weights of the pairs of
// listed genes that the cell detects together, divided by the number of
// listed genes it detects (0 when it detects fewer than two). The sum alone
// grows with the square of the genes detected, so it mostly measures depth;
// divided by the number of pairs, it falls as a deep cell's many ubiquitous
// genes add pairs of no weight, and a doublet, which detects more of them,
// can score below its parents. Divided by the genes, it grows with the
// pairs that single cells keep apart, which is what two cells in one droplet
// add, and only linearly with depth. `weights` comes from
// coexpression_weights() over the same `genes` (possibly from other cells).
// Each cell's sum runs in gene order, so the result does not depend on the
// number of workers.
Result<std::vector<double>> coexpression_scores(const CscMatrix& counts,
                                                std::span<const std::uint64_t> genes,
                                                std::span<const float> weights);

// Score of the doublet of each pair of cells of `counts`, as
// coexpression_scores() gives it for a cell that detects every listed gene
// that either parent detects. Fails as coexpression_scores() does, or as
// check_pairs() for a cell out of range.
Result<std::vector<double>> coexpression_scores_of_pairs(const CscMatrix& counts,
                                                         std::span<const std::uint64_t> genes,
                                                         std::span<const float> weights,
                                                         std::span<const ParentPair> pairs);

}  // namespace pairsieve
