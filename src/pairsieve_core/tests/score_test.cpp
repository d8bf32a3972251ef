/*
 * Checks how cells are scored by their nearest neighbours: the number of neighbours that are
 * artificial, meaning an index of n_real or higher, divided by the k asked for. Small hand-worked
 * layouts pin the counts, the order in which bad arguments are refused and the exact messages.
 * Larger tied data then holds the sweeps to compute_pann and to each other, bit for bit and on
 * several thread counts. Sums over neighbour tables and the top-n mask are checked on literal
 * inputs.
 */
#include "pairsieve_core/score.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "test_support.hpp"

namespace pairsieve {
namespace {

using testing_support::run_with_threads;
constexpr double inf = std::numeric_limits<double>::infinity();

// The point count is derived from the length: 480 values in 2 dimensions make 240 points. The
// division drops any remainder, so the length must be a multiple of n_dims, which must not be 0.
Embedding embed(const std::vector<double>& row_major, std::uint64_t n_dims) {
  return Embedding::create(row_major, row_major.size() / n_dims, n_dims).value();
}

// Row-major coordinates of n points, whole numbers 0 .. top in each of
// `dims` dimensions: many exact ties among the distances. (An embedding
// views its coordinates, so the caller keeps them.)
std::vector<double> tied_points(unsigned seed, std::uint64_t n, std::uint64_t dims, int top) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<int> coord(0, top);
  std::vector<double> v(n * dims);
  for (double& x : v) x = coord(rng);
  return v;
}

// Equality on doubles accepts -0.0 for 0.0 and never matches a NaN; equality on the bit patterns
// does neither, which makes the comparisons below exact.
std::vector<std::uint64_t> bits(const std::vector<double>& v) {
  std::vector<std::uint64_t> out;
  for (double x : v) out.push_back(std::bit_cast<std::uint64_t>(x));
  return out;
}

TEST(SweepRow, GivesOneValuePerSizeInOrderFromPrefixesOfOneSearch) {
  // Points 0 and 1 are real; 2.. artificial.
  const std::vector<double> points{0, 10, 1, 2, 3, 11};
  const Embedding e = embed(points, 1);
  // The sizes are out of order and 3 appears twice, so the row must follow the list as given, not
  // a sorted or deduplicated copy.
  const std::vector<std::uint64_t> ks{3, 1, 3, 5};
  const std::vector<double> row = sweep_row(e, 2, 5, ks, 0);
  // Neighbours of point 0 in order: 2, 3, 4, 1, 5 -> artificial counts 1, 2, 3, 3, 4.
  EXPECT_EQ(row, (std::vector<double>{1.0, 1.0, 1.0, 4.0 / 5.0}));
  EXPECT_THROW(sweep_row(e, 2, 5, std::vector<std::uint64_t>{0}, 0), InternalFault);
  EXPECT_THROW(sweep_row(e, 2, 6, ks, 0), InternalFault);
}

TEST(RowsToColumns, Transposes) {
  EXPECT_EQ(rows_to_columns({{1, 2}, {3, 4}, {5, 6}}, 2),
            (std::vector<std::vector<double>>{{1, 3, 5}, {2, 4, 6}}));
  // With no rows the width cannot be read from the data, so the second argument supplies it.
  EXPECT_EQ(rows_to_columns({}, 3), (std::vector<std::vector<double>>(3)));
  EXPECT_THROW(rows_to_columns({{1}}, 2), InternalFault);
}

TEST(PannFromNeighbors, CountsIndicesAtOrAboveNRealOverK) {
  const std::vector<std::vector<std::uint64_t>> rows{{5, 1, 7}, {0, 1, 2}, {}, {9, 8, 7, 6, 5}};
  // The first row has 5 and 7 at or above n_real = 5, giving 2/3. The divisor is k and not the
  // row's length, so the last row, with five hits, gives 5/3.
  EXPECT_EQ(pann_from_neighbors(rows, 5, 3), (std::vector<double>{2.0 / 3.0, 0.0, 0.0, 5.0 / 3.0}));
  EXPECT_EQ(pann_from_neighbors(rows, 5, 4), (std::vector<double>{0.5, 0.0, 0.0, 1.25}));
  // Here k = 0 is not refused: two hits over 0 give infinity, and no hits over 0 give NaN, which
  // needs isnan because it equals nothing.
  const std::vector<double> by_zero = pann_from_neighbors(rows, 5, 0);
  EXPECT_EQ(by_zero[0], inf);
  EXPECT_TRUE(std::isnan(by_zero[1]));
  EXPECT_TRUE(std::isnan(by_zero[2]));
  EXPECT_TRUE(pann_from_neighbors({}, 0, 3).empty());
}

TEST(ComputePann, ValuesAndBounds) {
  // One dimension: real points 0..2 at 0, 100, 200; artificial ones near them.
  const std::vector<double> points{0, 100, 200, 1, 2, 101, 300};
  const Embedding e = embed(points, 1);
  // k = 3: point 0 sees 3, 4, 1; point 1 sees 5, 4, 3; point 2 sees 5, 1, 6.
  EXPECT_EQ(compute_pann(e, 3, 3).value(), (std::vector<double>{2.0 / 3.0, 1.0, 2.0 / 3.0}));
  // k = 6 takes in all six other points, so each real point counts the same four artificial ones.
  EXPECT_EQ(compute_pann(e, 3, 6).value(), std::vector<double>(3, 4.0 / 6.0));
  EXPECT_EQ(compute_pann(e, 7, 2).value(), std::vector<double>(7, 0.0));
  EXPECT_TRUE(compute_pann(e, 0, 2).value().empty());
  // Both arguments are out of range here, and the message about n_real must win.
  EXPECT_EQ(compute_pann(e, 8, 9).error().display(),
            "invalid argument: n_real (8) exceeds number of points (7)");
  EXPECT_EQ(compute_pann(e, 3, 0).error().display(),
            "invalid argument: k must be in 1..7 (number of points), got 0");
  EXPECT_EQ(compute_pann(e, 3, 7).error().display(),
            "invalid argument: k must be in 1..7 (number of points), got 7");
}

TEST(PannSweep, RefusesBadSizesInOrder) {
  const std::vector<double> hundred(100, 0.0);
  const Embedding e = embed(hundred, 1);
  struct Case {
    std::uint64_t n_real;
    std::vector<std::uint64_t> ks;
    const char* message;
  };
  // The expected order is n_real first, then the largest size, then zeros in the list. So {0, 0}
  // fails on its largest size, and an empty list is reported as 0 too, while {0, 5} gets past that
  // check with 5 and meets the last one.
  const std::vector<Case> cases{
      {101, {5}, "invalid argument: n_real (101) exceeds number of points (100)"},
      {101, {}, "invalid argument: n_real (101) exceeds number of points (100)"},
      {10, {}, "invalid argument: k must be in 1..100 (number of points), got 0"},
      {10, {0, 0}, "invalid argument: k must be in 1..100 (number of points), got 0"},
      {10, {5, 500}, "invalid argument: k must be in 1..100 (number of points), got 500"},
      {10, {0, 5}, "invalid argument: every k must be at least 1"},
  };
  for (const Case& c : cases) {
    auto r = pann_sweep(e, c.n_real, c.ks);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().display(), c.message);
  }
}

