// The reference weights below are computed as written, as the library does.
#include "../src/no_contraction.hpp"

#include "pairsieve_core/coexpression.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "test_support.hpp"

namespace pairsieve {
namespace {

using testing_support::EachKernel;
using testing_support::run_with_threads;

// Owned arrays behind a CscMatrix view built from a dense genes x cells
// matrix (column-major); zeros are left out unless `keep_zeros`.
struct Dense {
  std::uint64_t n_rows, n_cols;
  std::vector<std::int32_t> indptr{0}, indices;
  std::vector<double> values;
  Dense(std::uint64_t rows, std::uint64_t cols, const std::vector<double>& m, bool keep_zeros = false)
      : n_rows(rows), n_cols(cols) {
    for (std::uint64_t c = 0; c < cols; ++c) {
      for (std::uint64_t r = 0; r < rows; ++r) {
        const double v = m[c * rows + r];
        if (v != 0 || keep_zeros) {
          indices.push_back(static_cast<std::int32_t>(r));
          values.push_back(v);
        }
      }
      indptr.push_back(static_cast<std::int32_t>(indices.size()));
    }
  }
  CscMatrix view() const { return CscMatrix::create(n_rows, n_cols, indptr, indices, values).value(); }
};

TEST(Coexpression, WeightsAndScoresOfTwoExclusiveMarkers) {
  // Genes 0 and 1 are never detected together (two types); gene 2 is
  // everywhere; cell 4 holds both markers, as a doublet would. A stored zero
  // (gene 1 of cell 0) does not count as detected.
  const std::vector<double> m{1, 0, 3,  // cell 0
                              2, 0, 1,  // cell 1
                              0, 5, 1,  // cell 2
                              0, 1, 2,  // cell 3
                              1, 1, 1}; // cell 4
  Dense d(3, 5, m, /*keep_zeros=*/true);
  const std::vector<std::uint64_t> genes{0, 1, 2};
  auto w = coexpression_weights(d.view(), genes);
  ASSERT_TRUE(w);
  // d = (3, 3, 5), n = 5: p = 9/25, E = 1.8, O = 1 for the markers.
  const double p = 9.0 / 25.0;
  const float expected = static_cast<float>((1.8 - 1.0) / std::sqrt(1.8 * (1 - p)));
  EXPECT_FLOAT_EQ(w.value()[0 * 3 + 1], expected);
  EXPECT_FLOAT_EQ(w.value()[1 * 3 + 0], expected);
  // The ubiquitous gene has no variance with anything; the diagonal is 0.
  for (std::size_t i : {0, 2, 4, 5, 6, 7, 8}) EXPECT_EQ(w.value()[i], 0.0f) << i;

  auto s = coexpression_scores(d.view(), genes, w.value());
  ASSERT_TRUE(s);
  // Cell 4 detects 3 genes; one of its 3 pairs is the markers.
  EXPECT_EQ(s.value(), (std::vector<double>{0, 0, 0, 0, static_cast<double>(expected) / 3}));
}

TEST(Coexpression, ScoreIsThePairsWeightPerDetectedGene) {
  // Genes 0 and 1 are exclusive markers, genes 2 and 3 are in every cell.
  // Cell 4 detects all four genes: 6 pairs, one of them the markers, so it
  // scores a quarter of the pairs' weight (a sixth if divided by pairs).
  // Cell 5 detects a single gene: no pair, score 0.
  const std::vector<double> m{1, 0, 1, 1,   // cell 0
                              1, 0, 2, 1,   // cell 1
                              0, 1, 1, 1,   // cell 2
                              0, 2, 1, 3,   // cell 3
                              1, 1, 1, 1,   // cell 4
                              0, 0, 0, 1};  // cell 5
  Dense d(4, 6, m);
  const std::vector<std::uint64_t> genes{0, 1, 2, 3};
  auto w = coexpression_weights(d.view(), genes);
  ASSERT_TRUE(w);
  const float markers = w.value()[0 * 4 + 1];
  ASSERT_GT(markers, 0.0f);
  auto s = coexpression_scores(d.view(), genes, w.value());
  ASSERT_TRUE(s);
  double others = 0;  // weights of the five other pairs of cell 4
  for (std::size_t a = 0; a < 4; ++a) {
    for (std::size_t b = a + 1; b < 4; ++b) others += (a == 0 && b == 1) ? 0.0 : w.value()[a * 4 + b];
  }
  EXPECT_DOUBLE_EQ(s.value()[4], (static_cast<double>(markers) + others) / 4);
  EXPECT_EQ(s.value()[5], 0.0);
}

TEST(Coexpression, MatchesPairwiseSumsAndIgnoresThreads) {
  std::mt19937_64 rng(7);
  std::bernoulli_distribution detect(0.3);
  const std::uint64_t rows = 40, cols = 300;
  std::vector<double> m(rows * cols);
  for (double& v : m) v = detect(rng) ? 1 + static_cast<double>(rng() % 5) : 0;
  Dense d(rows, cols, m);
  std::vector<std::uint64_t> genes;
  for (std::uint64_t g = 1; g < rows; g += 2) genes.push_back(g);

  auto w1 = run_with_threads(1, [&] { return coexpression_weights(d.view(), genes); });
  auto s1 = run_with_threads(1, [&] { return coexpression_scores(d.view(), genes, w1.value()); });
  auto w3 = run_with_threads(3, [&] { return coexpression_weights(d.view(), genes); });
  auto s3 = run_with_threads(3, [&] { return coexpression_scores(d.view(), genes, w3.value()); });
  ASSERT_TRUE(s1 && s3);
  EXPECT_EQ(w1.value(), w3.value());
  EXPECT_EQ(s1.value(), s3.value());

  const std::size_t g = genes.size();
  for (std::uint64_t c = 0; c < cols; ++c) {
    double want = 0;
    double detected = 0;
    for (std::size_t a = 0; a < g; ++a) {
      if (m[c * rows + genes[a]] > 0) ++detected;
      for (std::size_t b = a + 1; b < g; ++b) {
        if (m[c * rows + genes[a]] > 0 && m[c * rows + genes[b]] > 0) want += w1.value()[a * g + b];
      }
    }
    if (detected > 1) want /= detected;
    EXPECT_NEAR(s1.value()[c], want, 1e-9 * (1 + want)) << "cell " << c;
  }
}

// 170 genes (those not a multiple of 7 listed) by 300 cells: several panels
// of weights and several blocks of cells, a partial one last. Cell c detects
// each gene with probability (c mod 11) / 10, so some detect nothing and some
// everything; the zeros are stored, and are not detections.
struct Fixture {
  static constexpr std::uint64_t rows = 170, cols = 300;
  std::vector<double> m = std::vector<double>(rows * cols, 0.0);
  std::vector<std::uint64_t> genes;
  Dense dense;
  Fixture() : dense(0, 0, {}) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> unit(0, 1);
    for (std::uint64_t c = 0; c < cols; ++c) {
      for (std::uint64_t r = 0; r < rows; ++r) {
        if (unit(rng) < static_cast<double>(c % 11) / 10) m[c * rows + r] = 1 + static_cast<double>(rng() % 5);
      }
    }
    dense = Dense(rows, cols, m, /*keep_zeros=*/true);
    for (std::uint64_t g = 0; g < rows; ++g) {
      if (g % 7 != 0) genes.push_back(g);
    }
  }
  bool detects(std::uint64_t c, std::size_t gene) const { return m[c * rows + genes[gene]] > 0; }
};

TEST(Coexpression, ScoresAddInThePairwiseOrderOverPanelsAndBlocks) {
  const Fixture f;
  const std::size_t g = f.genes.size();
  // Symmetric weights spanning 2^-40 to 2^40: sums of so many binary orders
  // of magnitude round, so a different order of additions gives a different
  // result (over a narrow range, sums of floats in double are exact, and
  // every order agrees). Rows from 60 on have weights only with every third
  // gene, so their panels take the sparse way; a few weights are -0.
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> unit(0, 1);
  std::vector<float> w(g * g, 0.0f);
  for (std::size_t a = 0; a < g; ++a) {
    for (std::size_t b = a + 1; b < g; ++b) {
      const double keep = a < 60 ? 0.6 : b % 3 == 0 ? 0.9 : 0.0;
      if (unit(rng) < keep) {
        const int exponent = static_cast<int>(rng() % 81) - 40;
        w[a * g + b] = w[b * g + a] = static_cast<float>(std::ldexp(0.5 + unit(rng) / 2, exponent));
      } else if (rng() % 50 == 0) {
        w[a * g + b] = w[b * g + a] = -0.0f;
      }
    }
  }

  // The pairwise loop: for each detected gene a in order, the k-th detected
  // gene after it goes to partial sum k mod 4, and (p0 + p1) + (p2 + p3) is
  // added to the cell's sum.
  std::vector<double> want(Fixture::cols), plain(Fixture::cols);
  for (std::uint64_t c = 0; c < Fixture::cols; ++c) {
    std::vector<std::size_t> seen;
    for (std::size_t a = 0; a < g; ++a) {
      if (f.detects(c, a)) seen.push_back(a);
    }
    double sum = 0, rows_in_one = 0;
    for (std::size_t x = 0; x < seen.size(); ++x) {
      double part[4] = {0, 0, 0, 0}, row = 0;
      for (std::size_t y = x + 1; y < seen.size(); ++y) {
        part[(y - x - 1) % 4] += w[seen[x] * g + seen[y]];
        row += w[seen[x] * g + seen[y]];
      }
      sum += (part[0] + part[1]) + (part[2] + part[3]);
      rows_in_one += row;
    }
    const auto m = static_cast<double>(seen.size());
    want[c] = m > 1 ? sum / m : 0.0;
    plain[c] = m > 1 ? rows_in_one / m : 0.0;
  }
  // The fixture tells the orders apart: one running sum per row differs.
  EXPECT_NE(want, plain);

  EachKernel each;
  for (VectorKernels kind : each.kinds) {
    set_vector_kernels_for_testing(kind);
    for (std::size_t threads : {1, 3}) {
      auto s = run_with_threads(threads, [&] { return coexpression_scores(f.dense.view(), f.genes, w); });
      ASSERT_TRUE(s);
      EXPECT_EQ(s.value(), want) << "kernels " << static_cast<int>(kind) << ", " << threads << " threads";
    }
  }
}

TEST(Coexpression, WeightsMatchDirectCountsOverBlocksOfGenesAndCells) {
  // 700 cells: 11 words per gene, past a multiple of 8; 146 genes: several
  // pieces and a partial block of 4.
  std::mt19937_64 rng(3);
  const std::uint64_t rows = 170, cols = 700;
  std::vector<double> m(rows * cols, 0.0);
  for (std::uint64_t c = 0; c < cols; ++c) {
    for (std::uint64_t r = 0; r < rows; ++r) {
      // Genes of two groups, rarely together, plus background.
      const bool group = (r % 2) == (c % 2);
      if (rng() % 100 < (group ? 40u : 8u)) m[c * rows + r] = 1;
    }
  }
  Dense d(rows, cols, m);
  std::vector<std::uint64_t> genes;
  for (std::uint64_t r = 0; r < rows; ++r) {
    if (r % 7 != 0) genes.push_back(r);
  }
  const std::size_t g = genes.size();
  const double n = static_cast<double>(cols);
  std::vector<float> want(g * g, 0.0f);
  for (std::size_t i = 0; i < g; ++i) {
    for (std::size_t j = i + 1; j < g; ++j) {
      double di = 0, dj = 0, both = 0;
      for (std::uint64_t c = 0; c < cols; ++c) {
        const bool a = m[c * rows + genes[i]] > 0, b = m[c * rows + genes[j]] > 0;
        di += a;
        dj += b;
        both += a && b;
      }
      const double p = (di / n) * (dj / n);
      const double expected = n * p;
      const double variance = expected * (1.0 - p);
      if (variance <= 0) continue;
      const double z = (expected - both) / std::sqrt(variance);
      if (z > 0) want[i * g + j] = want[j * g + i] = static_cast<float>(z);
    }
  }
  EachKernel each;
  for (VectorKernels kind : each.kinds) {
    set_vector_kernels_for_testing(kind);
    for (std::size_t threads : {1, 3}) {
      auto w = run_with_threads(threads, [&] { return coexpression_weights(d.view(), genes); });
      ASSERT_TRUE(w);
      EXPECT_EQ(w.value(), want) << "kernels " << static_cast<int>(kind) << ", " << threads << " threads";
    }
  }
}

TEST(Coexpression, RefusesBadGeneLists) {
  Dense d(3, 2, {1, 0, 1, 0, 1, 1});
  const struct {
    std::vector<std::uint64_t> genes;
    const char* message;
  } cases[] = {
      {{0, 3}, "invalid argument: gene 3 out of range for 3 genes"},
      {{1, 1}, "invalid argument: gene list must be strictly increasing"},
      {{2, 0}, "invalid argument: gene list must be strictly increasing"},
  };
  for (const auto& c : cases) {
    auto w = coexpression_weights(d.view(), c.genes);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().display(), c.message);
  }
  const std::vector<std::uint64_t> genes{0, 1};
  const std::vector<float> wrong(3, 0.0f);
  auto s = coexpression_scores(d.view(), genes, wrong);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().display(), "invalid argument: weights (3) do not match 2 genes");
}

