// Distances: no fused multiply-add (see no_contraction.hpp).
#include "no_contraction.hpp"

#include "distance_tiles.hpp"

#include <limits>
#include <span>

#include "pairsieve_core/vector_kernels.hpp"

namespace pairsieve {

TileSet::TileSet(const Embedding& e, const std::vector<std::uint64_t>& points) {
  const std::size_t dims = e.n_dims();
  n_tiles = (points.size() + lanes - 1) / lanes;
  coords.assign(n_tiles * dims * lanes, std::numeric_limits<double>::quiet_NaN());
  index.assign(n_tiles * lanes, no_point);
  for (std::size_t slot = 0; slot < points.size(); ++slot) {
    const std::size_t t = slot / lanes;
    const std::size_t l = slot % lanes;
    index[slot] = points[slot];
    if (points[slot] == no_point) continue;
    const std::span<const double> row = e.row(points[slot]);
    for (std::size_t d = 0; d < dims; ++d) coords[(t * dims + d) * lanes + l] = row[d];
  }
}

namespace {

using v4d = double __attribute__((vector_size(32)));
using v4d_unaligned = double __attribute__((vector_size(32), aligned(8), may_alias));
using v4l = long long __attribute__((vector_size(32)));
using v8d = double __attribute__((vector_size(64)));
using v8d_unaligned = double __attribute__((vector_size(64), aligned(8), may_alias));
using v8l = long long __attribute__((vector_size(64)));

// The distances from Q queries to the lanes of one tile. Each lane keeps one
// accumulator and adds the rounded squares in dimension order, exactly as
// squared_distance does; no_contraction.hpp forbids contracting them into
// fused multiply-adds. Two layouts of the same arithmetic: two 4-wide halves
// (any x86-64, two instructions per step with AVX2), or one 8-wide vector
// where the processor has 512-bit units. Lanes are independent, so both give
// the same bits.
template <int Q>
struct HalfTiles {
  v4d lo[Q];
  v4d hi[Q];

  [[gnu::always_inline]] inline void compute(const double* base, std::size_t dims,
                                             const QueryScan* qs) {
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
  }
  [[gnu::always_inline]] inline bool any_at_most(int q, double limit) const {
    const v4l hit = (lo[q] <= limit) | (hi[q] <= limit);
    return (hit[0] | hit[1] | hit[2] | hit[3]) != 0;
  }
  [[gnu::always_inline]] inline double lane(int q, std::size_t l) const {
    return l < 4 ? lo[q][l] : hi[q][l - 4];
  }
  [[gnu::always_inline]] inline void store(int q, double* out) const {
    *reinterpret_cast<v4d_unaligned*>(out) = lo[q];
    *reinterpret_cast<v4d_unaligned*>(out + 4) = hi[q];
  }
};

template <int Q>
struct WholeTiles {
  v8d acc[Q];

