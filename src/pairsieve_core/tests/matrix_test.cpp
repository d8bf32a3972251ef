/*
 * Tests three ways of making a column-compressed sparse matrix: a view over arrays the caller
 * holds, a matrix built from parts that can hand out such a view, and assembly from unordered
 * triplets. The first two run over one shared table of cases, so they must accept the same input
 * and refuse it with the same error. Bad input comes back as a failed result with an exact
 * message, whereas misuse of an object already built, such as a column index out of range, throws
 * InternalFault.
 */
#include "pairsieve_core/matrix.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace pairsieve {
namespace {

// ---------------------------------------------------------------------------
// Compressed-sparse-column construction

struct CscCase {
  const char* name;
  std::uint64_t n_rows;
  std::uint64_t n_cols;
  // Column j owns the entries from indptr[j] up to, but not including, indptr[j + 1], so a valid
  // array has n_cols + 1 pointers.
  std::vector<std::int32_t> indptr;
  std::vector<std::int32_t> indices;
  std::vector<double> values;
  std::string detail;  // empty when the matrix is valid
};

// Many rows carry two faults to pin which is reported. Lengths come first, then negative pointers,
// then the two end pointers, then the columns in order, each with its pointers before its rows.
// With {0, 2, 1, 2} and rows {1, 0}, column 0's bad rows are named before the fall at column 1.
// With {0, 3, 2} and two entries, column 0 ends past the data and the error names the fall at
// column 1. The largest n_cols expects 2^64 pointers, a count that would wrap to 0 in 64 bits.
const std::vector<CscCase>& csc_cases() {
  static const std::vector<CscCase> cases = {
      {"no columns", 3, 0, {0}, {}, {}, ""},
      {"no rows and no entries", 0, 2, {0, 0, 0}, {}, {}, ""},
      {"empty middle column", 4, 3, {0, 2, 2, 3}, {0, 3, 1}, {1, 2, 3}, ""},
      {"short indptr wins over every other fault", 3, 4, {-1, 5, 2, 9}, {7}, {},
       "indptr has 4 entries, expected 5"},
      {"largest n_cols", 3, std::numeric_limits<std::uint64_t>::max(), {0}, {}, {},
       "indptr has 1 entries, expected 18446744073709551616"},
      {"length mismatch before negative pointer", 3, 2, {0, -1, 2}, {0, 1}, {1},
       "2 indices but 1 values"},
      {"negative pointer anywhere before the end points", 3, 3, {1, 1, 2, -1}, {0, 0}, {1, 1},
       "negative column pointer"},
      {"first pointer not 0", 3, 2, {1, 1, 2}, {0, 1}, {1, 1},
       "column pointers must run from 0 to the number of non-zeros"},
      {"last pointer not nnz", 3, 2, {0, 1, 1}, {0, 1}, {1, 1},
       "column pointers must run from 0 to the number of non-zeros"},
      {"end below start", 3, 3, {0, 1, 0, 1}, {0}, {1}, "column pointers decrease at column 1"},
      {"column 0 runs past the entries", 3, 2, {0, 3, 2}, {0, 1}, {1, 1},
       "column pointers decrease at column 1"},
      {"rise then fall", 3, 3, {0, 2, 1, 2}, {0, 1}, {1, 1},
       "column pointers decrease at column 1"},
      {"run past names the first later fall", 3, 4, {0, 1, 3, 3, 2}, {0, 1}, {1, 1},
       "column pointers decrease at column 3"},
      {"pointer fault before bad rows of the same column", 3, 3, {0, 0, 3, 2}, {5, 5}, {1, 1},
       "column pointers decrease at column 2"},
      {"bad rows of an earlier column before a later fall", 3, 3, {0, 2, 1, 2}, {1, 0}, {1, 1},
       "row indices in column 0 must be increasing and below 3"},
      {"repeated row", 6, 2, {0, 1, 3}, {0, 4, 4}, {1, 1, 1},
       "row indices in column 1 must be increasing and below 6"},
      {"falling rows", 6, 2, {0, 1, 3}, {0, 5, 2}, {1, 1, 1},
       "row indices in column 1 must be increasing and below 6"},
      {"row equal to n_rows", 6, 2, {0, 1, 2}, {0, 6}, {1, 1},
       "row indices in column 1 must be increasing and below 6"},
      {"negative row", 6, 2, {0, 1, 2}, {0, -1}, {1, 1},
       "row indices in column 1 must be increasing and below 6"},
      {"negative first row of several", 6, 1, {0, 3}, {-2, 0, 1}, {1, 1, 1},
       "row indices in column 0 must be increasing and below 6"},
      {"increasing rows ending past n_rows", 6, 1, {0, 3}, {0, 2, 9}, {1, 1, 1},
       "row indices in column 0 must be increasing and below 6"},
      {"entry with no rows", 0, 1, {0, 1}, {0}, {1},
       "row indices in column 0 must be increasing and below 0"},
  };
  return cases;
}

TEST(CscMatrix, ConstructionChecksRunInOrderAndNameTheFirstFault) {
  for (const CscCase& c : csc_cases()) {
    SCOPED_TRACE(c.name);
    auto view = CscMatrix::create(c.n_rows, c.n_cols, c.indptr, c.indices, c.values);
    auto owned = OwnedCscMatrix::from_parts(c.n_rows, c.n_cols, c.indptr, c.indices, c.values);
    if (c.detail.empty()) {
      ASSERT_TRUE(view.ok()) << view.error().display();
      ASSERT_TRUE(owned.ok());
      EXPECT_EQ(owned.value().indptr, c.indptr);
      EXPECT_EQ(owned.value().indices, c.indices);
      continue;
    }
    ASSERT_FALSE(view.ok());
    EXPECT_EQ(view.error(), CoreError::invalid_argument("invalid CSC matrix: " + c.detail));
    ASSERT_FALSE(owned.ok());
    // The error of the view was checked in full just above, so equality here pins the same prefix
    // and detail for the owning form.
    EXPECT_EQ(owned.error(), view.error());
  }
}

TEST(CscMatrix, WrapsTheCallersArraysAndKeepsAnyValue) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::int32_t> indptr = {0, 3, 3, 4};
  const std::vector<std::int32_t> indices = {0, 2, 4, 1};
  const std::vector<double> values = {nan, -inf, 0.0, -7.5};
  // The view refers to the three vectors above, which therefore have to outlive it.
  auto m = CscMatrix::create(5, 3, indptr, indices, values).value();

