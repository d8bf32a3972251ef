// Distances from a few queries to many candidate points at once, for the
// neighbour search: the points regrouped in tiles of `lanes`, scanned by
// vector kernels built for several vector units, which give the same bits.
// Internal to the core.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pairsieve_core/knn.hpp"
#include "pairsieve_core/matrix.hpp"

namespace pairsieve {

constexpr std::size_t lanes = 8;
constexpr std::uint64_t no_point = UINT64_MAX;

inline NeighbourCandidate make_candidate(double distance, std::uint64_t index) {
  return (static_cast<NeighbourCandidate>(static_cast<std::uint64_t>(total_order_key(distance))) << 64) |
         index;
}

// Points regrouped in tiles of `lanes` points: coordinate d of lane l of tile
// t sits at (t * n_dims + d) * lanes + l, so one load brings the same
// coordinate of several candidates. Padding lanes (given as no_point, or
// after the last point) hold NaN coordinates, whose distances compare false
// against every threshold.
struct TileSet {
  std::vector<double> coords;
  std::vector<std::uint64_t> index;  // point of each lane, no_point for padding
  std::size_t n_tiles = 0;

  // The points in order, each lane one point; no_point leaves a lane empty.
  TileSet(const Embedding& e, const std::vector<std::uint64_t>& points);
};

// One query of a scan: its coordinates and own index, the threshold, and the
// candidates found at or below it; or, for a scan that records every
// distance, where to write them (one per lane, in tile order).
struct QueryScan {
  const double* coords;
  std::uint64_t self;
  double threshold;
  NeighbourCandidate* found;  // room for every candidate plus one tile
  std::size_t count;
  double* distances;
};

// Distances from the `count` (1 to 4) queries of `qs` to every candidate of
// tiles first_tile .. end_tile - 1, `dims` coordinates each: with `record`,
// every distance is written out; otherwise the candidates at or below a
// query's threshold are appended to its list, the query itself excepted.
// Each distance is summed in dimension order with one accumulator, the
// squares rounded before they are added, exactly as squared_distance.
void scan_tiles(const TileSet& tiles, std::size_t first_tile, std::size_t end_tile,
                std::size_t dims, QueryScan* qs, int count, bool record);

}  // namespace pairsieve
