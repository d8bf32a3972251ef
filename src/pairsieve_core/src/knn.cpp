#include "pairsieve_core/knn.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>

#include "pairsieve_core/pool.hpp"

namespace pairsieve {

std::int64_t total_order_key(double x) {
  const auto bits = std::bit_cast<std::int64_t>(x);
  // For a negative double the lower 63 bits grow with the magnitude; flipping
  // them makes larger magnitudes compare smaller.
  return bits < 0 ? (bits ^ INT64_MAX) : bits;
}

namespace {

// A candidate packs its distance key above its point index, so that the
// neighbour order (distance key, then the lower index) is plain unsigned
// order of the 128-bit value. Squared distances are never negative nor NaN,
// so their total-order key is their bit pattern, a non-negative integer.
using Candidate = unsigned __int128;

Candidate make_candidate(double distance, std::uint64_t index) {
  return (static_cast<Candidate>(static_cast<std::uint64_t>(total_order_key(distance))) << 64) |
         index;
}
std::uint64_t index_of(Candidate c) { return static_cast<std::uint64_t>(c); }

constexpr std::less<Candidate> precedes{};

constexpr std::size_t lanes = 8;
constexpr std::uint64_t no_point = UINT64_MAX;

// Points regrouped in tiles of `lanes` points: coordinate d of lane l of tile
// t sits at (t * n_dims + d) * lanes + l, so one load brings the same
// coordinate of several candidates. Padding lanes hold NaN coordinates, whose
// distances compare false against every threshold.
struct TileSet {
  std::vector<double> coords;
  std::vector<std::uint64_t> index;  // point of each lane, no_point for padding
  std::size_t n_tiles = 0;

  TileSet(const Embedding& e, const std::vector<std::uint64_t>& points) {
    const std::size_t dims = e.n_dims();
    n_tiles = (points.size() + lanes - 1) / lanes;
    coords.assign(n_tiles * dims * lanes, std::numeric_limits<double>::quiet_NaN());
    index.assign(n_tiles * lanes, no_point);
    for (std::size_t slot = 0; slot < points.size(); ++slot) {
      const std::size_t t = slot / lanes;
      const std::size_t l = slot % lanes;
      index[slot] = points[slot];
      const std::span<const double> row = e.row(points[slot]);
      for (std::size_t d = 0; d < dims; ++d) coords[(t * dims + d) * lanes + l] = row[d];
    }
  }
};

// One query of a scan: its coordinates and own index, the threshold, and the
// candidates found at or below it; or, for a scan that records every
// distance, where to write them (one per lane, in tile order).
struct QueryScan {
  const double* coords;
  std::uint64_t self;
  double threshold;
  std::vector<Candidate>* found;
  double* distances;
};

using v4d = double __attribute__((vector_size(32)));
using v4d_unaligned = double __attribute__((vector_size(32), aligned(8), may_alias));
using v4l = long long __attribute__((vector_size(32)));

// Distances from Q queries to every candidate of the tiles. Each lane keeps
// one accumulator and adds the rounded squares in dimension order, exactly as
// squared_distance does; the build forbids contracting them into fused
// multiply-adds. Candidates at or below a query's threshold are appended to
// its list, the query itself excepted; or, with Record, every distance is
// written out.
template <int Q, bool Record>
[[gnu::always_inline]] inline void scan_group(const TileSet& tiles, std::size_t n_tiles,
                                              std::size_t dims, QueryScan* qs) {
  for (std::size_t t = 0; t < n_tiles; ++t) {
    const double* base = tiles.coords.data() + t * dims * lanes;
    v4d lo[Q];
    v4d hi[Q];
#pragma GCC unroll 4
    for (int q = 0; q < Q; ++q) lo[q] = hi[q] = v4d{0.0, 0.0, 0.0, 0.0};
    for (std::size_t d = 0; d < dims; ++d) {
      const v4d c_lo = *reinterpret_cast<const v4d_unaligned*>(base + d * lanes);
      const v4d c_hi = *reinterpret_cast<const v4d_unaligned*>(base + d * lanes + 4);
#pragma GCC unroll 4
      for (int q = 0; q < Q; ++q) {
        const double x = qs[q].coords[d];
        const v4d a = x - c_lo;
        const v4d b = x - c_hi;
        lo[q] = lo[q] + a * a;
        hi[q] = hi[q] + b * b;
      }
    }
    if constexpr (Record) {
#pragma GCC unroll 4
      for (int q = 0; q < Q; ++q) {
        *reinterpret_cast<v4d_unaligned*>(qs[q].distances + t * lanes) = lo[q];
        *reinterpret_cast<v4d_unaligned*>(qs[q].distances + t * lanes + 4) = hi[q];
      }
      continue;
    }
#pragma GCC unroll 4
    for (int q = 0; q < Q; ++q) {
      const double limit = qs[q].threshold;
      const v4l hit = (lo[q] <= limit) | (hi[q] <= limit);
      if ((hit[0] | hit[1] | hit[2] | hit[3]) == 0) continue;
      for (std::size_t l = 0; l < lanes; ++l) {
        const double dist = l < 4 ? lo[q][l] : hi[q][l - 4];
        const std::uint64_t point = tiles.index[t * lanes + l];
        if (dist <= limit && point != qs[q].self) {
          qs[q].found->push_back(make_candidate(dist, point));
        }
      }
    }
  }
}

// Wider vector units where the processor has them; the default clone runs on
// any x86-64. (ThreadSanitizer builds take the default only.)
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("avx2", "default")))
#endif
void scan_tiles(const TileSet& tiles, std::size_t n_tiles, std::size_t dims, QueryScan* qs,
                int count, bool record) {
  if (n_tiles > tiles.n_tiles) throw InternalFault("scan past the last tile");
  switch (count * 2 + (record ? 1 : 0)) {
    case 8: scan_group<4, false>(tiles, n_tiles, dims, qs); break;
    case 9: scan_group<4, true>(tiles, n_tiles, dims, qs); break;
    case 6: scan_group<3, false>(tiles, n_tiles, dims, qs); break;
    case 7: scan_group<3, true>(tiles, n_tiles, dims, qs); break;
    case 4: scan_group<2, false>(tiles, n_tiles, dims, qs); break;
    case 5: scan_group<2, true>(tiles, n_tiles, dims, qs); break;
    case 2: scan_group<1, false>(tiles, n_tiles, dims, qs); break;
    case 3: scan_group<1, true>(tiles, n_tiles, dims, qs); break;
    default: throw InternalFault("a scan takes 1 to 4 queries");
  }
}

