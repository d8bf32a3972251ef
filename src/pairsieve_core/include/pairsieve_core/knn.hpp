// Exact k-nearest-neighbour search over an embedding.
//
// Neighbour order: candidate x precedes y when x's squared distance is
// smaller under the IEEE 754 total order, or the distances are identical and
// x's point index is smaller. This is a strict total order, so every row of a
// search is fully determined by the embedding, the query and k.
#pragma once

#include <bit>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "pairsieve_core/error.hpp"
#include "pairsieve_core/matrix.hpp"

namespace pairsieve {

// n_rows rows of k 0-based point indices each, nearest first. Row q belongs
// to point q and never contains q itself or any index twice.
struct NeighbourTable {
  std::vector<std::uint64_t> indices;  // row-major, n_rows * k
  std::uint64_t n_rows = 0;
  std::uint64_t k = 0;

  std::span<const std::uint64_t> row(std::uint64_t q) const {
    if (q >= n_rows) throw InternalFault("neighbour table row out of range");
    return std::span<const std::uint64_t>(indices).subspan(q * k, k);
  }
};

// Integer key realising the IEEE 754 total order of doubles: comparing keys
// as signed integers orders the doubles, -NaN < -inf < ... < -0 < +0 < ... <
// +inf < +NaN, and only identical bit patterns tie. Inline: the search
// takes the key of every candidate it collects.
inline std::int64_t total_order_key(double x) {
  const auto bits = std::bit_cast<std::int64_t>(x);
  // For a negative double the lower 63 bits grow with the magnitude; flipping
  // them makes larger magnitudes compare smaller.
  return bits < 0 ? (bits ^ INT64_MAX) : bits;
}

// A point found near a query: the total-order key of its squared distance
// (never negative nor NaN, so a non-negative integer) above its point index,
// so that neighbour order is the plain unsigned order of the values.
__extension__ typedef unsigned __int128 NeighbourCandidate;

inline std::uint64_t candidate_key(NeighbourCandidate c) {
  return static_cast<std::uint64_t>(c >> 64);
}
inline std::uint64_t candidate_index(NeighbourCandidate c) {
  return static_cast<std::uint64_t>(c);
}

// Exact search over one embedding, prepared once and shared read-only by
// every query of a search. Candidate coordinates are regrouped so that
// several candidates are compared per instruction; each distance is still
// summed in dimension order with one accumulator, so it is bit for bit the
// value of squared_distance.
class NeighbourSearch {
 public:
  explicit NeighbourSearch(const Embedding& embedding);
  ~NeighbourSearch();
  NeighbourSearch(const NeighbourSearch&) = delete;
  NeighbourSearch& operator=(const NeighbourSearch&) = delete;

  // The k nearest other points of q, nearest first. Requires q < n_points
  // and 1 <= k < n_points.
  std::vector<std::uint64_t> nearest(std::uint64_t q, std::uint64_t k) const;

  // Calls `work` in parallel on the current pool with blocks of 1 to 4 of
  // the points 0 .. n_real - 1, each point in exactly one block and near
  // points together, so that a block's queries share most of their work.
  void for_each_query_block(
      std::uint64_t n_real,
      const std::function<void(std::span<const std::uint64_t>)>& work) const;
  // The same over the listed points only (each listed once).
  void for_each_query_block(
      std::vector<std::uint64_t> points,
      const std::function<void(std::span<const std::uint64_t>)>& work) const;

  // The rows of 1 to 4 queries, k indices each, the row of queries[i]
  // written to rows[i]. Several queries at once share the loads of
  // candidate coordinates.
  void nearest_rows(std::span<const std::uint64_t> queries, std::uint64_t k,
                    std::uint64_t* const* rows) const;

  // The candidates of 1 to 4 queries, found[i] for queries[i]: every point
  // among the k nearest others of the query, and maybe more, in no order.
  // Requires each query < n_points and 1 <= k < n_points. The spans are this
  // thread's scratch space, valid until its next call of this or
  // nearest_rows, on any search.
  void candidates(std::span<const std::uint64_t> queries, std::uint64_t k,
                  std::span<NeighbourCandidate>* found) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The checks that every search runs before any work: n_real at most
// n_points, then 1 <= k < n_points. Returns the first failure, if any.
std::optional<CoreError> check_search_bounds(std::uint64_t n_points, std::uint64_t n_real,
                                             std::uint64_t k);

// The k nearest other points of every real point 0 .. n_real - 1, computed in
// parallel on the current pool. Fails with "n_real (R) exceeds number of
// points (N)" or "k must be in 1..N (number of points), got K", in that order.
Result<NeighbourTable> find_neighbors(const Embedding& embedding, std::uint64_t n_real,
                                      std::uint64_t k);

// The k nearest other points of point q, nearest first. Requires
// q < n_points and 1 <= k < n_points.
std::vector<std::uint64_t> neighbors_of(const Embedding& embedding, std::uint64_t q,
                                        std::uint64_t k);

}  // namespace pairsieve
