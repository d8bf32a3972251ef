// Distances: no fused multiply-add (see no_contraction.hpp).
#include "no_contraction.hpp"

#include "pairsieve_core/knn.hpp"

#include <algorithm>
#include <bit>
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

// Points spread evenly over the index range, from which the centres of the
// groups are taken. They are listed in bit-reversed order, so that every
// prefix of the list is spread evenly too and the centres may be as many as
// needed. Small sets go without.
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

// The squared distance of a candidate: its key, for distances never
// negative, is its bits.
double distance_of(Candidate c) { return std::bit_cast<double>(candidate_key(c)); }

}  // namespace

// Small sets are answered by a plain scan of every point. Larger ones are
// split into groups of points around centres spread over the set, each
// group's members listed by their distance from its centre.
//
// A query first measures its distance to every centre. Its threshold starts
// as the r-th smallest of them, with r chosen so that the k nearest of all
// points likely lie at or below it; the groups are then visited nearest
// centre first, and every member at or below the threshold is collected.
// Once a query holds more than enough candidates, its threshold drops to
// just at or above the k-th smallest distance among them, which the k-th
// nearest of all points cannot exceed. A query skips the members that
// provably lie beyond its threshold by the triangle inequality: those much
// nearer their centre than the query is, and those much farther. If fewer
// than k were collected, the query is scanned again with no threshold. So
// the threshold and the skips decide only how much is collected, never the
// result.
struct NeighbourSearch::Impl {
  struct Group {
    std::size_t first_tile, end_tile;
    // The members from this tile on lie 1e150 or more from the centre (or
    // their distance overflowed); they are never skipped.
    std::size_t wide_tile;
    std::size_t centre;  // slot of the centre among the centres
    std::uint64_t centre_point;
  };

  const Embedding& embedding;
  std::uint64_t n;
  std::size_t dims;
  // Relative bound on the rounding of a computed distance: at most
  // (dims + 8) units in the last place.
  double gamma;
  std::size_t n_centres;  // 0 for small sets, which go without groups
  std::vector<std::uint64_t> group_of;  // per point; empty without groups
  std::vector<std::uint64_t> slot_of;   // per point, its place in `all`; the same
  std::vector<Group> groups;
  // Row g lists every group by the distance of its centre from that of
  // group g, g first and then nearest first: the order in which a block of
  // queries of group g visits them.
  std::vector<std::uint16_t> visit_order;
  // Per tile of `all`: the smallest and largest computed distance (not
  // squared) of a member from its group's centre.
  std::vector<double> tile_near, tile_far;
  // Per group: the smallest and largest distance of a member from the
  // centre; a group with members 1e150 or more from it has 0 and infinity,
  // so that it is never skipped as a whole.
  std::vector<double> group_near, group_far;
  TileSet centres;
  TileSet all;  // points group after group, each group starting a new tile

  static_assert(sample_size <= 65536, "groups are numbered in 16 bits");

  explicit Impl(const Embedding& e)
      : embedding(e),
        n(e.n_points()),
        dims(e.n_dims()),
        gamma(static_cast<double>(e.n_dims() + 8) * std::numeric_limits<double>::epsilon()),
        n_centres(sample_stride(n) == 0 ? 0
                                        : static_cast<std::size_t>(std::clamp(
                                              std::sqrt(static_cast<double>(n)), 8.0,
                                              static_cast<double>(sample_size)))),
        centres(e, centre_points()),
        all(e, grouped_points()) {}

  // The centres: the first of the spread-out sample points, about the
  // square root of the number of points.
  std::vector<std::uint64_t> centre_points() const {
    std::vector<std::uint64_t> points = sample_points(n);
    points.resize(n_centres);
    return points;
  }