std::vector<std::uint64_t> every_point(std::uint64_t n) {
  std::vector<std::uint64_t> points(n);
  for (std::uint64_t j = 0; j < n; ++j) points[j] = j;
  return points;
}

// Points spread evenly over the index range, used to bound the distance of
// a query's k-th neighbour before the full scan. They are listed in
// bit-reversed order, so that every prefix of the list is spread evenly too
// and a scan may stop after as many as it needs. Small sets go without.
constexpr unsigned sample_bits = 11;
constexpr std::uint64_t sample_size = std::uint64_t{1} << sample_bits;

std::uint64_t sample_stride(std::uint64_t n) { return n < 4 * sample_size ? 0 : n / sample_size; }

std::vector<std::uint64_t> sample_points(std::uint64_t n) {
  constexpr std::uint64_t wanted = sample_size;
  const std::uint64_t stride = sample_stride(n);
  if (stride == 0) return {};
  std::vector<std::uint64_t> points(wanted);
  for (std::uint64_t i = 0; i < wanted; ++i) {
    std::uint64_t reversed = 0;
    for (unsigned b = 0; b < sample_bits; ++b) reversed |= ((i >> b) & 1u) << (sample_bits - 1 - b);
    points[i] = reversed * stride;
  }
  return points;
}

}  // namespace

// Every query is answered exactly from two scans. The first, over the sample,
// gives each query a threshold: the r-th smallest distance to the sample,
// with r chosen so that the k nearest of all points very likely lie at or
// below it. The second collects every point at or below that threshold. If
// fewer than k were collected, the query is scanned again with no threshold.
// So the threshold decides only how much is collected, never the result.
struct NeighbourSearch::Impl {
  const Embedding& embedding;
  std::uint64_t n;
  std::size_t dims;
  TileSet all;
  TileSet sample;

  explicit Impl(const Embedding& e)
      : embedding(e),
        n(e.n_points()),
        dims(e.n_dims()),
        all(e, every_point(e.n_points())),
        sample(e, sample_points(e.n_points())) {}