TEST(PannSweep, EveryColumnEqualsComputePannBitForBitOnTiedData) {
  const std::uint64_t n_real = 180;
  // The 240 points share a 4 by 4 grid of 16 places, so many neighbours are equally far and the
  // cut at k can land inside a group of ties.
  const std::vector<double> v = tied_points(11, 240, 2, 3);
  const Embedding e = embed(v, 2);
  const std::vector<std::uint64_t> ks{10, 3, 10, 1, 239, 57};
  for (std::size_t threads : {1u, 2u, 8u}) {
    auto sweep = run_with_threads(threads, [&] { return pann_sweep(e, n_real, ks); }).value();
    ASSERT_EQ(sweep.size(), ks.size());
    for (std::size_t j = 0; j < ks.size(); ++j) {
      const auto single = run_with_threads(threads, [&] { return compute_pann(e, n_real, ks[j]); });
      EXPECT_EQ(bits(sweep[j]), bits(single.value())) << "k=" << ks[j] << " threads=" << threads;
    }
    // Size 239 takes in every other point, 60 of them artificial (240 - 180), however the ties
    // fall.
    EXPECT_EQ(sweep[4], std::vector<double>(n_real, 60.0 / 239.0));
  }
  EXPECT_EQ(pann_sweep(e, 0, ks).value(), std::vector<std::vector<double>>(ks.size()));
}

TEST(PannSweepOf, ListedCellsGetTheirFullSweepRowsForAnyThreads) {
  const std::uint64_t n_real = 220;
  const std::vector<double> v = tied_points(5, 300, 3, 4);
  const Embedding e = embed(v, 3);
  const std::vector<std::uint64_t> ks{40, 5, 299};
  const auto full = pann_sweep(e, n_real, ks).value();
  // Scattered cells, spanning several query blocks and both ends.
  const std::vector<std::uint64_t> cells{0, 3, 4, 17, 18, 19, 20, 101, 150, 219};
  for (std::size_t threads : {1u, 3u}) {
    auto some = run_with_threads(threads, [&] { return pann_sweep_of(e, n_real, ks, cells); }).value();
    ASSERT_EQ(some.size(), ks.size());
    for (std::size_t j = 0; j < ks.size(); ++j) {
      std::vector<double> expected;
      // Results follow the cell list, not the cell numbers: entry 3 of each column belongs to cell
      // 17.
      for (std::uint64_t c : cells) expected.push_back(full[j][c]);
      EXPECT_EQ(bits(some[j]), bits(expected)) << "k=" << ks[j] << " threads=" << threads;
    }
  }
  EXPECT_EQ(pann_sweep_of(e, n_real, ks, {}).value(), std::vector<std::vector<double>>(ks.size()));
}

