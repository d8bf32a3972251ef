#include "pairsieve_core/knn.hpp"

#include <algorithm>
#include <bit>

#include "pairsieve_core/pool.hpp"

namespace pairsieve {

namespace {

struct Candidate {
  std::int64_t key;  // total_order_key of the squared distance
  std::uint64_t index;
};

bool precedes(const Candidate& x, const Candidate& y) {
  return x.key < y.key || (x.key == y.key && x.index < y.index);
}

// Squared distances from `query` to the points [begin, end) of the embedding,
// written to out[0 .. end - begin). Kept apart from the selection so that the
// loop over candidates stays a plain arithmetic loop.
void squared_distances(const Embedding& embedding, std::span<const double> query,
                       std::uint64_t begin, std::uint64_t end, double* out) {
  for (std::uint64_t j = begin; j < end; ++j) {
    out[j - begin] = squared_distance(query, embedding.row(j));
  }
}

}  // namespace

std::int64_t total_order_key(double x) {
  const auto bits = std::bit_cast<std::int64_t>(x);
  // For a negative double the lower 63 bits grow with the magnitude; flipping
  // them makes larger magnitudes compare smaller.
  return bits < 0 ? (bits ^ INT64_MAX) : bits;
}

std::vector<std::uint64_t> neighbors_of(const Embedding& embedding, std::uint64_t q,
                                        std::uint64_t k) {
  const std::uint64_t n = embedding.n_points();
  if (q >= n || k == 0 || k >= n) throw InternalFault("neighbour search outside its bounds");

  std::vector<double> distance(n);
  squared_distances(embedding, embedding.row(q), 0, n, distance.data());

  std::vector<Candidate> candidates;
  candidates.reserve(n - 1);
  for (std::uint64_t j = 0; j < n; ++j) {
    if (j != q) candidates.push_back({total_order_key(distance[j]), j});
  }
  const auto kth = candidates.begin() + static_cast<std::ptrdiff_t>(k - 1);
  std::nth_element(candidates.begin(), kth, candidates.end(), precedes);
  std::sort(candidates.begin(), kth + 1, precedes);

  std::vector<std::uint64_t> out(k);
  for (std::uint64_t i = 0; i < k; ++i) out[i] = candidates[i].index;
  return out;
}

std::optional<CoreError> check_search_bounds(std::uint64_t n_points, std::uint64_t n_real,
                                             std::uint64_t k) {
  if (n_real > n_points) {
    return CoreError::invalid_argument("n_real (" + decimal(n_real) +
                                       ") exceeds number of points (" + decimal(n_points) + ")");
  }
  if (k == 0 || k >= n_points) {
    return CoreError::invalid_argument("k must be in 1.." + decimal(n_points) +
                                       " (number of points), got " + decimal(k));
  }
  return std::nullopt;
}

Result<NeighbourTable> find_neighbors(const Embedding& embedding, std::uint64_t n_real,
                                      std::uint64_t k) {
  if (auto error = check_search_bounds(embedding.n_points(), n_real, k)) return *error;
  NeighbourTable table;
  table.n_rows = n_real;
  table.k = k;
  table.indices.resize(n_real * k);
  parallel_for(n_real, [&](std::size_t begin, std::size_t end) {
    for (std::size_t q = begin; q < end; ++q) {
      const std::vector<std::uint64_t> row = neighbors_of(embedding, q, k);
      std::copy(row.begin(), row.end(), table.indices.begin() + static_cast<std::ptrdiff_t>(q * k));
    }
  });
  return table;
}

std::vector<double> sweep_row(const Embedding& embedding, std::uint64_t n_real,
                              std::uint64_t k_max, std::span<const std::uint64_t> ks,
                              std::uint64_t q) {
  for (std::uint64_t k : ks) {
    if (k == 0 || k > k_max) throw InternalFault("sweep size outside 1..k_max");
  }
  const std::vector<std::uint64_t> nb = neighbors_of(embedding, q, k_max);
  std::vector<std::uint64_t> count(k_max + 1);
  count[0] = 0;
  for (std::uint64_t i = 1; i <= k_max; ++i) count[i] = count[i - 1] + (nb[i - 1] >= n_real ? 1 : 0);
  std::vector<double> out;
  out.reserve(ks.size());
  for (std::uint64_t k : ks) out.push_back(static_cast<double>(count[k]) / static_cast<double>(k));
  return out;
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

}  // namespace pairsieve
