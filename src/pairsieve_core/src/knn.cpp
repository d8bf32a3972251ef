// Distances: no fused multiply-add (see no_contraction.hpp).
#include "no_contraction.hpp"

#include "pairsieve_core/knn.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "distance_tiles.hpp"
#include "pairsieve_core/pool.hpp"

namespace pairsieve {

namespace {

using Candidate = NeighbourCandidate;

constexpr std::less<Candidate> precedes{};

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

// The r-th smallest of n distances (1 <= r < n). They may be reordered.
double rth_smallest(double* d, std::size_t n, std::size_t r) {
  constexpr std::size_t small = 64;
  if (r > small) {
    std::nth_element(d, d + (r - 1), d + n);
    return d[r - 1];
  }
  // Keep the r smallest seen so far in ascending order; most distances fail
  // the first comparison, so this is one pass with few insertions.
  double best[small];
  std::copy(d, d + r, best);
  std::sort(best, best + r);
  for (std::size_t i = r; i < n; ++i) {
    const double x = d[i];
    if (!(x < best[r - 1])) continue;
    std::size_t j = r - 1;
    while (j > 0 && best[j - 1] > x) {
      best[j] = best[j - 1];
      --j;
    }
    best[j] = x;
  }
  return best[r - 1];
}

}  // namespace

// Every query is answered exactly from two scans. The first, over the sample,
// gives each query a threshold: the r-th smallest distance to the sample,
// with r chosen so that the k nearest of all points very likely lie at or
// below it. The second collects every point at or below that threshold. If
// fewer than k were collected, the query is scanned again with no threshold.
// So the threshold decides only how much is collected, never the result.
//
// Large sets are also split into groups of points around centres, each with
// the largest distance of a member from its centre. A query skips a group
// whose every member provably lies beyond its threshold; those members would
// not have been collected anyway, so skipping changes nothing but the time.
struct NeighbourSearch::Impl {
  struct Group {
    std::size_t first_tile, end_tile;
    std::uint64_t centre;  // a point of the embedding
    double radius;         // largest computed distance (not squared) from the centre
  };

  const Embedding& embedding;
  std::uint64_t n;
  std::size_t dims;
  TileSet sample;
  std::vector<std::uint64_t> group_of;  // per point; empty without groups
  std::vector<Group> groups;
  TileSet all;  // points group after group, each group starting a new tile

  explicit Impl(const Embedding& e)
      : embedding(e),
        n(e.n_points()),
        dims(e.n_dims()),
        sample(e, sample_points(e.n_points())),
        all(e, grouped_points()) {}

  // Assigns every point to its nearest centre (the first sample points) and
  // lists the points group by group, each group padded to whole tiles.
  std::vector<std::uint64_t> grouped_points() {
    if (sample.n_tiles == 0) return every_point(n);
    // The sample's points, in its spread-out order, are already listed lane
    // by lane; the first of them serve as centres.
    const auto n_centres = static_cast<std::size_t>(
        std::clamp(std::sqrt(static_cast<double>(n)), 8.0, static_cast<double>(sample_size)));
    const std::vector<std::uint64_t> centres(
        sample.index.begin(), sample.index.begin() + static_cast<std::ptrdiff_t>(n_centres));
    const TileSet centre_tiles(embedding, centres);
    const std::size_t width = centre_tiles.n_tiles * lanes;
    group_of.assign(n, 0);
    std::vector<double> nearest_distance(n, 0.0);
    parallel_for((n + 3) / 4, [&](std::size_t begin, std::size_t end) {
      std::vector<double> distances(4 * width);
      for (std::size_t block = begin; block < end; ++block) {
        stop_if_cancelled();
        const std::uint64_t first = block * 4;
        const int count = static_cast<int>(std::min<std::uint64_t>(4, n - first));
        QueryScan scans[4];
        for (int i = 0; i < count; ++i) {
          scans[i] = {embedding.row(first + i).data(), no_point, 0.0, nullptr, 0,
                      distances.data() + width * i};
        }
        scan_tiles(centre_tiles, 0, centre_tiles.n_tiles, dims, scans, count, true);
        for (int i = 0; i < count; ++i) {
          const double* d = scans[i].distances;
          std::size_t best = 0;
          for (std::size_t c = 1; c < n_centres; ++c) {
            if (d[c] < d[best]) best = c;
          }
          group_of[first + i] = best;
          nearest_distance[first + i] = d[best];
        }
      }
    });
    std::vector<std::vector<std::uint64_t>> members(n_centres);
    for (std::uint64_t p = 0; p < n; ++p) members[group_of[p]].push_back(p);
    std::vector<std::uint64_t> order;
    order.reserve(n + n_centres * lanes);
    for (std::size_t c = 0; c < n_centres; ++c) {
      if (members[c].empty()) continue;
      Group g{order.size() / lanes, 0, centres[c], 0.0};
      for (std::uint64_t p : members[c]) {
        order.push_back(p);
        g.radius = std::max(g.radius, std::sqrt(nearest_distance[p]));
      }
      while (order.size() % lanes != 0) order.push_back(no_point);
      g.end_tile = order.size() / lanes;
      groups.push_back(g);
    }
    return order;
  }