TEST(PannSweepOf, RefusesBadCellsAfterTheSizeChecks) {
  const std::vector<double> hundred(100, 0.0);
  const Embedding e = embed(hundred, 1);
  struct Case {
    std::vector<std::uint64_t> ks;
    std::vector<std::uint64_t> cells;
    const char* message;
  };
  // Strictly increasing rules out repeats as well as descents. The last two cases pair a bad size
  // with the bad cell 99, and the size message must win.
  const std::vector<Case> cases{
      {{5}, {3, 10}, "invalid argument: cell 10 is not a real point (n_real = 10)"},
      {{5}, {4, 4}, "invalid argument: cell list must be strictly increasing"},
      {{5}, {6, 2}, "invalid argument: cell list must be strictly increasing"},
      {{500}, {99}, "invalid argument: k must be in 1..100 (number of points), got 500"},
      {{0, 5}, {99}, "invalid argument: every k must be at least 1"},
  };
  for (const Case& c : cases) {
    auto r = pann_sweep_of(e, 10, c.ks, c.cells);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().display(), c.message);
  }
}

TEST(NeighbourSums, AddEachRowsWeightedValuesInColumnOrderAndRefuseOtherPoints) {
  // Two rows of three neighbours, column by column, points from 1.
  const std::vector<std::int32_t> table{1, 4, 3, 2, 4, 4};
  const std::vector<double> weights{1.0, 0.5, 0.25};
  // Read row by row the table is 1, 3, 4 and 4, 2, 4, so the first sum uses 0.1, 0.3 and 1e16. In
  // the second, the 0.1 from 0.5 * 0.2 is lost beside 1e16, where doubles are 2 apart.
  const std::vector<double> values{0.1, 0.2, 0.3, 1e16};
  const auto sums = neighbour_sums(table, 2, weights, values, 1);
  ASSERT_TRUE(sums);
  // Left to right from 0, each product rounded before it is added.
  EXPECT_EQ(sums.value()[0], ((0.0 + 1.0 * 0.1) + 0.5 * 0.3) + 0.25 * 1e16);
  EXPECT_EQ(sums.value()[1], ((0.0 + 1.0 * 1e16) + 0.5 * 0.2) + 0.25 * 1e16);
  EXPECT_TRUE(neighbour_sums({}, 0, weights, values, 1));

  struct Bad {
    std::vector<std::int32_t> table;
    std::uint64_t n_rows;
    const char* message;
  };
  // Rows in the messages count from 1. With two rows stored column by column, offset 3 is row 2 of
  // the second column and offset 2 is row 1 of it. Subtracting 1 from the smallest int32 in 32
  // bits would overflow, hence the last case.
  for (const Bad& c : {Bad{{1, 2, 3, 4, 5}, 2, "the table holds 5 entries, not 2 rows of 3"},
                       Bad{{1, 2, 3, 5, 1, 1}, 2, "row 2 names point 5, outside the 4 points"},
                       Bad{{1, 0, 1, 1, 1, 1}, 2, "row 2 names point 0, outside the 4 points"},
                       Bad{{1, 1, std::numeric_limits<std::int32_t>::min(), 1, 1, 1}, 2,
                           "row 1 names point -2147483648, outside the 4 points"}}) {
    const auto refused = neighbour_sums(c.table, c.n_rows, weights, values, 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), std::string("invalid argument: ") + c.message);
  }
}

TEST(TopNMask, FlagsHighestScoresWithTiesByPosition) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double neg_nan = std::copysign(nan, -1.0);
  struct Case {
    const char* name;
    std::vector<double> scores;
    std::uint64_t n;
    std::vector<bool> expected;
  };
  // The expected order, lowest first, is negative NaN, -inf, the negative numbers, -0, +0, the
  // positive numbers, +inf, positive NaN. The sign bit thus separates values that ordinary
  // comparison calls equal or unordered.
  const std::vector<Case> cases{
      {"empty", {}, 3, {}},
      {"n = 0", {1, 2}, 0, {false, false}},
      {"n beyond length", {1, 2}, 5, {true, true}},
      {"tie goes to lower position", {0.5, 0.7, 0.5}, 2, {true, true, false}},
      {"+0 above -0", {-0.0, 0.0}, 1, {false, true}},
      {"positive NaN above +inf", {inf, nan, 1}, 1, {false, true, false}},
      {"negative NaN below -inf", {neg_nan, -inf, -1}, 2, {false, true, true}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(top_n_mask(c.scores, c.n), c.expected) << c.name;
  }
  // Many equal scores: the flagged ones are the lowest positions among them.
  std::vector<double> scores(5000, 0.25);
  scores[4999] = 0.5;
  // One of the 1001 flags goes to the 0.5 at the end, leaving 1000 for the equal scores: positions
  // 0 to 999 are flagged and 1000 is not.
  const std::vector<bool> mask = top_n_mask(scores, 1001);
  EXPECT_TRUE(mask[4999]);
  for (std::size_t i = 0; i < 4999; ++i) ASSERT_EQ(mask[i], i < 1000) << i;
}

}  // namespace
}  // namespace pairsieve
