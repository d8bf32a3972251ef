#include "pairsieve_core/normalise.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "pairsieve_core/genes.hpp"
#include "test_support.hpp"

namespace pairsieve {
namespace {

using testing_support::run_with_threads;

// Random counts with explicit zeros, a gene never stored (row 0) and a gene
// stored only as zeros (row 1); every cell has some counts.
struct Counts {
  std::vector<std::int32_t> indptr{0};
  std::vector<std::int32_t> indices;
  std::vector<double> values;
  std::uint64_t n_rows;
  std::uint64_t n_cols;

  Counts(std::uint64_t rows, std::uint64_t cols, unsigned seed) : n_rows(rows), n_cols(cols) {
    std::mt19937 gen(seed);
    for (std::uint64_t c = 0; c < cols; ++c) {
      for (std::uint64_t r = 1; r < rows; ++r) {
        if (r > 2 && gen() % 3 != 0) continue;
        indices.push_back(static_cast<std::int32_t>(r));
        values.push_back(r == 1 ? 0.0 : static_cast<double>(gen() % 7));
      }
      values.back() += 1;  // the last stored gene of each cell is never zero
      indptr.push_back(static_cast<std::int32_t>(indices.size()));
    }
  }

  CscMatrix view() const { return CscMatrix::create(n_rows, n_cols, indptr, indices, values).value(); }

  double at(std::uint64_t r, std::uint64_t c) const {
    for (auto k = indptr[c]; k < indptr[c + 1]; ++k) {
      if (static_cast<std::uint64_t>(indices[k]) == r) return values[k];
    }
    return 0.0;
  }
};

// Statistics from dense columns, one cell after another.
GeneStats dense_stats(const std::vector<std::vector<double>>& columns) {
  const std::size_t n_genes = columns.front().size();
  GeneStats s{std::vector<double>(n_genes), std::vector<double>(n_genes), columns.size()};
  for (const auto& col : columns) {
    double size = 0;
    for (double v : col) size += v;
    for (std::size_t g = 0; g < n_genes; ++g) {
      const double x = std::log1p(col[g] * (scale_factor / size));
      s.sum[g] += x;
      s.sum_squares[g] += x * x;
    }
  }
  return s;
}

void expect_stats_near(const GeneStats& got, const GeneStats& want) {
  ASSERT_EQ(got.n_cells, want.n_cells);
  ASSERT_EQ(got.sum.size(), want.sum.size());
  for (std::size_t g = 0; g < want.sum.size(); ++g) {
    EXPECT_NEAR(got.sum[g], want.sum[g], 1e-9 * (1 + std::fabs(want.sum[g]))) << "gene " << g;
    EXPECT_NEAR(got.sum_squares[g], want.sum_squares[g], 1e-9 * (1 + want.sum_squares[g]))
        << "gene " << g;
  }
}

TEST(CountScan, FindsTheFirstValueThatIsNotACountTheFirstFractionAndTheFirstEmptyCell) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    std::optional<CountProblem> problem;
    std::optional<std::uint64_t> fraction_cell;
  };
  const Case cases[] = {{nan, CountProblem::not_a_number, std::nullopt},
                        {inf, CountProblem::infinite, std::nullopt},
                        {-inf, CountProblem::infinite, std::nullopt},
                        {-1.0, CountProblem::negative, std::nullopt},
                        {-0.5, CountProblem::negative, std::nullopt},
                        {2.5, std::nullopt, 2u},
                        {3.0, std::nullopt, 3u}};
  for (const Case& c : cases) {
    // Cell 1 holds only a stored zero, cell 2 the value under test, cell 3 a
    // fraction that comes too late to be reported after a bad value.
    const std::vector<std::int32_t> indptr{0, 1, 2, 3, 4};
    const std::vector<std::int32_t> indices{0, 1, 0, 1};
    const std::vector<double> values{4.0, 0.0, c.value, 0.5};
    const CountScan scan = scan_counts(CscMatrix::create(2, 4, indptr, indices, values).value());
    SCOPED_TRACE(c.value);
    EXPECT_EQ(scan.first_fraction_cell, c.fraction_cell);
    if (c.problem) {
      ASSERT_TRUE(scan.bad);
      EXPECT_EQ(scan.bad->problem, *c.problem);
      EXPECT_EQ(scan.bad->cell, 2u);
      EXPECT_EQ(scan.bad->position, 2u);
      EXPECT_FALSE(scan.first_empty_cell);  // not looked for once a value is bad
    } else {
      EXPECT_FALSE(scan.bad);
      EXPECT_EQ(scan.first_empty_cell, std::optional<std::uint64_t>(1));
    }
  }
  // A fraction does not stop the scan: a negative count after it is found.
  const std::vector<std::int32_t> indptr{0, 1, 2, 2, 4};
  const std::vector<std::int32_t> indices{0, 1, 0, 1};
  const CountScan negative_later = scan_counts(
      CscMatrix::create(2, 4, indptr, indices, std::vector<double>{0.25, 0.0, 7.0, -1.0}).value());
  ASSERT_TRUE(negative_later.bad);
  EXPECT_EQ(negative_later.bad->problem, CountProblem::negative);
  EXPECT_EQ(negative_later.bad->cell, 3u);
  // Without bad values: the first fraction, the first empty cell (a column of
  // stored zeros counts as empty) and whether zeros are stored.
  const CountScan scan = scan_counts(
      CscMatrix::create(2, 4, indptr, indices, std::vector<double>{4.0, 0.0, 0.25, 7.0}).value());
  EXPECT_FALSE(scan.bad);
  EXPECT_EQ(scan.first_fraction_cell, std::optional<std::uint64_t>(3));
  EXPECT_EQ(scan.first_empty_cell, std::optional<std::uint64_t>(1));
  EXPECT_TRUE(scan.has_stored_zero);
  // The totals by column and by row, and the largest value with the first
  // column holding it; none of them once a value is bad.
  EXPECT_EQ(scan.column_totals, (std::vector<double>{4.0, 0.0, 0.0, 7.25}));
  EXPECT_EQ(scan.row_totals, (std::vector<double>{4.25, 7.0}));
  EXPECT_EQ(scan.largest, 7.0);
  EXPECT_EQ(scan.largest_cell, std::optional<std::uint64_t>(3));
  const CountScan tie = scan_counts(
      CscMatrix::create(2, 4, indptr, indices, std::vector<double>{7.0, 0.0, 1.0, 7.0}).value());
  EXPECT_EQ(tie.largest_cell, std::optional<std::uint64_t>(0));
  EXPECT_TRUE(negative_later.column_totals.empty() && negative_later.row_totals.empty());
  EXPECT_FALSE(negative_later.largest_cell);
  const CountScan nothing_stored =
      scan_counts(CscMatrix::create(2, 2, std::vector<std::int32_t>{0, 0, 0}, {}, {}).value());
  EXPECT_EQ(nothing_stored.largest, 0.0);
  EXPECT_FALSE(nothing_stored.largest_cell);
  EXPECT_EQ(nothing_stored.row_totals, (std::vector<double>{0.0, 0.0}));
}