  // Assigns every point to its nearest centre and lists the points group by
  // group, each group by distance from its centre and padded to whole tiles.
  std::vector<std::uint64_t> grouped_points() {
    if (n_centres == 0) return every_point(n);
    const std::size_t width = centres.n_tiles * lanes;
    std::vector<std::uint64_t> nearest(n, 0);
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
        scan_tiles(centres, 0, centres.n_tiles, dims, scans, count, true);
        for (int i = 0; i < count; ++i) {
          const double* d = scans[i].distances;
          std::size_t best = 0;
          for (std::size_t c = 1; c < n_centres; ++c) {
            if (d[c] < d[best]) best = c;
          }
          nearest[first + i] = best;
          nearest_distance[first + i] = d[best];
        }
      }
    });
    std::vector<std::vector<Candidate>> members(n_centres);
    for (std::uint64_t p = 0; p < n; ++p) {
      members[nearest[p]].push_back(make_candidate(nearest_distance[p], p));
    }
    std::vector<std::uint64_t> order;
    order.reserve(n + n_centres * lanes);
    std::vector<std::uint64_t> group_at(n_centres, 0);
    for (std::size_t c = 0; c < n_centres; ++c) {
      if (members[c].empty()) continue;
      std::sort(members[c].begin(), members[c].end(), precedes);
      Group g{order.size() / lanes, 0, 0, c, centres.index[c]};
      for (std::size_t m = 0; m < members[c].size(); ++m) {
        const std::uint64_t p = candidate_index(members[c][m]);
        const double radius = std::sqrt(nearest_distance[p]);
        if (m % lanes == 0) {
          tile_near.push_back(radius);
          tile_far.push_back(radius);
        }
        tile_far.back() = radius;
        order.push_back(p);
      }
      while (order.size() % lanes != 0) order.push_back(no_point);
      g.end_tile = order.size() / lanes;
      g.wide_tile = g.end_tile;
      while (g.wide_tile > g.first_tile && !(tile_far[g.wide_tile - 1] < 1e150)) --g.wide_tile;
      group_at[c] = groups.size();
      groups.push_back(g);
      const bool finite = g.wide_tile == g.end_tile;
      group_near.push_back(finite ? tile_near[g.first_tile] : 0.0);
      group_far.push_back(finite ? tile_far[g.end_tile - 1] : std::numeric_limits<double>::infinity());
    }
    group_of.resize(n);
    for (std::uint64_t p = 0; p < n; ++p) group_of[p] = group_at[nearest[p]];
    slot_of.resize(n);
    for (std::size_t slot = 0; slot < order.size(); ++slot) {
      if (order[slot] != no_point) slot_of[order[slot]] = slot;
    }
    order_visits();
    return order;
  }

  void order_visits() {
    const std::size_t m = groups.size();
    visit_order.resize(m * m);
    parallel_for(m, [&](std::size_t begin, std::size_t end) {
      std::vector<Candidate> by_distance(m);
      for (std::size_t g = begin; g < end; ++g) {
        stop_if_cancelled();
        const std::span<const double> from = embedding.row(groups[g].centre_point);
        for (std::size_t h = 0; h < m; ++h) {
          by_distance[h] =
              make_candidate(squared_distance(from, embedding.row(groups[h].centre_point)), h);
        }
        // g itself first, even if another centre coincides with it.
        std::swap(by_distance[0], by_distance[g]);
        std::sort(by_distance.begin() + 1, by_distance.end(), precedes);
        for (std::size_t h = 0; h < m; ++h) {
          visit_order[g * m + h] = static_cast<std::uint16_t>(candidate_index(by_distance[h]));
        }
      }
    });
  }

  // True when every point x with computed distance at least `far` from a
  // point c (at most `near` from c, if swapped) provably has a computed
  // squared distance above t from a query at computed distance `near` from
  // c (at least `far`). The bound |q - x| >= |x - c| - |q - c| holds for
  // exact distances; the margins cover the rounding of every computed
  // distance and of this test. Requires 1e-200 <= t < 1e300 and both
  // distances below 1e150, so that nothing here overflows and the
  // underflow of squares is far below the margins. Grows with `far` and
  // falls with `near`; without branches, so that it runs over many groups
  // at a time.
  bool apart(double far, double near, double t) const {
    const double lower = far * (1.0 - 2.0 * gamma) - near * (1.0 + 2.0 * gamma);
    return (lower > 0.0) & (lower * lower * (1.0 - 4.0 * gamma) > t * (1.0 + 4.0 * gamma) + 1e-290);
  }

  // Whether the thresholds of queries allow any skip (see apart).
  static bool may_skip(double t) { return t >= 1e-200 && t < 1e300; }

  // Scans the tiles of group g that any of the queries may need, given each
  // query's distance (not squared) from every group's centre. The members a
  // query needs are a run of tiles: before it lie those nearer the centre
  // than the query by more than its reach, after it those farther by more.
  void scan_group(std::size_t g, const double* const* from_centre, QueryScan* scans,
                  int count) const {
    const Group& group = groups[g];
    std::size_t lo = group.wide_tile;
    std::size_t hi = group.first_tile;
    const double* const near = tile_near.data();
    const double* const far = tile_far.data();
    for (int i = 0; i < count; ++i) {
      const double t = scans[i].threshold;
      const double from = from_centre[i][g];
      if (!may_skip(t) || !(from < 1e150)) {
        lo = group.first_tile;
        hi = group.wide_tile;
        break;
      }
      // The first tile not wholly nearer the centre than the query's reach...
      std::size_t a = group.first_tile;
      std::size_t b = group.wide_tile;
      while (a < b) {
        const std::size_t mid = a + (b - a) / 2;
        if (apart(from, far[mid], t)) {
          a = mid + 1;
        } else {
          b = mid;
        }
      }
      // ... and the first wholly farther.
      std::size_t from_tile = a;
      b = group.wide_tile;
      while (from_tile < b) {
        const std::size_t mid = from_tile + (b - from_tile) / 2;
        if (apart(near[mid], from, t)) {
          b = mid;
        } else {
          from_tile = mid + 1;
        }
      }
      if (a < b) {
        lo = std::min(lo, a);
        hi = std::max(hi, b);
      }
    }
    if (lo < hi) scan_tiles(all, lo, hi, dims, scans, count, false);
    if (group.wide_tile < group.end_tile) {
      scan_tiles(all, group.wide_tile, group.end_tile, dims, scans, count, false);
    }
  }

  // Marks the groups that any of the queries may need at their present
  // thresholds: a group is out of a query's reach when all its members lie
  // much nearer the centre than the query, or all much farther. Thresholds
  // only fall, so the groups not marked stay out of reach.
  void mark_needed(const double* const* from_centre, const QueryScan* scans, int count,
                   unsigned char* needed) const {
    const std::size_t m = groups.size();
    for (int i = 0; i < count; ++i) {
      if (!may_skip(scans[i].threshold)) {
        std::fill(needed, needed + m, 1);
        return;
      }
    }
    std::fill(needed, needed + m, 0);
    for (int i = 0; i < count; ++i) {
      const double t = scans[i].threshold;
      const double* const from = from_centre[i];
      for (std::size_t g = 0; g < m; ++g) {
        const bool out = (from[g] < 1e150) & (apart(from[g], group_far[g], t) |
                                              apart(group_near[g], from[g], t));
        needed[g] |= static_cast<unsigned char>(!out);
      }
    }
  }

  // Lowers a query's threshold to about the k-th smallest distance among its
  // candidates and drops those above it. Any threshold at or below which k
  // of them lie will do: the k nearest of all points lie at or below it.
  // The distance keys in a range fall in 256 buckets of equal width; the
  // range shrinks to the bucket that holds the k-th until that bucket holds
  // few keys, and the threshold is its top. Each pass is without branches.
  static void narrow(QueryScan& scan, std::uint64_t k) {
    Candidate* const found = scan.found;
    std::uint64_t low = UINT64_MAX;
    std::uint64_t high = 0;
    for (std::size_t i = 0; i < scan.count; ++i) {
      const std::uint64_t key = candidate_key(found[i]);
      low = std::min(low, key);
      high = std::max(high, key);
    }
    std::uint64_t below = 0;  // keys under `low`, fewer than k
    std::uint64_t limit = high;
    for (;;) {
      // Keys from low to high share every bit above these eight.
      const int shift = std::max(0, static_cast<int>(std::bit_width(low ^ high)) - 8);
      std::uint32_t in_bucket[256] = {};
      for (std::size_t i = 0; i < scan.count; ++i) {
        const std::uint64_t key = candidate_key(found[i]);
        in_bucket[(key >> shift) & 255] += static_cast<std::uint32_t>((key >= low) & (key <= high));
      }
      std::uint64_t bucket = (low >> shift) & 255;
      while (below + in_bucket[bucket] < k) below += in_bucket[bucket++];
      const std::uint64_t start = (((high >> shift) & ~std::uint64_t{255}) | bucket) << shift;
      const std::uint64_t first = std::max(low, start);
      const std::uint64_t last = std::min(high, start | ((std::uint64_t{1} << shift) - 1));
      limit = last;
      if (in_bucket[bucket] <= 16 || shift == 0 || (first == low && last == high)) break;
      low = first;
      high = last;
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < scan.count; ++i) {
      const Candidate c = found[i];
      found[kept] = c;
      kept += static_cast<std::size_t>(candidate_key(c) <= limit);
    }
    scan.count = kept;
    // Keys of distances, which are never negative, are their bits.
    scan.threshold = std::bit_cast<double>(limit);
  }

  // Per-thread space for a block of queries.
  struct BlockScratch {
    std::vector<double> centre_distance;  // to every centre, per query
    std::vector<double> from_centre;      // from every group's centre, not squared
    std::vector<double> ranked;
    std::vector<unsigned char> needed;
  };

  // The full scan of a few queries. With groups: the first query's group,
  // then the other groups any query still needs, nearest that group's
  // centre first, narrowing each query's candidates as they grow.
  void scan_all(QueryScan* scans, int count, std::uint64_t k, BlockScratch& scratch) const {
    if (groups.empty()) {
      scan_tiles(all, 0, all.n_tiles, dims, scans, count, false);
      return;
    }
    const std::size_t m = groups.size();
    const double* from_centre[4] = {};
    for (int i = 0; i < count; ++i) from_centre[i] = scratch.from_centre.data() + m * i;
    const std::uint16_t* const visits = visit_order.data() + group_of[scans[0].self] * m;
    // A narrowed query may keep many more than k, all tied at the k-th
    // distance; it narrows again once it holds twice as many.
    std::uint64_t next[4];
    for (int i = 0; i < count; ++i) next[i] = 2 * k;
    const auto narrow_grown = [&] {
      for (int i = 0; i < count; ++i) {
        if (scans[i].count < next[i]) continue;
        narrow(scans[i], k);
        next[i] = std::max<std::uint64_t>(2 * k, 2 * scans[i].count);
      }
    };
    scan_group(visits[0], from_centre, scans, count);
    narrow_grown();
    scratch.needed.resize(m);
    mark_needed(from_centre, scans, count, scratch.needed.data());
    for (std::size_t v = 1; v < m; ++v) {
      if (!scratch.needed[visits[v]]) continue;
      scan_group(visits[v], from_centre, scans, count);
      narrow_grown();
    }
  }

  // Rank among `drawn` distances to spread-out points of the threshold for
  // k neighbours among n - 1 candidates: the expected rank plus a margin of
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
    thread_local BlockScratch scratch;
    if (!groups.empty()) {
      const std::size_t width = centres.n_tiles * lanes;
      const std::size_t m = groups.size();
      scratch.centre_distance.resize(width * static_cast<std::size_t>(count));
      scratch.from_centre.resize(m * static_cast<std::size_t>(count));
      for (int i = 0; i < count; ++i) scans[i].distances = scratch.centre_distance.data() + width * i;
      scan_tiles(centres, 0, centres.n_tiles, dims, scans, count, true);
      for (int i = 0; i < count; ++i) {
        const double* const squared = scans[i].distances;
        double* const from = scratch.from_centre.data() + m * i;
        for (std::size_t g = 0; g < m; ++g) from[g] = std::sqrt(squared[groups[g].centre]);
        // A query that is itself a centre sees itself at distance 0.
        const bool centre = groups[group_of[queries[i]]].centre_point == queries[i];
        const std::size_t r = sample_rank(k, n_centres) + (centre ? 1 : 0);
        if (r < n_centres) {
          scratch.ranked.assign(squared, squared + n_centres);
          scans[i].threshold = rth_smallest(scratch.ranked.data(), n_centres, r);
        }
      }
    }
    scan_all(scans, count, k, scratch);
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
  // The candidates are spread in order over 256 buckets of equal spans of
  // squared distance, where they fall evenly enough for short insertion
  // sorts; only the buckets up to the k-th candidate's are sorted.
  static void take_sorted(std::span<Candidate> found, std::uint64_t k, std::uint64_t* out) {
    double low = std::numeric_limits<double>::infinity();
    double high = 0.0;
    for (const Candidate c : found) {
      low = std::min(low, distance_of(c));
      high = std::max(high, distance_of(c));
    }
    const double scale = 256.0 / (high - low);
    if (!(scale < std::numeric_limits<double>::infinity()) || !(scale > 0.0)) {
      // All tied, or distances too far apart to spread.
      const auto kth = found.begin() + static_cast<std::ptrdiff_t>(k - 1);
      std::nth_element(found.begin(), kth, found.end(), precedes);
      std::sort(found.begin(), kth + 1, precedes);
      for (std::uint64_t i = 0; i < k; ++i) out[i] = candidate_index(found[i]);
      return;
    }
    // Rounding keeps the buckets in the order of the distances.
    const auto bucket_of = [&](Candidate c) {
      return std::min<std::size_t>(255, static_cast<std::size_t>((distance_of(c) - low) * scale));
    };
    std::uint32_t start[257] = {};
    for (const Candidate c : found) ++start[bucket_of(c) + 1];
    for (std::size_t b = 0; b < 256; ++b) start[b + 1] += start[b];
    std::uint32_t next[256];
    std::copy_n(start, 256, next);
    thread_local std::vector<Candidate> spread;
    if (spread.size() < found.size()) spread.resize(found.size());
    for (const Candidate c : found) spread[next[bucket_of(c)]++] = c;
    for (std::size_t b = 0; b < 256 && start[b] < k; ++b) {
      Candidate* const first = spread.data() + start[b];
      Candidate* const last = spread.data() + start[b + 1];
      if (last - first > 16) {
        std::sort(first, last, precedes);
        continue;
      }
      for (Candidate* i = first + 1; i < last; ++i) {
        const Candidate c = *i;
        Candidate* j = i;
        for (; j > first && precedes(c, *(j - 1)); --j) *j = *(j - 1);
        *j = c;
      }
    }
    for (std::uint64_t i = 0; i < k; ++i) out[i] = candidate_index(spread[i]);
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
  if (!impl_->slot_of.empty()) {
    // Group by group, and in a group by distance from the centre, so that
    // the queries of a block need much the same tiles.
    std::sort(order.begin(), order.end(), [&](std::uint64_t a, std::uint64_t b) {
      return impl_->slot_of[a] < impl_->slot_of[b];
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
