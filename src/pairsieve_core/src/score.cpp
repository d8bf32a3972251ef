// Weighted sums: no fused multiply-add (see no_contraction.hpp).
#include "no_contraction.hpp"

#include "pairsieve_core/score.hpp"

#include <algorithm>
#include <array>
#include <numeric>
#include <string>

#include "pairsieve_core/pool.hpp"

namespace pairsieve {

namespace {

double artificial_share(std::span<const std::uint64_t> row, std::uint64_t n_real,
                        std::uint64_t k) {
  std::uint64_t artificial = 0;
  for (std::uint64_t j : row) artificial += j >= n_real ? 1 : 0;
  return static_cast<double>(artificial) / static_cast<double>(k);
}

// pANN at every size of ks from the collected candidates of one query,
// without sorting them. The candidates are counted into buckets by the
// high bits of their distance keys (an order-preserving split); for each
// size s the bucket holding the s-th nearest is found from the running
// totals, and only that bucket is sorted to place the boundary exactly.
// Every candidate before the boundary is among the s nearest, so the
// counts of artificial points are exact.
std::vector<double> sweep_values(std::span<const NeighbourCandidate> found, std::uint64_t n_real,
                                 std::uint64_t k_max, std::span<const std::uint64_t> ks) {
  std::vector<std::uint64_t> sizes(ks.begin(), ks.end());
  std::sort(sizes.begin(), sizes.end());
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
  if (sizes.empty() || sizes.back() != k_max || sizes.front() == 0 || found.size() < k_max) {
    throw InternalFault("sweep size outside 1..k_max");
  }
  std::uint64_t low = UINT64_MAX;
  std::uint64_t high = 0;
  for (NeighbourCandidate c : found) {
    low = std::min(low, candidate_key(c));
    high = std::max(high, candidate_key(c));
  }
  constexpr std::size_t n_buckets = 1024;
  unsigned shift = 0;
  while (((high - low) >> shift) >= n_buckets) ++shift;
  auto bucket_of = [&](NeighbourCandidate c) {
    return static_cast<std::size_t>((candidate_key(c) - low) >> shift);
  };

  std::array<std::uint32_t, n_buckets> total{};
  std::array<std::uint32_t, n_buckets> artificial{};
  for (NeighbourCandidate c : found) {
    const std::size_t b = bucket_of(c);
    ++total[b];
    artificial[b] += candidate_index(c) >= n_real ? 1 : 0;
  }

  // For each size, in ascending order: the bucket of its boundary, the
  // number of candidates and of artificial ones in the buckets before it.
  struct Boundary {
    std::size_t bucket;
    std::uint64_t before, artificial_before;
  };
  std::vector<Boundary> boundaries;
  boundaries.reserve(sizes.size());
  {
    std::size_t b = 0;
    std::uint64_t before = 0;
    std::uint64_t art_before = 0;
    for (std::uint64_t size : sizes) {
      while (before + total[b] < size) {
        before += total[b];
        art_before += artificial[b];
        ++b;
      }
      boundaries.push_back({b, before, art_before});
    }
  }

  // The candidates of every boundary bucket, sorted.
  std::array<std::int32_t, n_buckets> slot;
  slot.fill(-1);
  std::vector<std::vector<NeighbourCandidate>> members;
  for (const Boundary& x : boundaries) {
    if (slot[x.bucket] >= 0) continue;
    slot[x.bucket] = static_cast<std::int32_t>(members.size());
    members.emplace_back().reserve(total[x.bucket]);
  }
  for (NeighbourCandidate c : found) {
    const std::int32_t m = slot[bucket_of(c)];
    if (m >= 0) members[static_cast<std::size_t>(m)].push_back(c);
  }
  for (std::vector<NeighbourCandidate>& m : members) std::sort(m.begin(), m.end());

  std::vector<std::uint64_t> count_at(sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const Boundary& x = boundaries[i];
    const std::vector<NeighbourCandidate>& m = members[static_cast<std::size_t>(slot[x.bucket])];
    std::uint64_t count = x.artificial_before;
    for (std::uint64_t j = 0; j < sizes[i] - x.before; ++j) count += candidate_index(m[j]) >= n_real ? 1 : 0;
    count_at[i] = count;
  }

  std::vector<double> out;
  out.reserve(ks.size());
  for (std::uint64_t k : ks) {
    const auto at = std::lower_bound(sizes.begin(), sizes.end(), k) - sizes.begin();
    out.push_back(static_cast<double>(count_at[static_cast<std::size_t>(at)]) /
                  static_cast<double>(k));
  }
  return out;
}

}  // namespace

std::vector<double> sweep_row(const NeighbourSearch& search, std::uint64_t n_real, std::uint64_t k_max,
                              std::span<const std::uint64_t> ks, std::uint64_t q) {
  std::vector<double> row;
  const std::uint64_t queries[] = {q};
  std::vector<double>* const rows[] = {&row};
  sweep_rows(search, n_real, k_max, ks, queries, rows);
  return row;
}

void sweep_rows(const NeighbourSearch& search, std::uint64_t n_real, std::uint64_t k_max,
                std::span<const std::uint64_t> ks, std::span<const std::uint64_t> queries,
                std::vector<double>* const* rows) {
  std::span<NeighbourCandidate> found[4];
  search.candidates(queries, k_max, found);
  for (std::size_t i = 0; i < queries.size(); ++i) *rows[i] = sweep_values(found[i], n_real, k_max, ks);
}

std::vector<double> sweep_row(const Embedding& embedding, std::uint64_t n_real, std::uint64_t k_max,
                              std::span<const std::uint64_t> ks, std::uint64_t q) {
  return sweep_row(NeighbourSearch(embedding), n_real, k_max, ks, q);
}

std::vector<std::vector<double>> rows_to_columns(const std::vector<std::vector<double>>& rows,
                                                 std::uint64_t n_cols) {
  std::vector<std::vector<double>> columns(n_cols);
  for (std::uint64_t j = 0; j < n_cols; ++j) {
    columns[j].reserve(rows.size());
    for (const std::vector<double>& row : rows) {
      if (row.size() <= j) throw InternalFault("row shorter than the number of columns");
      columns[j].push_back(row[j]);
    }
  }
  return columns;
}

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
    sweep_rows(search, n_real, k_max, ks, queries, targets);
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

Result<std::vector<double>> neighbour_sums(std::span<const std::int32_t> columns, std::uint64_t n_rows,
                                           std::span<const double> weights, std::span<const double> values,
                                           std::int32_t first_index) {
  if (columns.size() != n_rows * weights.size()) {
    return CoreError::invalid_argument("the table holds " + decimal(columns.size()) + " entries, not " +
                                       decimal(n_rows) + " rows of " + decimal(weights.size()));
  }
  std::vector<double> sums(n_rows, 0.0);
  // Column after column, so that the table is read in its order; each row
  // still adds its products in column order.
  for (std::size_t j = 0; j < weights.size(); ++j) {
    const std::int32_t* column = columns.data() + j * n_rows;
    const double w = weights[j];
    for (std::uint64_t i = 0; i < n_rows; ++i) {
      const std::int64_t point = std::int64_t{column[i]} - first_index;
      if (point < 0 || static_cast<std::uint64_t>(point) >= values.size()) {
        return CoreError::invalid_argument("row " + decimal(i + 1) + " names point " + std::to_string(column[i]) +
                                           ", outside the " + decimal(values.size()) + " points");
      }
      sums[i] += w * values[static_cast<std::uint64_t>(point)];
    }
  }
  return sums;
}

}  // namespace pairsieve
