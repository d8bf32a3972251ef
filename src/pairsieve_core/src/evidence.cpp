/*
 * Embeds each simulation in turn, finds its nearest neighbours and hands the table to the caller's
 * sink, then scores co-expression once for the real cells and the scored doublets of all draws
 * together. Only the first draw's components are kept, and the pairs gathered along the way link
 * the loop to that last step. An error ends the run at once, after earlier tables have already
 * gone to the sink.
 */
#include "pairsieve_core/evidence.hpp"

#include <algorithm>
#include <utility>

#include "pairsieve_core/coexpression.hpp"
#include "pairsieve_core/genes.hpp"

namespace pairsieve {

// The genes and weights come from the real cells alone, and the doublets are scored with those
// same weights. Scores are listed cells first, then pairs in the order given.
Result<std::vector<double>> coexpression_of(const CscMatrix& counts, const GeneStats& real,
                                            std::span<const ParentPair> pairs, std::uint64_t n_genes) {
  // A variance over fewer than two cells would divide by n - 1 <= 0, so no genes are picked then.
  const std::vector<std::uint64_t> rows =
      counts.n_cols() < 2 ? std::vector<std::uint64_t>{} : select_genes(gene_moments(real).variance, n_genes);
  auto weights = coexpression_weights(counts, rows);
  if (!weights) return weights.error();
  auto cells = coexpression_scores(counts, rows, weights.value());
  if (!cells || pairs.empty()) return cells;
  auto doublets = coexpression_scores_of_pairs(counts, rows, weights.value(), pairs);
  if (!doublets) return doublets.error();
  std::vector<double> all = std::move(cells).value();
  all.insert(all.end(), doublets.value().begin(), doublets.value().end());
  return all;
}

Result<SampleEvidence> sample_evidence(const CscMatrix& counts, std::span<const double> library_sizes,
                                       const GeneStats& real, std::span<const SimulationDraws> draws,
                                       const EvidenceSettings& settings, const NearestSink& keep_nearest) {
  SampleEvidence out;
  std::vector<ParentPair> all_pairs;
  for (std::uint64_t s = 0; s < draws.size(); ++s) {
    const std::uint64_t n_doublets = draws[s].pairs.size();
    // A limit of 0 scores every doublet. With 500 doublets and a limit of 200, all 500 are
    // embedded but only the first 200 are scored.
    const std::uint64_t scored =
        settings.scored_doublets == 0 ? n_doublets : std::min(n_doublets, settings.scored_doublets);
    auto components = embed_simulation(counts, library_sizes, real, draws[s].pairs, settings.n_pcs,
                                       settings.n_genes, draws[s].start, false, settings.genes, settings.fit_limit);
    if (!components) return components.error();
    Components& c = components.value();
    // Fewer than two usable genes give no scores. Leaving here avoids dividing by n_pcs below, and
    // co-expression stays empty.
    if (c.scores.empty()) {
      out.first = std::move(c);
      return out;
    }
    const std::uint64_t n_points = c.scores.size() / c.n_pcs;
    const std::vector<double> row_major = column_major_to_row_major(c.scores, n_points, c.n_pcs);
    auto embedding = Embedding::create(row_major, n_points, c.n_pcs);
    if (!embedding) return embedding.error();
    // Doublets follow the cells in point order, so this queries the cells and the scored doublets;
    // the remaining doublets can still be found as neighbours.
    auto nearest = find_neighbors(embedding.value(), counts.n_cols() + scored, settings.k);
    if (!nearest) return nearest.error();
    keep_nearest(s, std::move(nearest).value());
    if (s == 0) out.first = std::move(c);
    all_pairs.insert(all_pairs.end(), draws[s].pairs.begin(),
                     draws[s].pairs.begin() + static_cast<std::ptrdiff_t>(scored));
  }
  auto coexpression = coexpression_of(counts, real, all_pairs, settings.coexpression_genes);
  if (!coexpression) return coexpression.error();
  out.coexpression = std::move(coexpression).value();
  return out;
}

}  // namespace pairsieve