  // Rank among `drawn` sample distances of the threshold for k
  // neighbours among n - 1 candidates: the expected rank plus a margin of
  // three standard deviations.
  std::size_t sample_rank(std::uint64_t k, std::size_t drawn) const {
    const double expected = static_cast<double>(k) / static_cast<double>(n - 1) *
                            static_cast<double>(drawn);
    return static_cast<std::size_t>(std::ceil(expected * 1.05 + 3.0 * std::sqrt(expected) + 2.0));
  }

  // found[i] receives a superset of the k nearest other points of
  // queries[i] (at most 4 queries), at least k candidates each.
  void collect(std::span<const std::uint64_t> queries, std::uint64_t k,
               std::vector<Candidate>* found) const {
    const int count = static_cast<int>(queries.size());
    QueryScan scans[4];
    for (int i = 0; i < count; ++i) {
      found[i].clear();
      scans[i] = {embedding.row(queries[i]).data(), queries[i],
                  std::numeric_limits<double>::infinity(), &found[i], nullptr};
    }
    if (sample.n_tiles > 0) {
      // Enough of the sample that the threshold's expected rank is about 8;
      // all of it for large k, where a tighter threshold saves more.
      const double needed = k * 64 > n ? static_cast<double>(sample.n_tiles * lanes)
                                       : 8.0 * static_cast<double>(n - 1) / static_cast<double>(k);
      const auto tiles = static_cast<std::size_t>(
          std::clamp(std::ceil(needed / lanes), 16.0, static_cast<double>(sample.n_tiles)));
      const std::size_t size = tiles * lanes;
      std::vector<double> distances(size * static_cast<std::size_t>(count));
      for (int i = 0; i < count; ++i) scans[i].distances = distances.data() + size * i;
      scan_tiles(sample, tiles, dims, scans, count, true);
      const std::uint64_t stride = sample_stride(n);
      for (int i = 0; i < count; ++i) {
        // A query that is itself a sample point sees itself at distance 0.
        const bool in_sample = queries[i] % stride == 0 && queries[i] / stride < sample_size;
        const std::size_t r = sample_rank(k, size) + (in_sample ? 1 : 0);
        if (r < size) {
          double* d = scans[i].distances;
          std::nth_element(d, d + (r - 1), d + size);
          scans[i].threshold = d[r - 1];
        }
      }
    }
    scan_tiles(all, all.n_tiles, dims, scans, count, false);
    for (int i = 0; i < count; ++i) {
      if (found[i].size() >= k) continue;
      found[i].clear();
      scans[i].threshold = std::numeric_limits<double>::infinity();
      scan_tiles(all, all.n_tiles, dims, &scans[i], 1, false);
    }
  }

  void check(std::uint64_t q, std::uint64_t k) const {
    if (q >= n || k == 0 || k >= n) throw InternalFault("neighbour search outside its bounds");
  }

  // The k nearest of the collected candidates, nearest first, into out.
  static void take_sorted(std::vector<Candidate>& found, std::uint64_t k, std::uint64_t* out) {
    const auto kth = found.begin() + static_cast<std::ptrdiff_t>(k - 1);
    std::nth_element(found.begin(), kth, found.end(), precedes);
    std::sort(found.begin(), kth + 1, precedes);
    for (std::uint64_t i = 0; i < k; ++i) out[i] = index_of(found[i]);
  }

  // Reorders [first, last) so that, for every rank r of [rank_first,
  // rank_last) (ascending positions), the element at r is the one a full sort
  // would put there, with all before it preceding it. Splitting at the
  // middle rank and recursing costs about log(ranks) passes over the range.
  static void select_ranks(Candidate* first, Candidate* last, const std::uint64_t* rank_first,
                           const std::uint64_t* rank_last, std::uint64_t offset) {
    if (rank_first == rank_last) return;
    const std::uint64_t* mid = rank_first + (rank_last - rank_first) / 2;
    Candidate* at = first + (*mid - offset);
    std::nth_element(first, at, last, precedes);
    select_ranks(first, at, rank_first, mid, offset);
    select_ranks(at + 1, last, mid + 1, rank_last, *mid + 1);
  }