TEST(GeneStats, RealAndDoubletStatisticsMatchDenseColumns) {
  const Counts m(30, 1300, 7);  // more cells than one block of sums
  const CscMatrix counts = m.view();
  std::vector<std::vector<double>> real(m.n_cols, std::vector<double>(m.n_rows));
  for (std::uint64_t c = 0; c < m.n_cols; ++c) {
    for (std::uint64_t r = 0; r < m.n_rows; ++r) real[c][r] = m.at(r, c);
  }
  std::vector<ParentPair> pairs;
  std::vector<std::vector<double>> doublets;
  std::mt19937 gen(3);
  for (int d = 0; d < 700; ++d) {
    const ParentPair p{gen() % m.n_cols, gen() % m.n_cols};
    pairs.push_back(p);
    std::vector<double> col(m.n_rows);
    for (std::uint64_t r = 0; r < m.n_rows; ++r) col[r] = (real[p.first][r] + real[p.second][r]) * 0.5;
    doublets.push_back(col);
  }

  const std::vector<double> sizes = library_sizes(counts);
  expect_stats_near(real_gene_stats(counts, sizes), dense_stats(real));
  expect_stats_near(doublet_gene_stats(counts, sizes, pairs), dense_stats(doublets));
}

// The doublets' statistics and scaled rows are taken without merging the
// parents' columns; they must be bit for bit those of the merged columns
// (stored zeros, genes both parents store, a cell paired with itself).
TEST(GeneStats, DoubletValuesAreThoseOfTheMergedColumnsBitForBit) {
  const Counts m(40, 300, 5);
  const CscMatrix counts = m.view();
  const std::vector<double> sizes = library_sizes(counts);
  std::vector<ParentPair> pairs{{7, 7}, {0, 1}, {1, 0}};
  std::mt19937 gen(9);
  // Several blocks of sums, the last one partial.
  while (pairs.size() < 1300) pairs.emplace_back(gen() % m.n_cols, gen() % m.n_cols);
  // Genes never stored (0), stored only as zeros (1) and common ones.
  const std::vector<std::uint64_t> genes{0, 1, 2, 5, 9, 10, 11, 23, 38, 39};
  std::vector<double> mean, sd;
  for (std::size_t j = 0; j < genes.size(); ++j) {
    mean.push_back(0.3 * static_cast<double>(j) + 0.1);
    sd.push_back(1.0 + 0.7 * static_cast<double>(j));
  }

  // Sums over blocks of 512 doublets, then the blocks added in order.
  GeneStats want{std::vector<double>(m.n_rows, 0.0), std::vector<double>(m.n_rows, 0.0),
                 pairs.size()};
  GeneStats block{std::vector<double>(m.n_rows, 0.0), std::vector<double>(m.n_rows, 0.0), 0};
  auto close_block = [&] {
    for (std::uint64_t g = 0; g < m.n_rows; ++g) {
      want.sum[g] += block.sum[g];
      want.sum_squares[g] += block.sum_squares[g];
    }
    block.sum.assign(m.n_rows, 0.0);
    block.sum_squares.assign(m.n_rows, 0.0);
  };
  std::vector<float> want_rows;
  for (std::size_t d = 0; d < pairs.size(); ++d) {
    if (d > 0 && d % 512 == 0) close_block();
    const ParentPair& p = pairs[d];
    const CellNormaliser normalise(scale_factor / ((sizes[p.first] + sizes[p.second]) * 0.5));
    std::vector<float> row(genes.size());
    for (std::size_t j = 0; j < genes.size(); ++j) row[j] = static_cast<float>((0.0 - mean[j]) / sd[j]);
    merge_parents(counts, p, [&](std::int32_t gene, double count) {
      const double x = normalise(count);
      block.sum[gene] += x;
      block.sum_squares[gene] += x * x;
      for (std::size_t j = 0; j < genes.size(); ++j) {
        if (genes[j] == static_cast<std::uint64_t>(gene)) row[j] = static_cast<float>((x - mean[j]) / sd[j]);
      }
    });
    want_rows.insert(want_rows.end(), row.begin(), row.end());
  }
  close_block();

  for (std::size_t threads : {1, 3}) {
    run_with_threads(threads, [&] {
      const GeneStats got = doublet_gene_stats(counts, sizes, pairs);
      EXPECT_EQ(got.sum, want.sum) << threads << " threads";
      EXPECT_EQ(got.sum_squares, want.sum_squares) << threads << " threads";
      const DenseBlock block = scaled_block(counts, sizes, pairs, genes, mean, sd);
      const std::span<const float> values = block.view();
      const std::vector<float> doublet_rows(values.begin() + m.n_cols * genes.size(), values.end());
      EXPECT_EQ(doublet_rows, want_rows) << threads << " threads";
      return 0;
    });
  }
}