  // True when every member of g provably has a computed squared distance
  // from the query above `threshold`. The bound |q - x| >= |q - c| - radius
  // holds for exact distances; the margins cover the rounding of every
  // computed distance, which is at most (dims + 8) units in the last place
  // relatively. Tiny, huge and infinite values are never pruned.
  bool beyond(const QueryScan& scan, const Group& g) const {
    const double t = scan.threshold;
    if (!(t >= 1e-200 && t < 1e300)) return false;
    const double centre = squared_distance(std::span<const double>(scan.coords, dims),
                                           embedding.row(g.centre));
    if (!(centre < 1e300) || !(g.radius < 1e150)) return false;
    const double gamma = static_cast<double>(dims + 8) * std::numeric_limits<double>::epsilon();
    const double lower = std::sqrt(centre) * (1.0 - 2.0 * gamma) - g.radius * (1.0 + 2.0 * gamma);
    return lower > 0.0 && lower * lower * (1.0 - 4.0 * gamma) > t * (1.0 + 4.0 * gamma) + 1e-290;
  }

  // The full scan of a few queries, skipping the groups that all of them
  // may skip.
  void scan_all(QueryScan* scans, int count) const {
    if (groups.empty()) {
      scan_tiles(all, 0, all.n_tiles, dims, scans, count, false);
      return;
    }
    for (const Group& g : groups) {
      bool needed = false;
      for (int i = 0; i < count && !needed; ++i) needed = !beyond(scans[i], g);
      if (needed) scan_tiles(all, g.first_tile, g.end_tile, dims, scans, count, false);
    }
  }

  // Rank among `drawn` sample distances of the threshold for k
  // neighbours among n - 1 candidates: the expected rank plus a margin of
  // three standard deviations.
  std::size_t sample_rank(std::uint64_t k, std::size_t drawn) const {
    const double expected = static_cast<double>(k) / static_cast<double>(n - 1) *
                            static_cast<double>(drawn);
    return static_cast<std::size_t>(std::ceil(expected * 1.05 + 3.0 * std::sqrt(expected) + 2.0));
  }

  // result[i] receives a superset of the k nearest other points of
  // queries[i] (at most 4 queries), at least k candidates each, held in
  // buffer[i].
  void collect(std::span<const std::uint64_t> queries, std::uint64_t k,
               std::vector<Candidate>* buffer, std::span<Candidate>* result) const {
    const int count = static_cast<int>(queries.size());
    QueryScan scans[4];
    for (int i = 0; i < count; ++i) {
      if (buffer[i].size() < n + lanes) buffer[i].resize(n + lanes);
      scans[i] = {embedding.row(queries[i]).data(), queries[i],
                  std::numeric_limits<double>::infinity(), buffer[i].data(), 0, nullptr};
    }
    if (sample.n_tiles > 0) {
      // Enough of the sample that the threshold's expected rank is about 8,
      // and at least 512 points, which keeps the excess collected for large
      // k near a tenth.
      const double needed = std::max(512.0, 8.0 * static_cast<double>(n - 1) / static_cast<double>(k));
      const auto tiles = static_cast<std::size_t>(
          std::clamp(std::ceil(needed / lanes), 16.0, static_cast<double>(sample.n_tiles)));
      const std::size_t size = tiles * lanes;
      std::vector<double> distances(size * static_cast<std::size_t>(count));
      for (int i = 0; i < count; ++i) scans[i].distances = distances.data() + size * i;
      scan_tiles(sample, 0, tiles, dims, scans, count, true);
      const std::uint64_t stride = sample_stride(n);
      for (int i = 0; i < count; ++i) {
        // A query that is itself a sample point sees itself at distance 0.
        const bool in_sample = queries[i] % stride == 0 && queries[i] / stride < sample_size;
        const std::size_t r = sample_rank(k, size) + (in_sample ? 1 : 0);
        if (r < size) scans[i].threshold = rth_smallest(scans[i].distances, size, r);
      }
    }
    scan_all(scans, count);
    for (int i = 0; i < count; ++i) {
      if (scans[i].count < k) {
        scans[i].count = 0;
        scans[i].threshold = std::numeric_limits<double>::infinity();
        scan_tiles(all, 0, all.n_tiles, dims, &scans[i], 1, false);
      }
      result[i] = std::span<Candidate>(buffer[i].data(), scans[i].count);
    }
  }

