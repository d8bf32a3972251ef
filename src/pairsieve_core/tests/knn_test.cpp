#include "pairsieve_core/knn.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>

#include "pairsieve_core/matrix.hpp"
#include "pairsieve_core/score.hpp"
#include "test_support.hpp"

namespace pairsieve {
namespace {

using testing_support::EachKernel;
using testing_support::run_with_threads;
constexpr double inf = std::numeric_limits<double>::infinity();

Embedding embed(const std::vector<double>& row_major, std::uint64_t n_dims) {
  return Embedding::create(row_major, row_major.size() / n_dims, n_dims).value();
}

// Plain reference: every other point with its distance, fully sorted by
// (distance, index).
std::vector<std::uint64_t> reference_neighbors(const Embedding& e, std::uint64_t q,
                                               std::uint64_t k) {
  std::vector<std::pair<double, std::uint64_t>> all;
  for (std::uint64_t j = 0; j < e.n_points(); ++j) {
    if (j == q) continue;
    double s = 0;
    for (std::uint64_t d = 0; d < e.n_dims(); ++d) {
      const double diff = e.row(q)[d] - e.row(j)[d];
      s = s + diff * diff;
    }
    all.emplace_back(s, j);
  }
  std::sort(all.begin(), all.end());
  std::vector<std::uint64_t> out;
  for (std::uint64_t i = 0; i < k; ++i) out.push_back(all[i].second);
  return out;
}

// Points on a small integer grid, so that many distances tie exactly, with
// some points duplicated at other indices.
std::vector<double> tied_points(std::uint64_t n, std::uint64_t dims, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int> coord(-2, 2);
  std::vector<double> v(n * dims);
  for (double& x : v) x = coord(rng);
  for (std::uint64_t p = 3; p < n; p += 7) {
    std::copy_n(v.begin(), dims, v.begin() + static_cast<std::ptrdiff_t>(p * dims));
  }
  return v;
}

TEST(RowMajorCopy, TransposesColumnMajorBlocks) {
  const std::vector<double> column_major{1, 2, 3, 10, 20, 30};
  EXPECT_EQ(column_major_to_row_major(column_major, 3, 2), (std::vector<double>{1, 10, 2, 20, 3, 30}));
  EXPECT_TRUE(column_major_to_row_major({}, 0, 4).empty());
  EXPECT_TRUE(column_major_to_row_major({}, 4, 0).empty());
  const std::vector<double> row_major{1, 10, 2, 20, 3, 30};
  const Embedding e = embed(row_major, 2);
  EXPECT_EQ(std::vector<double>(e.row(1).begin(), e.row(1).end()), (std::vector<double>{2, 20}));
  EXPECT_THROW(e.row(3), InternalFault);
}

TEST(EmbeddingCreate, RefusesBadInputInOrder) {
  const double nan = std::nan("");
  struct Case {
    std::vector<double> values;
    std::uint64_t n_points, n_dims;
    const char* message;  // nullptr: accepted
  };
  const std::vector<Case> cases{
      {{1, 2, nan}, 3, 0, "invalid argument: embedding has no dimensions"},
      {{1, 2, 3, 4, 5}, 2, 3, "invalid argument: embedding has 5 values, expected 2 x 3"},
      {{nan, 1}, 1, 3, "invalid argument: embedding has 2 values, expected 1 x 3"},
      {{1, nan, 3, 4}, 2, 2, "invalid argument: embedding contains NaN or infinite values"},
      {{1, 2, -inf, 4}, 2, 2, "invalid argument: embedding contains NaN or infinite values"},
      {{1, 2, 3, inf}, 2, 2, "invalid argument: embedding contains NaN or infinite values"},
      {{-0.0, 5e-324, 1e308, -1e308}, 2, 2, nullptr},
      {{}, 0, 3, nullptr},
  };
  for (const Case& c : cases) {
    Result<Embedding> e = Embedding::create(c.values, c.n_points, c.n_dims);
    if (c.message == nullptr) {
      EXPECT_TRUE(e.ok());
    } else {
      ASSERT_FALSE(e.ok()) << c.message;
      EXPECT_EQ(e.error().display(), c.message);
    }
  }
}

TEST(SquaredDistance, SumsSquaresWithoutRootAndOverflowsToInfinity) {
  EXPECT_EQ(squared_distance(std::vector<double>{0, 0}, std::vector<double>{3, 4}), 25.0);
  EXPECT_EQ(squared_distance(std::vector<double>{1e200}, std::vector<double>{-1e200}), inf);
  // Summed in dimension order: 1e16 + 1 + 1 rounds each step back to 1e16.
  EXPECT_EQ(squared_distance(std::vector<double>{1e8, 1, 1}, std::vector<double>{0, 0, 0}), 1e16);
}

// a and b are chosen so that a fused multiply-add changes the sum: b^2 + a^2
// with each square rounded first is `plain`, while fma(a, a, b^2) is one unit
// in the last place larger. Unfused, the points (b, a) and (a, b) are equally
// far from the origin and the lower index comes first; a build that fused the
// kernel's sums would put (a, b) first.
TEST(SquaredDistance, RoundsEachSquareBeforeAddingInTheKernelToo) {
  const double a = 0x1.8e9d484p+0;
  const double b = 0x1.7f97978p-1;
  const double plain = 0x1.7e2f94c6fbc7p+1;
  EXPECT_EQ(squared_distance(std::vector<double>{b, a}, std::vector<double>{0, 0}), plain);
  EXPECT_EQ(squared_distance(std::vector<double>{a, b}, std::vector<double>{0, 0}), plain);
  const std::vector<double> points{0, 0, b, a, a, b};
  const NeighbourTable t = find_neighbors(embed(points, 2), 1, 2).value();
  EXPECT_EQ(t.indices, (std::vector<std::uint64_t>{1, 2}));
  const std::vector<double> reversed{0, 0, a, b, b, a};
  EXPECT_EQ(find_neighbors(embed(reversed, 2), 1, 2).value().indices, (std::vector<std::uint64_t>{1, 2}));
}

TEST(TotalOrderKey, OrdersSpecialValues) {
  const std::vector<double> ascending{-std::nan(""), -inf, -1.0, -5e-324, -0.0, 0.0, 5e-324, 1.0,
                                      inf, std::nan("")};
  for (std::size_t i = 1; i < ascending.size(); ++i) {
    EXPECT_LT(total_order_key(ascending[i - 1]), total_order_key(ascending[i])) << i;
  }
}

TEST(FindNeighbors, SmallTablesWithTiesFollowIndexOrder) {
  struct Case {
    const char* name;
    std::vector<double> points;  // one dimension
    std::uint64_t n_real, k;
    std::vector<std::uint64_t> expected;  // row-major table
  };
  const std::vector<Case> cases{
      {"equal distances go to the lower index", {0, 1, -1, 2}, 2, 2, {1, 2, 0, 3}},
      {"k = 1 takes the smallest index among the nearest", {0, 1, -1, 2}, 4, 1, {1, 0, 0, 1}},
      {"k = n - 1 lists every other point", {0, 1, -1, 2}, 1, 3, {1, 2, 3}},
      {"all equally far: smallest indices ascending", {5, 5, 5, 5, 5}, 2, 3, {1, 2, 3, 0, 2, 3}},
      {"duplicate twin comes first, never the query", {7, 0, 7, 6}, 1, 2, {2, 3}},
      {"overflowing distances come last in index order", {0, 2e154, -2e154, 1}, 1, 3, {3, 1, 2}},
      {"no real points", {0, 1}, 0, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Embedding e = embed(c.points, 1);
    Result<NeighbourTable> t = find_neighbors(e, c.n_real, c.k);
    ASSERT_TRUE(t.ok());
    EXPECT_EQ(t.value().indices, c.expected);
    EXPECT_EQ(t.value().n_rows, c.n_real);
  }
}

TEST(FindNeighbors, RefusesOutOfRangeArgumentsNRealFirst) {
  const std::vector<double> four{0, 1, 2, 3};
  const std::vector<double> one{0};
  struct Case {
    const std::vector<double>* points;
    std::uint64_t n_real, k;
    const char* message;
  };
  const std::vector<Case> cases{
      {&four, 5, 0, "invalid argument: n_real (5) exceeds number of points (4)"},
      {&four, 2, 0, "invalid argument: k must be in 1..4 (number of points), got 0"},
      {&four, 2, 4, "invalid argument: k must be in 1..4 (number of points), got 4"},
      {&one, 1, 1, "invalid argument: k must be in 1..1 (number of points), got 1"},
      {&one, 0, 1, "invalid argument: k must be in 1..1 (number of points), got 1"},
  };
  for (const Case& c : cases) {
    Result<NeighbourTable> t = find_neighbors(embed(*c.points, 1), c.n_real, c.k);
    ASSERT_FALSE(t.ok()) << c.message;
    EXPECT_EQ(t.error().display(), c.message);
  }
  const std::vector<double> none;
  Result<NeighbourTable> empty = find_neighbors(Embedding::create(none, 0, 2).value(), 0, 3);
  EXPECT_EQ(empty.error().display(), "invalid argument: k must be in 1..0 (number of points), got 3");
}

TEST(FindNeighbors, MatchesAPlainSortOnTiedDataForAnyNumberOfThreads) {
  struct Shape {
    std::uint64_t n, dims, n_real, k;
  };
  for (const Shape& s : {Shape{60, 1, 60, 59}, Shape{200, 2, 150, 1}, Shape{200, 3, 120, 17},
                         Shape{300, 5, 300, 40}, Shape{257, 4, 30, 256}}) {
    const std::vector<double> v = tied_points(s.n, s.dims, static_cast<unsigned>(s.n + s.dims));
    const Embedding e = embed(v, s.dims);
    std::vector<std::uint64_t> expected;
    for (std::uint64_t q = 0; q < s.n_real; ++q) {
      const auto row = reference_neighbors(e, q, s.k);
      expected.insert(expected.end(), row.begin(), row.end());
    }
    for (std::size_t threads : {1u, 2u, 8u}) {
      NeighbourTable t =
          run_with_threads(threads, [&] { return find_neighbors(e, s.n_real, s.k); }).value();
      EXPECT_EQ(t.indices, expected) << "n=" << s.n << " threads=" << threads;
    }
  }
}

}  // namespace
}  // namespace pairsieve

namespace pairsieve {
namespace {

// Point sets large enough for the search's sampling and grouping, each with
// a trap for an inexact shortcut: exact ties and duplicates, distances that
// overflow to infinity, and coordinates whose squares underflow.
struct HardSet {
  const char* name;
  std::uint64_t dims;
  std::vector<double> points;
};

std::vector<HardSet> hard_sets() {
  constexpr std::uint64_t n = 9000;
  std::mt19937_64 rng(2024);
  std::normal_distribution<double> normal;
  std::uniform_int_distribution<int> small(-3, 3);
  std::vector<HardSet> sets;

  HardSet grid{"integer grid: ties and duplicates", 3, std::vector<double>(n * 3)};
  for (double& x : grid.points) x = small(rng);
  sets.push_back(std::move(grid));

  HardSet clusters{"clusters with duplicated points", 10, std::vector<double>(n * 10)};
  for (std::uint64_t p = 0; p < n; ++p) {
    const double centre = 6.0 * static_cast<double>(p % 7);
    for (std::uint64_t d = 0; d < 10; ++d) clusters.points[p * 10 + d] = centre + normal(rng);
  }
  for (std::uint64_t p = 5; p < n; p += 11) {
    std::copy_n(clusters.points.begin() + static_cast<std::ptrdiff_t>((p / 2) * 10), 10,
                clusters.points.begin() + static_cast<std::ptrdiff_t>(p * 10));
  }
  sets.push_back(std::move(clusters));

  HardSet huge{"huge coordinates: distances overflow", 2, std::vector<double>(n * 2)};
  for (std::uint64_t p = 0; p < n; ++p) {
    const double scale = p % 3 == 0 ? 1e200 : (p % 3 == 1 ? 1e154 : 1.0);
    huge.points[p * 2] = scale * normal(rng);
    huge.points[p * 2 + 1] = scale * normal(rng);
  }
  sets.push_back(std::move(huge));

  // All points on one diagonal, so that every triangle inequality holds with
  // equality and the distances, multiples of sqrt(2), round: a skip without
  // its margins drops points at exactly the k-th distance. Each position is
  // taken three times.
  HardSet line{"collinear points: triangle inequalities are equalities", 2,
               std::vector<double>(n * 2)};
  for (std::uint64_t p = 0; p < n; ++p) {
    const double a = static_cast<double>((p * 1237) % (n / 3));
    line.points[p * 2] = a;
    line.points[p * 2 + 1] = a;
  }
  sets.push_back(std::move(line));

  // Far from the origin a spread of 1e-6 covers a few representable values,
  // so that distances tie everywhere; a shortcut through |x|^2 - 2 x.y +
  // |y|^2 would lose them to cancellation.
  HardSet far{"far from the origin with a tiny spread", 10, std::vector<double>(n * 10)};
  for (std::uint64_t p = 0; p < n; ++p) {
    const double centre = 3e9 + 4e-6 * static_cast<double>(p % 5);
    for (std::uint64_t d = 0; d < 10; ++d) far.points[p * 10 + d] = centre + 1e-6 * normal(rng);
  }
  sets.push_back(std::move(far));

  HardSet tiny{"subnormal and underflowing coordinates", 4, std::vector<double>(n * 4)};
  for (std::uint64_t p = 0; p < n; ++p) {
    const double scale = p % 2 == 0 ? 1e-310 : 1e-160;
    for (std::uint64_t d = 0; d < 4; ++d) tiny.points[p * 4 + d] = scale * normal(rng);
  }
  sets.push_back(std::move(tiny));
  return sets;
}

TEST(FindNeighbors, LargeHardSetsMatchAPlainSortForManyKAndThreads) {
  constexpr std::uint64_t n_real = 120;
  for (const HardSet& set : hard_sets()) {
    const Embedding e = embed(set.points, set.dims);
    for (std::uint64_t k : {1u, 7u, 100u, 1500u, 8999u}) {
      std::vector<std::uint64_t> expected;
      for (std::uint64_t q = 0; q < n_real; ++q) {
        const auto row = reference_neighbors(e, q, k);
        expected.insert(expected.end(), row.begin(), row.end());
      }
      // Every kernel computes the same distances bit for bit.
      EachKernel each;
      for (VectorKernels kind : each.kinds) {
        set_vector_kernels_for_testing(kind);
        for (std::size_t threads : {1u, 2u, 8u}) {
          const NeighbourTable t =
              run_with_threads(threads, [&] { return find_neighbors(e, n_real, k); }).value();
          ASSERT_EQ(t.indices, expected) << set.name << " k=" << k << " threads=" << threads
                                         << " kernels=" << static_cast<int>(kind);
        }
      }
    }
  }
}

// Queries are answered four at a time, sharing the scan of whatever any of
// them needs. Every row of a whole table must equal the row of its point
// searched alone, whichever points shared its block.
TEST(FindNeighbors, EveryRowOfLargeHardSetsEqualsItsPointSearchedAlone) {
  for (const HardSet& set : hard_sets()) {
    const Embedding e = embed(set.points, set.dims);
    const NeighbourSearch search(e);
    for (std::uint64_t k : {5u, 100u}) {
      const NeighbourTable t = run_with_threads(2, [&] { return find_neighbors(e, e.n_points(), k); }).value();
      for (std::uint64_t q = 0; q < e.n_points(); ++q) {
        const std::vector<std::uint64_t> alone = search.nearest(q, k);
        const std::span<const std::uint64_t> row = t.row(q);
        ASSERT_TRUE(std::equal(row.begin(), row.end(), alone.begin(), alone.end()))
            << set.name << " k=" << k << " point " << q;
      }
    }
  }
}

TEST(PannSweep, LargeHardSetsMatchCountsFromAPlainSort) {
  constexpr std::uint64_t n_real = 60;
  const std::vector<std::uint64_t> ks{40, 3, 1200, 1, 40, 640, 2500};
  for (const HardSet& set : hard_sets()) {
    const Embedding e = embed(set.points, set.dims);
    std::vector<std::vector<double>> expected(ks.size(), std::vector<double>(n_real));
    for (std::uint64_t q = 0; q < n_real; ++q) {
      const auto row = reference_neighbors(e, q, 2500);
      for (std::size_t j = 0; j < ks.size(); ++j) {
        std::uint64_t artificial = 0;
        for (std::uint64_t i = 0; i < ks[j]; ++i) artificial += row[i] >= n_real ? 1 : 0;
        expected[j][q] = static_cast<double>(artificial) / static_cast<double>(ks[j]);
      }
    }
    EachKernel each;
    for (VectorKernels kind : each.kinds) {
      set_vector_kernels_for_testing(kind);
      for (std::size_t threads : {1u, 2u, 8u}) {
        const auto sweep = run_with_threads(threads, [&] { return pann_sweep(e, n_real, ks); }).value();
        ASSERT_EQ(sweep, expected) << set.name << " threads=" << threads
                                   << " kernels=" << static_cast<int>(kind);
      }
    }
  }
}

}  // namespace
}  // namespace pairsieve