  [[gnu::always_inline]] inline void compute(const double* base, std::size_t dims,
                                             const QueryScan* qs) {
#pragma GCC unroll 4
    for (int q = 0; q < Q; ++q) acc[q] = v8d{0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    for (std::size_t d = 0; d < dims; ++d) {
      const v8d c = *reinterpret_cast<const v8d_unaligned*>(base + d * lanes);
#pragma GCC unroll 4
      for (int q = 0; q < Q; ++q) {
        const v8d a = qs[q].coords[d] - c;
        acc[q] = acc[q] + a * a;
      }
    }
  }
  [[gnu::always_inline]] inline bool any_at_most(int q, double limit) const {
    const v8l hit = acc[q] <= limit;
    return ((hit[0] | hit[1] | hit[2] | hit[3]) | (hit[4] | hit[5] | hit[6] | hit[7])) != 0;
  }
  [[gnu::always_inline]] inline double lane(int q, std::size_t l) const { return acc[q][l]; }
  [[gnu::always_inline]] inline void store(int q, double* out) const {
    *reinterpret_cast<v8d_unaligned*>(out) = acc[q];
  }
};

// Distances from Q queries to every candidate of the tiles, in the layout
// Tiles<Q>. Candidates at or below a query's threshold are appended to its
// list, the query itself excepted; or, with Record, every distance is
// written out.
template <template <int> class Tiles, int Q, bool Record>
[[gnu::always_inline]] inline void scan_group(const TileSet& tiles, std::size_t first_tile,
                                              std::size_t end_tile, std::size_t dims,
                                              QueryScan* qs) {
  for (std::size_t t = first_tile; t < end_tile; ++t) {
    Tiles<Q> dist;
    dist.compute(tiles.coords.data() + t * dims * lanes, dims, qs);
    if constexpr (Record) {
#pragma GCC unroll 4
      for (int q = 0; q < Q; ++q) dist.store(q, qs[q].distances + t * lanes);
      continue;
    }
#pragma GCC unroll 4
    for (int q = 0; q < Q; ++q) {
      const double limit = qs[q].threshold;
      if (!dist.any_at_most(q, limit)) continue;
      // Every lane is written and the count advances only for those that
      // qualify: no branch to mispredict when many candidates qualify.
      std::size_t count = qs[q].count;
#pragma GCC unroll 8
      for (std::size_t l = 0; l < lanes; ++l) {
        const double d = dist.lane(q, l);
        const std::uint64_t point = tiles.index[t * lanes + l];
        qs[q].found[count] = make_candidate(d, point);
        count += static_cast<std::size_t>((d <= limit) & (point != qs[q].self));
      }
      qs[q].count = count;
    }
  }
}

template <template <int> class Tiles>
[[gnu::always_inline]] inline void scan_tiles_as(const TileSet& tiles, std::size_t first_tile,
                                                 std::size_t end_tile, std::size_t dims,
                                                 QueryScan* qs, int count, bool record) {
  switch (count * 2 + (record ? 1 : 0)) {
    case 8: scan_group<Tiles, 4, false>(tiles, first_tile, end_tile, dims, qs); break;
    case 9: scan_group<Tiles, 4, true>(tiles, first_tile, end_tile, dims, qs); break;
    case 6: scan_group<Tiles, 3, false>(tiles, first_tile, end_tile, dims, qs); break;
    case 7: scan_group<Tiles, 3, true>(tiles, first_tile, end_tile, dims, qs); break;
    case 4: scan_group<Tiles, 2, false>(tiles, first_tile, end_tile, dims, qs); break;
    case 5: scan_group<Tiles, 2, true>(tiles, first_tile, end_tile, dims, qs); break;
    case 2: scan_group<Tiles, 1, false>(tiles, first_tile, end_tile, dims, qs); break;
    case 3: scan_group<Tiles, 1, true>(tiles, first_tile, end_tile, dims, qs); break;
    default: throw InternalFault("a scan takes 1 to 4 queries");
  }
}

// The same scan built for three vector units; every build gives the same
// bits, and each scan takes the widest the processor allows.
void scan_tiles_portable(const TileSet& tiles, std::size_t first_tile, std::size_t end_tile,
                         std::size_t dims, QueryScan* qs, int count, bool record) {
  scan_tiles_as<HalfTiles>(tiles, first_tile, end_tile, dims, qs, count, record);
}

#if PAIRSIEVE_WIDE_KERNELS
__attribute__((target("avx2"))) void scan_tiles_avx2(const TileSet& tiles, std::size_t first_tile,
                                                     std::size_t end_tile, std::size_t dims,
                                                     QueryScan* qs, int count, bool record) {
  scan_tiles_as<HalfTiles>(tiles, first_tile, end_tile, dims, qs, count, record);
}

__attribute__((target("avx512f"))) void scan_tiles_avx512(const TileSet& tiles,
                                                          std::size_t first_tile,
                                                          std::size_t end_tile, std::size_t dims,
                                                          QueryScan* qs, int count, bool record) {
  scan_tiles_as<WholeTiles>(tiles, first_tile, end_tile, dims, qs, count, record);
}
#endif

}  // namespace

void scan_tiles(const TileSet& tiles, std::size_t first_tile, std::size_t end_tile,
                std::size_t dims, QueryScan* qs, int count, bool record) {
  if (first_tile > end_tile || end_tile > tiles.n_tiles) throw InternalFault("scan past the last tile");
#if PAIRSIEVE_WIDE_KERNELS
  if (may_use_avx512f()) return scan_tiles_avx512(tiles, first_tile, end_tile, dims, qs, count, record);
  if (may_use_avx2()) return scan_tiles_avx2(tiles, first_tile, end_tile, dims, qs, count, record);
#endif
  scan_tiles_portable(tiles, first_tile, end_tile, dims, qs, count, record);
}

}  // namespace pairsieve