  // Comparing addresses rather than contents shows that nothing was copied.
  EXPECT_EQ(m.indices().data(), indices.data());
  EXPECT_EQ(m.values().data(), values.data());
  // The explicit 0.0 counts as an entry; nnz is the number stored, not the number of values that
  // differ from zero.
  EXPECT_EQ(m.nnz(), 4u);

  auto [rows0, vals0] = m.column(0);
  EXPECT_EQ(std::vector<std::int32_t>(rows0.begin(), rows0.end()),
            (std::vector<std::int32_t>{0, 2, 4}));
  // NaN compares unequal to itself, so an equality check could not confirm it.
  EXPECT_TRUE(std::isnan(vals0[0]));
  EXPECT_EQ(vals0[1], -inf);
  // Pointers 3 and 3 give column 1 no entries, which yields two empty spans and not a fault.
  EXPECT_TRUE(m.column(1).first.empty());
  EXPECT_TRUE(m.column(1).second.empty());
  auto [rows2, vals2] = m.column(2);
  ASSERT_EQ(rows2.size(), 1u);
  EXPECT_EQ(rows2[0], 1);
  EXPECT_EQ(vals2[0], -7.5);

  EXPECT_THROW(m.column(3), InternalFault);
  // The largest index guards against wrapping: adding 1 to it gives 0, which would pass a check of
  // the form column + 1 <= 3.
  EXPECT_THROW(m.column(std::numeric_limits<std::uint64_t>::max()), InternalFault);
}

TEST(OwnedCscMatrix, ViewReadsOwnArraysAndRefusesArraysBrokenSinceConstruction) {
  auto owned = OwnedCscMatrix::from_parts(3, 2, {0, 1, 2}, {2, 0}, {1.5, 2.5}).value();
  const CscMatrix view = owned.view();
  EXPECT_EQ(view.indices().data(), owned.indices.data());
  EXPECT_EQ(view.n_rows(), 3u);
  EXPECT_EQ(view.column(1).second[0], 2.5);

  // This leaves {0, 1}, two pointers where two columns need three. The members can be changed
  // after construction, so view() has to check them again. The earlier view is not read after this
  // point.
  owned.indptr.pop_back();
  EXPECT_THROW((void)owned.view(), InternalFault);
}