TEST(Coexpression, DoubletsOfPairsScoreAsTheirMergedColumns) {
  // A pair scores as a cell detecting what either parent detects: the same
  // scores as the built doublet columns (whose stored values are positive
  // exactly where a parent detects the gene). The random matrix holds stored
  // zeros, unlisted genes and empty parents; pairs include a cell with
  // itself, and span several blocks of cells, under every kernel and thread
  // count.
  std::mt19937_64 rng(7);
  const std::uint64_t n_genes = 90, n_cells = 60;
  std::vector<double> m(n_genes * n_cells);
  for (double& v : m) v = (rng() % 3 == 0) ? static_cast<double>(rng() % 4) : 0.0;
  Dense d(n_genes, n_cells, m, /*keep_zeros=*/true);
  std::vector<std::uint64_t> genes;
  for (std::uint64_t g = 0; g < n_genes; g += 2) genes.push_back(g);
  auto w = coexpression_weights(d.view(), genes);
  ASSERT_TRUE(w);
  std::vector<ParentPair> pairs{{3, 3}, {0, 59}};
  for (int k = 0; k < 300; ++k) pairs.emplace_back(rng() % n_cells, rng() % n_cells);
  auto built = build_doublets(d.view(), pairs);
  ASSERT_TRUE(built);
  auto want = coexpression_scores(built.value().view(), genes, w.value());
  ASSERT_TRUE(want);
  EachKernel each;
  for (VectorKernels kind : each.kinds) {
    set_vector_kernels_for_testing(kind);
    for (std::size_t threads : {1, 3}) {
      auto got = run_with_threads(threads, [&] { return coexpression_scores_of_pairs(d.view(), genes, w.value(), pairs); });
      ASSERT_TRUE(got);
      EXPECT_EQ(got.value(), want.value()) << "kernels " << static_cast<int>(kind) << ", " << threads << " threads";
    }
  }
  const std::vector<ParentPair> outside{{0, 60}};
  auto bad = coexpression_scores_of_pairs(d.view(), genes, w.value(), outside);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "invalid argument: pair (0, 60) out of range for 60 cells");
}

}  // namespace
}  // namespace pairsieve