// Every point's scaled row, a cell's or a doublet's, is its log-normalised
// value of each listed gene (a doublet's count the mean of its parents'),
// centred and scaled as given, whatever the counts: fractions, counts past
// the normaliser's table, stored zeros, and genes the list leaves out.
TEST(PointRows, RowsAreTheScaledValuesOfEveryPoint) {
  const std::uint64_t n_rows = 60;
  const std::uint64_t n_cols = 50;
  std::vector<std::int32_t> indptr{0};
  std::vector<std::int32_t> indices;
  std::vector<double> values;
  std::vector<std::vector<double>> dense(n_cols, std::vector<double>(n_rows, 0.0));
  std::mt19937 gen(21);
  for (std::uint64_t c = 0; c < n_cols; ++c) {
    for (std::uint64_t r = 0; r < n_rows; ++r) {
      // The last gene holds counts in every cell.
      if (r + 1 < n_rows && gen() % 2 != 0) continue;
      const unsigned kind = r + 1 < n_rows ? gen() % 8 : 3;
      const double v = kind == 0 ? 0.0 : kind == 1 ? 100.0 + gen() % 200 : kind == 2 ? 0.25 + gen() % 4 : 1.0 + gen() % 9;
      indices.push_back(static_cast<std::int32_t>(r));
      values.push_back(v);
      dense[c][r] = v;
    }
    indptr.push_back(static_cast<std::int32_t>(indices.size()));
  }
  const CscMatrix counts = CscMatrix::create(n_rows, n_cols, indptr, indices, values).value();
  const std::vector<double> sizes = library_sizes(counts);
  std::vector<ParentPair> pairs{{4, 4}, {0, 1}, {1, 0}};
  while (pairs.size() < 300) pairs.emplace_back(gen() % n_cols, gen() % n_cols);
  const std::vector<std::uint64_t> genes{0, 3, 4, 10, 17, 18, 30, 41, 42, 55, 59};
  const std::size_t width = genes.size();

  struct Case {
    const char* name;
    std::vector<double> mean, sd;
  };
  std::vector<Case> cases{{"centred and scaled", {}, {}},
                          {"left as they are", std::vector<double>(width, 0.0), std::vector<double>(width, 1.0)},
                          {"one gene scaled", std::vector<double>(width, 0.0), std::vector<double>(width, 1.0)},
                          {"one gene centred", std::vector<double>(width, 0.0), std::vector<double>(width, 1.0)}};
  for (std::size_t j = 0; j < width; ++j) {
    cases[0].mean.push_back(0.4 * static_cast<double>(j) - 1.0);
    cases[0].sd.push_back(0.3 + 0.9 * static_cast<double>(j));
  }
  cases[2].sd[5] = 3.0;
  cases[3].mean[width - 1] = 0.5;

  for (const Case& c : cases) {
    std::vector<float> want;
    auto add_row = [&](const std::vector<double>& column, double size) {
      for (std::size_t j = 0; j < width; ++j) {
        const double count = column[genes[j]];
        const double x = count > 0.0 ? std::log1p(count * (scale_factor / size)) : 0.0;
        want.push_back(static_cast<float>((x - c.mean[j]) / c.sd[j]));
      }
    };
    for (std::uint64_t cell = 0; cell < n_cols; ++cell) add_row(dense[cell], sizes[cell]);
    for (const auto& [a, b] : pairs) {
      std::vector<double> column(n_rows);
      for (std::uint64_t r = 0; r < n_rows; ++r) column[r] = (dense[a][r] + dense[b][r]) * 0.5;
      add_row(column, (sizes[a] + sizes[b]) * 0.5);
    }
    for (std::size_t threads : {1, 3}) {
      run_with_threads(threads, [&] {
        const DenseBlock block = scaled_block(counts, sizes, pairs, genes, c.mean, c.sd);
        const std::vector<float> got(block.view().begin(), block.view().end());
        EXPECT_EQ(got, want) << c.name << ", " << threads << " threads";
        return 0;
      });
    }
  }
}