// ---------------------------------------------------------------------------
// Assembly from triplets

struct TripletCase {
  const char* name;
  std::uint64_t n_rows;
  std::uint64_t n_cols;
  // Row, column and value, in any order and with repeats allowed.
  std::vector<Triplet> triplets;
  std::string error;  // empty when assembly succeeds
  // Expected arrays are compared only when assembly succeeds, so failing cases leave them empty.
  std::vector<std::uint64_t> indptr;
  std::vector<std::uint64_t> indices;
  std::vector<double> values;
};

// Entries come out by column, then by ascending row, with repeats added together. In the last case
// (2, 3) appears as 1.0 and 0.5 and is stored once as 1.5, while columns 1 and 2 repeat the
// pointer 1. A sum of 0.0 keeps its place, so the stored pattern depends on positions and not on
// values. Of several bad triplets, the first in list order is named: (5, 2) before (0, 9),
// although column 0 sorts earlier than others.
TEST(SparseMatrix, FromTripletsSortsMergesAndRangeChecks) {
  const std::vector<TripletCase> cases = {
      {"no triplets", 2, 3, {}, "", {0, 0, 0, 0}, {}, {}},
      {"no columns", 2, 0, {{0, 0, 1.0}}, "entry (0, 0) outside a 2 x 0 matrix", {}, {}, {}},
      {"no rows", 0, 2, {{0, 0, 1.0}}, "entry (0, 0) outside a 0 x 2 matrix", {}, {}, {}},
      {"first bad triplet in list order", 5, 3, {{1, 1, 1.0}, {5, 2, 1.0}, {0, 9, 1.0}},
       "entry (5, 2) outside a 5 x 3 matrix", {}, {}, {}},
      {"column out of range", 5, 3, {{4, 3, 1.0}}, "entry (4, 3) outside a 5 x 3 matrix", {}, {},
       {}},
      {"repeats are summed", 2, 1, {{1, 0, 1.0}, {1, 0, 2.0}}, "", {0, 1}, {1}, {3.0}},
      {"cancelling repeats stay stored", 2, 2, {{1, 0, 2.0}, {1, 0, -2.0}}, "", {0, 1, 1}, {1},
       {0.0}},
      {"same row in different columns is not merged", 3, 2, {{1, 1, 4.0}, {1, 0, 3.0}}, "",
       {0, 1, 2}, {1, 1}, {3.0, 4.0}},
      {"reverse order comes out ascending", 4, 3,
       {{3, 2, 1.0}, {0, 2, 2.0}, {2, 1, 3.0}, {1, 1, 4.0}, {3, 0, 5.0}, {0, 0, 6.0}},
       "",
       {0, 2, 4, 6},
       {0, 3, 1, 2, 0, 3},
       {6.0, 5.0, 4.0, 3.0, 2.0, 1.0}},
      {"empty columns between stored ones", 3, 4, {{2, 3, 1.0}, {0, 0, 2.0}, {2, 3, 0.5}}, "",
       {0, 1, 1, 1, 2}, {0, 2}, {2.0, 1.5}},
  };
  for (const TripletCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = SparseMatrix::from_triplets(c.n_rows, c.n_cols, c.triplets);
    if (!c.error.empty()) {
      ASSERT_FALSE(m.ok());
      EXPECT_EQ(m.error(), CoreError::invalid_argument(c.error));
      continue;
    }
    ASSERT_TRUE(m.ok()) << m.error().display();
    EXPECT_EQ(m.value().n_rows, c.n_rows);
    EXPECT_EQ(m.value().n_cols, c.n_cols);
    EXPECT_EQ(m.value().indptr, c.indptr);
    EXPECT_EQ(m.value().indices, c.indices);
    // Exact comparison works because the sums in the table, such as 1.0 + 0.5, have no rounding
    // error in binary.
    EXPECT_EQ(m.value().values, c.values);
  }
}

}  // namespace
}  // namespace pairsieve