  void check(std::uint64_t q, std::uint64_t k) const {
    if (q >= n || k == 0 || k >= n) throw InternalFault("neighbour search outside its bounds");
  }

  // The k nearest of the collected candidates, nearest first, into out.
  static void take_sorted(std::span<Candidate> found, std::uint64_t k, std::uint64_t* out) {
    const auto kth = found.begin() + static_cast<std::ptrdiff_t>(k - 1);
    std::nth_element(found.begin(), kth, found.end(), precedes);
    std::sort(found.begin(), kth + 1, precedes);
    for (std::uint64_t i = 0; i < k; ++i) out[i] = candidate_index(found[i]);
  }

  // Candidate buffers reused by every query a worker handles, so that large
  // neighbourhoods are not allocated afresh per query; each ends up with
  // room for all points plus one tile.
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
  const std::uint64_t queries[] = {q};
  std::uint64_t* const rows[] = {out.data()};
  nearest_rows(queries, k, rows);
  return out;
}

void NeighbourSearch::for_each_query_block(
    std::uint64_t n_real, const std::function<void(std::span<const std::uint64_t>)>& work) const {
  for_each_query_block(every_point(n_real), work);
}

void NeighbourSearch::for_each_query_block(
    std::vector<std::uint64_t> order,
    const std::function<void(std::span<const std::uint64_t>)>& work) const {
  const std::uint64_t n_listed = order.size();
  for (std::uint64_t q : order) {
    if (q >= impl_->n) throw InternalFault("query point out of range");
  }
  if (!impl_->group_of.empty()) {
    std::stable_sort(order.begin(), order.end(), [&](std::uint64_t a, std::uint64_t b) {
      return impl_->group_of[a] < impl_->group_of[b];
    });
  }
  parallel_for((n_listed + 3) / 4, [&](std::size_t begin, std::size_t end) {
    for (std::size_t block = begin; block < end; ++block) {
      stop_if_cancelled();
      const std::uint64_t first = block * 4;
      work(std::span<const std::uint64_t>(order.data() + first,
                                          std::min<std::uint64_t>(4, n_listed - first)));
    }
  });
}

void NeighbourSearch::candidates(std::span<const std::uint64_t> queries, std::uint64_t k,
                                 std::span<Candidate>* found) const {
  if (queries.empty() || queries.size() > 4) throw InternalFault("1 to 4 queries at a time");
  for (std::uint64_t q : queries) impl_->check(q, k);
  impl_->collect(queries, k, Impl::scratch(), found);
}

void NeighbourSearch::nearest_rows(std::span<const std::uint64_t> queries, std::uint64_t k,
                                   std::uint64_t* const* rows) const {
  std::span<Candidate> found[4];
  candidates(queries, k, found);
  for (std::size_t i = 0; i < queries.size(); ++i) Impl::take_sorted(found[i], k, rows[i]);
}

std::vector<std::uint64_t> neighbors_of(const Embedding& embedding, std::uint64_t q,
                                        std::uint64_t k) {
  return NeighbourSearch(embedding).nearest(q, k);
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
  // Each row is written to its own slot.
  search.for_each_query_block(n_real, [&](std::span<const std::uint64_t> queries) {
    std::uint64_t* rows[4];
    for (std::size_t i = 0; i < queries.size(); ++i) rows[i] = table.indices.data() + queries[i] * k;
    search.nearest_rows(queries, k, rows);
  });
  return table;
}

}  // namespace pairsieve