  // pANN at every size of ks from the collected candidates of one query.
  // After selecting the ranks s - 1 of all sizes s, the s nearest lie in
  // front for every s, so no full sort is needed; counting the segments
  // between consecutive sizes gives the running counts at the sizes.
  static std::vector<double> sweep_values(std::vector<Candidate>& found, std::uint64_t n_real,
                                          std::uint64_t k_max, std::span<const std::uint64_t> ks) {
    std::vector<std::uint64_t> sizes(ks.begin(), ks.end());
    std::sort(sizes.begin(), sizes.end());
    sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
    if (sizes.empty() || sizes.back() != k_max || sizes.front() == 0 || found.size() < k_max) {
      throw InternalFault("sweep size outside 1..k_max");
    }
    std::vector<std::uint64_t> ranks(sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) ranks[i] = sizes[i] - 1;
    select_ranks(found.data(), found.data() + found.size(), ranks.data(),
                 ranks.data() + ranks.size(), 0);
    std::vector<std::uint64_t> count_at(sizes.size());
    std::uint64_t artificial = 0;
    std::uint64_t from = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      for (std::uint64_t j = from; j < sizes[i]; ++j) artificial += index_of(found[j]) >= n_real ? 1 : 0;
      count_at[i] = artificial;
      from = sizes[i];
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

  // Candidate lists reused by every query a worker handles, so that large
  // neighbourhoods are not allocated afresh per query.
  static std::vector<Candidate>* scratch() {
    thread_local std::vector<Candidate> found[4];
    return found;
  }
};

NeighbourSearch::NeighbourSearch(const Embedding& embedding)
    : impl_(std::make_unique<Impl>(embedding)) {}

NeighbourSearch::~NeighbourSearch() = default;

std::vector<std::uint64_t> NeighbourSearch::nearest(std::uint64_t q, std::uint64_t k) const {
  std::vector<std::uint64_t> out(k);
  nearest_rows(q, 1, k, out.data());
  return out;
}

void NeighbourSearch::nearest_rows(std::uint64_t first, std::uint64_t count, std::uint64_t k,
                                   std::uint64_t* out) const {
  if (count == 0 || count > 4) throw InternalFault("1 to 4 queries at a time");
  std::uint64_t queries[4];
  for (std::uint64_t i = 0; i < count; ++i) {
    queries[i] = first + i;
    impl_->check(queries[i], k);
  }
  std::vector<Candidate>* found = Impl::scratch();
  impl_->collect(std::span<const std::uint64_t>(queries, count), k, found);
  for (std::uint64_t i = 0; i < count; ++i) Impl::take_sorted(found[i], k, out + i * k);
}

std::vector<double> NeighbourSearch::sweep_row(std::uint64_t n_real, std::uint64_t k_max,
                                               std::span<const std::uint64_t> ks,
                                               std::uint64_t q) const {
  std::vector<std::vector<double>> rows(1);
  sweep_rows(n_real, k_max, ks, q, 1, rows.data());
  return std::move(rows[0]);
}

void NeighbourSearch::sweep_rows(std::uint64_t n_real, std::uint64_t k_max,
                                 std::span<const std::uint64_t> ks, std::uint64_t first,
                                 std::uint64_t count, std::vector<double>* out) const {
  if (count == 0 || count > 4) throw InternalFault("1 to 4 queries at a time");
  std::uint64_t queries[4];
  for (std::uint64_t i = 0; i < count; ++i) {
    queries[i] = first + i;
    impl_->check(queries[i], k_max);
  }
  std::vector<Candidate>* found = Impl::scratch();
  impl_->collect(std::span<const std::uint64_t>(queries, count), k_max, found);
  for (std::uint64_t i = 0; i < count; ++i) out[i] = Impl::sweep_values(found[i], n_real, k_max, ks);
}

std::vector<std::uint64_t> neighbors_of(const Embedding& embedding, std::uint64_t q,
                                        std::uint64_t k) {
  return NeighbourSearch(embedding).nearest(q, k);
}

std::vector<double> sweep_row(const Embedding& embedding, std::uint64_t n_real,
                              std::uint64_t k_max, std::span<const std::uint64_t> ks,
                              std::uint64_t q) {
  return NeighbourSearch(embedding).sweep_row(n_real, k_max, ks, q);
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
  const NeighbourSearch search(embedding);
  NeighbourTable table;
  table.n_rows = n_real;
  table.k = k;
  table.indices.resize(n_real * k);
  // Queries go through the scans four at a time, sharing each candidate load.
  parallel_for((n_real + 3) / 4, [&](std::size_t begin, std::size_t end) {
    for (std::size_t group = begin; group < end; ++group) {
      const std::uint64_t first = group * 4;
      const std::uint64_t count = std::min<std::uint64_t>(4, n_real - first);
      search.nearest_rows(first, count, k, table.indices.data() + first * k);
    }
  });
  return table;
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
