#include "pairsieve_core/score.hpp"

#include <algorithm>
#include <numeric>

#include "pairsieve_core/pool.hpp"

namespace pairsieve {

namespace {

double artificial_share(std::span<const std::uint64_t> row, std::uint64_t n_real,
                        std::uint64_t k) {
  std::uint64_t artificial = 0;
  for (std::uint64_t j : row) artificial += j >= n_real ? 1 : 0;
  return static_cast<double>(artificial) / static_cast<double>(k);
}

}  // namespace

// Only how many of the k nearest are artificial matters, not their order, so
// this is the sweep at the single size k: the same checks in the same order,
// the same values, without sorting or holding every neighbour list.
Result<std::vector<double>> compute_pann(const Embedding& embedding, std::uint64_t n_real,
                                         std::uint64_t k) {
  const std::uint64_t ks[] = {k};
  Result<std::vector<std::vector<double>>> columns = pann_sweep(embedding, n_real, ks);
  if (!columns) return columns.error();
  return std::move(columns.value()[0]);
}

std::vector<double> pann_from_neighbors(std::span<const std::vector<std::uint64_t>> rows,
                                        std::uint64_t n_real, std::uint64_t k) {
  std::vector<double> out(rows.size());
  parallel_for(rows.size(), [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) out[i] = artificial_share(rows[i], n_real, k);
  });
  return out;
}

namespace {

// The checks every sweep runs, in order; the largest size of ks.
Result<std::uint64_t> checked_largest_size(const Embedding& embedding, std::uint64_t n_real,
                                           std::span<const std::uint64_t> ks) {
  const std::uint64_t k_max = ks.empty() ? 0 : *std::max_element(ks.begin(), ks.end());
  if (auto error = check_search_bounds(embedding.n_points(), n_real, k_max)) return *error;
  if (std::find(ks.begin(), ks.end(), 0) != ks.end()) {
    return CoreError::invalid_argument("every k must be at least 1");
  }
  return k_max;
}

// The sweep of the real points `cells` (increasing), one column per size:
// entry i of a column belongs to cells[i]. The search hands out queries in
// its own order, so each row is written to its cell's position.
std::vector<std::vector<double>> sweep_columns(const Embedding& embedding, std::uint64_t n_real,
                                               std::uint64_t k_max, std::span<const std::uint64_t> ks,
                                               std::vector<std::uint64_t> cells) {
  std::vector<std::uint64_t> slot(n_real, 0);
  for (std::size_t i = 0; i < cells.size(); ++i) slot[cells[i]] = i;
  const NeighbourSearch search(embedding);
  std::vector<std::vector<double>> rows(cells.size());
  search.for_each_query_block(std::move(cells), [&](std::span<const std::uint64_t> queries) {
    std::vector<double>* targets[4];
    for (std::size_t i = 0; i < queries.size(); ++i) targets[i] = &rows[slot[queries[i]]];
    search.sweep_rows(n_real, k_max, ks, queries, targets);
  });
  return rows_to_columns(rows, ks.size());
}

}  // namespace

Result<std::vector<std::vector<double>>> pann_sweep(const Embedding& embedding,
                                                    std::uint64_t n_real,
                                                    std::span<const std::uint64_t> ks) {
  auto k_max = checked_largest_size(embedding, n_real, ks);
  if (!k_max) return k_max.error();
  std::vector<std::uint64_t> every_real(n_real);
  std::iota(every_real.begin(), every_real.end(), std::uint64_t{0});
  return sweep_columns(embedding, n_real, k_max.value(), ks, std::move(every_real));
}

Result<std::vector<std::vector<double>>> pann_sweep_of(const Embedding& embedding,
                                                       std::uint64_t n_real,
                                                       std::span<const std::uint64_t> ks,
                                                       std::span<const std::uint64_t> cells) {
  auto k_max = checked_largest_size(embedding, n_real, ks);
  if (!k_max) return k_max.error();
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (cells[i] >= n_real) {
      return CoreError::invalid_argument("cell " + decimal(cells[i]) +
                                         " is not a real point (n_real = " + decimal(n_real) + ")");
    }
    if (i > 0 && cells[i] <= cells[i - 1]) {
      return CoreError::invalid_argument("cell list must be strictly increasing");
    }
  }
  return sweep_columns(embedding, n_real, k_max.value(), ks,
                       std::vector<std::uint64_t>(cells.begin(), cells.end()));
}

std::vector<bool> top_n_mask(std::span<const double> scores, std::uint64_t n) {
  std::vector<std::uint64_t> ranking(scores.size());
  std::iota(ranking.begin(), ranking.end(), std::uint64_t{0});
  std::stable_sort(ranking.begin(), ranking.end(), [&](std::uint64_t a, std::uint64_t b) {
    return total_order_key(scores[a]) > total_order_key(scores[b]);
  });
  std::vector<bool> mask(scores.size(), false);
  const std::uint64_t flagged = std::min<std::uint64_t>(n, scores.size());
  for (std::uint64_t i = 0; i < flagged; ++i) mask[ranking[i]] = true;
  return mask;
}

}  // namespace pairsieve
