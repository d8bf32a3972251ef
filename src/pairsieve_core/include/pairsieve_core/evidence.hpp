// The evidence of one sample for the default score, gathered in one pass on
// the worker pool in whose context it runs: for each simulation, the
// components of the cells with its artificial doublets and the nearest
// points of every point; then the co-expression scores of the cells and of
// every simulation's doublets.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "pairsieve_core/embed.hpp"
#include "pairsieve_core/error.hpp"
#include "pairsieve_core/knn.hpp"
#include "pairsieve_core/matrix.hpp"
#include "pairsieve_core/normalise.hpp"
#include "pairsieve_core/simulate.hpp"

namespace pairsieve {

// One simulation's draws, made by the caller: the parents of its artificial
// doublets and the start of its eigensolver.
struct SimulationDraws {
  std::vector<ParentPair> pairs;
  std::vector<double> start;
};

struct EvidenceSettings {
  std::uint64_t n_pcs = 0;
  // The genes of the components, 0-based and strictly increasing; when
  // empty, the `n_genes` most variable genes of all points.
  std::vector<std::uint64_t> genes;
  std::uint64_t n_genes = 0;
  // Nearest points per point.
  std::uint64_t k = 0;
  // Points the components are fitted on at most (0: every point); see
  // embed_simulation().
  std::uint64_t fit_limit = 0;
  // Genes of largest variance among the cells that the co-expression reads.
  std::uint64_t coexpression_genes = 0;
  // Doublets of each simulation whose own evidence is made, the first ones
  // of its draws (0: all). Every doublet is still a point among which the
  // cells find their neighbours.
  std::uint64_t scored_doublets = 0;
};

struct SampleEvidence {
  // The first simulation's components: the sample's embedding. Its scores
  // are empty when fewer than two genes vary; nothing else is then made.
  Components first;
  // The co-expression score of every cell, then of every simulation's
  // scored doublets, simulation after simulation.
  std::vector<double> coexpression;
};

// The co-expression scores of the cells of `counts`, then of the doublets
// of `pairs`, over the `n_genes` genes of largest variance among the cells
// (from their statistics `real`), with pair weights from the cells.
Result<std::vector<double>> coexpression_of(const CscMatrix& counts, const GeneStats& real,
                                            std::span<const ParentPair> pairs, std::uint64_t n_genes);

// Receives each simulation's table of nearest points (over all its points,
// cells first) as soon as it is made, so that at most one table is held at
// a time.
using NearestSink = std::function<void(std::uint64_t simulation, NeighbourTable&& table)>;

// Runs every simulation of `draws` on `counts` (with the cells' library
// sizes and statistics `real`), each as embed_simulation() without scaling
// and find_neighbors() for the cells and the simulation's scored doublets
// (the first `settings.scored_doublets`, or all) among all of its points,
// then the co-expression scores of the cells and the scored doublets.
// Fails as those do; the results are theirs, bit for bit.
Result<SampleEvidence> sample_evidence(const CscMatrix& counts, std::span<const double> library_sizes,
                                       const GeneStats& real, std::span<const SimulationDraws> draws,
                                       const EvidenceSettings& settings, const NearestSink& keep_nearest);

}  // namespace pairsieve