TEST(GeneStats, SameBitsForAnyNumberOfWorkers) {
  const Counts m(40, 2100, 11);
  const CscMatrix counts = m.view();
  std::vector<ParentPair> pairs;
  for (std::uint64_t d = 0; d < 1500; ++d) pairs.emplace_back(d % m.n_cols, (d * 7 + 3) % m.n_cols);
  auto run = [&](std::size_t threads) {
    return run_with_threads(threads, [&] {
      const std::vector<double> sizes = library_sizes(counts);
      const GeneStats real = real_gene_stats(counts, sizes);
      const GeneStats art = doublet_gene_stats(counts, sizes, pairs);
      std::vector<double> all = real.sum;
      all.insert(all.end(), real.sum_squares.begin(), real.sum_squares.end());
      all.insert(all.end(), art.sum.begin(), art.sum.end());
      all.insert(all.end(), art.sum_squares.begin(), art.sum_squares.end());
      return all;
    });
  };
  const std::vector<double> one = run(1);
  for (std::size_t threads : {2, 3}) {
    const std::vector<double> many = run(threads);
    ASSERT_EQ(one.size(), many.size());
    for (std::size_t k = 0; k < one.size(); ++k) ASSERT_EQ(one[k], many[k]) << "threads " << threads;
  }
}

TEST(SelectGenes, TakesTheMostVariableAboveTheFloorInGeneOrder) {
  struct Case {
    std::vector<double> variance;
    std::uint64_t n_genes;
    std::vector<std::uint64_t> expected;
  };
  const Case cases[] = {
      // Equal variances: the earlier gene wins the last place.
      {{0.5, 2.0, 1.0, 2.0, 1.0, 0.0}, 3, {1, 2, 3}},
      // At or below the floor never counts, however few genes there are.
      {{1e-10, 3.0, 5e-11, 0.0, 1e-9}, 10, {1, 4}},
      {{0.0, 0.0}, 1, {}},
      {{4.0, 3.0, 2.0}, 3, {0, 1, 2}},
  };
  for (const Case& c : cases) EXPECT_EQ(select_genes(c.variance, c.n_genes), c.expected);
}

}  // namespace
}  // namespace pairsieve
