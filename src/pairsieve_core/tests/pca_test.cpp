#include "pairsieve_core/pca.hpp"

#include <gtest/gtest.h>

#include <Eigen/SVD>
#include <cmath>
#include <random>
#include <vector>

#include "test_support.hpp"

namespace pairsieve {
namespace {

using testing_support::EachKernel;
using testing_support::run_with_threads;
using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Centred rows with a few strong, well separated directions plus noise.
std::vector<double> structured_block(std::uint64_t n_rows, std::uint64_t n_cols, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> normal;
  RowMajor x(n_rows, n_cols);
  for (Eigen::Index r = 0; r < x.rows(); ++r) {
    for (Eigen::Index c = 0; c < x.cols(); ++c) x(r, c) = normal(gen);
  }
  for (int k = 0; k < 6; ++k) {
    Eigen::VectorXd u(n_rows), v(n_cols);
    for (auto& e : u) e = normal(gen);
    for (auto& e : v) e = normal(gen);
    x += (12.0 - 1.5 * k) * u * v.transpose() / std::sqrt(static_cast<double>(n_cols));
  }
  x.rowwise() -= x.colwise().mean();
  return std::vector<double>(x.data(), x.data() + x.size());
}

std::vector<double> start_vector(std::uint64_t n) {
  std::mt19937 gen(5);
  std::uniform_real_distribution<double> u(-0.5, 0.5);
  std::vector<double> s(n);
  for (double& e : s) e = u(gen);
  return s;
}

// Shapes that take each route: Lanczos (3 n_pcs below both extents, and a
// column count that is not a multiple of the kernels' eight sums), then the
// two exact routes (fewer columns, fewer rows).
struct Shape {
  std::uint64_t n_rows, n_cols, n_pcs;
};
constexpr Shape every_route[] = {{300, 83, 5}, {200, 12, 4}, {9, 50, 3}};

TEST(PrincipalComponents, ScoresMatchTheSingularValueDecompositionUpToSign) {
  for (const Shape& c : every_route) {
    SCOPED_TRACE(testing::Message() << c.n_rows << " x " << c.n_cols << ", " << c.n_pcs);
    const std::vector<double> block = structured_block(c.n_rows, c.n_cols, 2);
    const auto scores = principal_components(block, c.n_rows, c.n_cols, c.n_pcs, start_vector(c.n_cols));
    ASSERT_TRUE(scores);
    const Eigen::Map<const RowMajor> x(block.data(), c.n_rows, c.n_cols);
    Eigen::JacobiSVD<Eigen::MatrixXd> svd(x, Eigen::ComputeThinU);
    for (std::uint64_t j = 0; j < c.n_pcs; ++j) {
      const Eigen::VectorXd want = svd.matrixU().col(j) * svd.singularValues()(j);
      const Eigen::Map<const Eigen::VectorXd> got(scores.value().data() + j * c.n_rows, c.n_rows);
      const double sign = got.dot(want) < 0 ? -1.0 : 1.0;
      EXPECT_LT((sign * got - want).norm(), 1e-6 * want.norm()) << "component " << j;
    }
  }
}

// A block stored in single precision is widened exactly, value by value:
// its components are bit for bit those of a double block holding the same
// (rounded) values, by either route.
TEST(PrincipalComponents, SinglePrecisionBlocksGiveTheComponentsOfTheirValues) {
  for (const Shape& c : every_route) {
    SCOPED_TRACE(testing::Message() << c.n_rows << " x " << c.n_cols << ", " << c.n_pcs);
    const std::vector<double> block = structured_block(c.n_rows, c.n_cols, 6);
    const std::vector<float> narrow(block.begin(), block.end());
    const std::vector<double> rounded(narrow.begin(), narrow.end());
    const auto got = principal_components(narrow, c.n_rows, c.n_cols, c.n_pcs, start_vector(c.n_cols));
    const auto want = principal_components(rounded, c.n_rows, c.n_cols, c.n_pcs, start_vector(c.n_cols));
    ASSERT_TRUE(got);
    ASSERT_TRUE(want);
    EXPECT_EQ(got.value(), want.value());
  }
}

// ... and the components of the unrounded block up to that rounding.
TEST(PrincipalComponents, SinglePrecisionBlocksGiveTheSameComponentsToTheirPrecision) {
  const std::uint64_t n_rows = 300, n_cols = 83, n_pcs = 5;
  const std::vector<double> block = structured_block(n_rows, n_cols, 3);
  const std::vector<float> narrow(block.begin(), block.end());
  const auto wide_scores = principal_components(block, n_rows, n_cols, n_pcs, start_vector(n_cols));
  const auto narrow_scores = principal_components(narrow, n_rows, n_cols, n_pcs, start_vector(n_cols));
  ASSERT_TRUE(wide_scores);
  ASSERT_TRUE(narrow_scores);
  for (std::uint64_t j = 0; j < n_pcs; ++j) {
    const Eigen::Map<const Eigen::VectorXd> want(wide_scores.value().data() + j * n_rows, n_rows);
    const Eigen::Map<const Eigen::VectorXd> got(narrow_scores.value().data() + j * n_rows, n_rows);
    EXPECT_LT((got - want).norm(), 1e-5 * want.norm()) << "component " << j;
    EXPECT_NE(got, want) << "component " << j;  // the rounding shows
  }
}

// The products are summed in one order whatever the number of workers and
// the vector unit, for double and single-precision blocks; 60 columns leave
// a remainder after the eight-wide sums.
TEST(PrincipalComponents, SameBitsForAnyNumberOfWorkersAndVectorUnit) {
  const std::uint64_t n_rows = 700, n_cols = 60;  // several blocks of rows
  const std::vector<double> block = structured_block(n_rows, n_cols, 4);
  const std::vector<float> narrow(block.begin(), block.end());
  auto run = [&](std::size_t threads, auto& values) {
    return run_with_threads(threads, [&] {
      return principal_components(values, n_rows, n_cols, 4, start_vector(n_cols)).value();
    });
  };
  const std::vector<double> one = run(1, block);
  const std::vector<double> one_narrow = run(1, narrow);
  EachKernel each;
  for (VectorKernels kind : each.kinds) {
    set_vector_kernels_for_testing(kind);
    for (std::size_t threads : {1, 2, 3}) {
      EXPECT_EQ(run(threads, block), one) << "threads " << threads << ", kernels " << static_cast<int>(kind);
      EXPECT_EQ(run(threads, narrow), one_narrow)
          << "threads " << threads << ", kernels " << static_cast<int>(kind);
    }
  }
}

// Axes fitted on a block and applied to its rows piece by piece, in any
// order of pieces, give the block's own components bit for bit, on the
// routes that fit axes (Lanczos, and the exact route of fewer columns), for
// any vector unit and number of workers.
TEST(PrincipalAxes, ProjectedInPiecesTheyGiveTheBlocksComponents) {
  for (const Shape& c : {every_route[0], every_route[1]}) {
    SCOPED_TRACE(testing::Message() << c.n_rows << " x " << c.n_cols << ", " << c.n_pcs);
    const std::vector<double> wide = structured_block(c.n_rows, c.n_cols, 8);
    const std::vector<float> block(wide.begin(), wide.end());
    const auto want = principal_components(block, c.n_rows, c.n_cols, c.n_pcs, start_vector(c.n_cols));
    ASSERT_TRUE(want);
    EachKernel each;
    for (VectorKernels kind : each.kinds) {
      set_vector_kernels_for_testing(kind);
      for (std::size_t threads : {1, 2}) {
        const auto axes = run_with_threads(threads, [&] {
          return principal_axes(block, c.n_rows, c.n_cols, c.n_pcs, start_vector(c.n_cols));
        });
        ASSERT_TRUE(axes);
        std::vector<double> scores(c.n_rows * c.n_pcs, 0.0);
        constexpr std::uint64_t piece = 37;  // pieces of uneven length, the last one short
        for (std::uint64_t first = (c.n_rows - 1) / piece * piece;; first -= piece) {
          const std::uint64_t count = std::min(piece, c.n_rows - first);
          project_rows(std::span<const float>(block).subspan(first * c.n_cols, count * c.n_cols), c.n_cols,
                       axes.value(), c.n_pcs, scores, first);
          if (first == 0) break;
        }
        orient_components(scores, c.n_rows, c.n_pcs);
        EXPECT_EQ(scores, want.value()) << "threads " << threads << ", kernels " << static_cast<int>(kind);
      }
    }
  }
}

TEST(PrincipalAxes, RefusesWhatCannotBeFittedOrProjected) {
  const std::vector<float> block(5 * 4, 1.0f);
  const auto axes = principal_axes(block, 5, 4, 5, start_vector(4));
  ASSERT_FALSE(axes);
  EXPECT_EQ(axes.error().display(), "invalid argument: cannot take 5 components of 5 x 4 values");
  // Fewer rows than columns, and pieces past the end of the scores, are
  // faults of the caller.
  EXPECT_THROW((void)principal_axes(block, 4, 5, 2, start_vector(5)), InternalFault);
  std::vector<double> scores(3 * 2);
  const std::vector<double> unit(4 * 2, 0.5);
  EXPECT_THROW(project_rows(std::span<const float>(block).first(2 * 4), 4, unit, 2, scores, 2), InternalFault);
}

TEST(PrincipalComponents, RefusesMoreComponentsThanThePointsAllow) {
  const std::vector<double> block(5 * 4, 1.0);
  const auto scores = principal_components(block, 5, 4, 5, start_vector(4));
  ASSERT_FALSE(scores);
  EXPECT_EQ(scores.error().display(), "invalid argument: cannot take 5 components of 5 x 4 values");
}

}  // namespace
}  // namespace pairsieve
