#include "pairsieve_core/pca.hpp"

#include <algorithm>
#include <cmath>

// Eigen's internal checks are faults of this library, reported like its own.
#define eigen_assert(x)                                                                   \
  do {                                                                                    \
    if (!(x)) throw ::pairsieve::InternalFault("linear algebra check failed: " #x);       \
  } while (false)
#include <Eigen/Core>
#include <Eigen/Eigenvalues>
#include <Spectra/SymEigsSolver.h>

// The solver's interface changed with Spectra 1.0; older headers (such as
// the copy some R packages ship) do not compile as C++20 either.
#if !defined(SPECTRA_MAJOR_VERSION) || SPECTRA_MAJOR_VERSION < 1
#error "Spectra 1.0 or later is needed"
#endif

#include "pairsieve_core/pool.hpp"

namespace pairsieve {

namespace {

using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using ConstRowMajorMap = Eigen::Map<const RowMajor>;
using ConstVectorMap = Eigen::Map<const Eigen::VectorXd>;

// Rows per block of the cross-product operator: fixed, so that the sums of
// every product are taken in the same order whatever the number of workers.
constexpr std::size_t rows_per_block = 256;

// y = X' X x for the row-major block X, in one pass over X: each block of
// rows adds its rows weighted by their products with x into its own
// partial sum, and the partial sums are added in block order.
class CrossProduct {
 public:
  using Scalar = double;

  CrossProduct(std::span<const double> block, std::uint64_t n_rows, std::uint64_t n_cols)
      : block_(block), n_rows_(n_rows), n_cols_(n_cols),
        n_blocks_((n_rows + rows_per_block - 1) / rows_per_block),
        partial_(n_blocks_ * n_cols) {}

  Eigen::Index rows() const { return static_cast<Eigen::Index>(n_cols_); }
  Eigen::Index cols() const { return static_cast<Eigen::Index>(n_cols_); }

  void perform_op(const double* x_in, double* y_out) const {
    const auto n = static_cast<Eigen::Index>(n_cols_);
    const ConstVectorMap x(x_in, n);
    parallel_for(n_blocks_, [&](std::size_t begin, std::size_t end) {
      for (std::size_t b = begin; b < end; ++b) {
        Eigen::Map<Eigen::VectorXd> acc(partial_.data() + b * n_cols_, n);
        acc.setZero();
        const std::uint64_t last = std::min<std::uint64_t>(n_rows_, (b + 1) * rows_per_block);
        for (std::uint64_t r = b * rows_per_block; r < last; ++r) {
          const ConstVectorMap row(block_.data() + r * n_cols_, n);
          acc.noalias() += row.dot(x) * row;
        }
      }
    });
    Eigen::Map<Eigen::VectorXd> y(y_out, n);
    y.setZero();
    for (std::size_t b = 0; b < n_blocks_; ++b) {
      y.noalias() += Eigen::Map<const Eigen::VectorXd>(partial_.data() + b * n_cols_, n);
    }
  }

 private:
  std::span<const double> block_;
  std::uint64_t n_rows_;
  std::uint64_t n_cols_;
  std::size_t n_blocks_;
  mutable std::vector<double> partial_;
};

// Column-major n_rows x vectors.cols() projections of the rows on `vectors`.
std::vector<double> project(std::span<const double> block, std::uint64_t n_rows,
                            std::uint64_t n_cols, const Eigen::MatrixXd& vectors) {
  const auto n_pcs = static_cast<std::uint64_t>(vectors.cols());
  std::vector<double> scores(n_rows * n_pcs);
  parallel_for(n_rows, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      const ConstVectorMap row(block.data() + r * n_cols, static_cast<Eigen::Index>(n_cols));
      for (std::uint64_t j = 0; j < n_pcs; ++j) {
        scores[j * n_rows + r] = row.dot(vectors.col(static_cast<Eigen::Index>(j)));
      }
    }
  });
  return scores;
}

// Eigenvalues come in increasing order from Eigen's solver: the last n
// columns, largest first.
Eigen::MatrixXd leading_vectors(const Eigen::MatrixXd& symmetric, std::uint64_t n,
                                Eigen::VectorXd* values) {
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(symmetric);
  if (solver.info() != Eigen::Success) throw InternalFault("dense eigensolver failed");
  const Eigen::Index size = symmetric.rows();
  Eigen::MatrixXd out(size, static_cast<Eigen::Index>(n));
  if (values) values->resize(static_cast<Eigen::Index>(n));
  for (Eigen::Index j = 0; j < static_cast<Eigen::Index>(n); ++j) {
    out.col(j) = solver.eigenvectors().col(size - 1 - j);
    if (values) (*values)(j) = solver.eigenvalues()(size - 1 - j);
  }
  return out;
}

std::vector<double> exact_components(std::span<const double> block, std::uint64_t n_rows,
                                     std::uint64_t n_cols, std::uint64_t n_pcs) {
  const ConstRowMajorMap x(block.data(), static_cast<Eigen::Index>(n_rows),
                           static_cast<Eigen::Index>(n_cols));
  if (n_cols <= n_rows) {
    const Eigen::MatrixXd gram = x.transpose() * x;
    return project(block, n_rows, n_cols, leading_vectors(gram, n_pcs, nullptr));
  }
  // Fewer rows than columns: the eigenvectors of X X' are the left singular
  // vectors, and the scores are those scaled by the singular values.
  const Eigen::MatrixXd outer = x * x.transpose();
  Eigen::VectorXd values;
  const Eigen::MatrixXd u = leading_vectors(outer, n_pcs, &values);
  std::vector<double> scores(n_rows * n_pcs);
  for (std::uint64_t j = 0; j < n_pcs; ++j) {
    const double s = std::sqrt(std::max(values(static_cast<Eigen::Index>(j)), 0.0));
    for (std::uint64_t r = 0; r < n_rows; ++r) {
      scores[j * n_rows + r] = u(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(j)) * s;
    }
  }
  return scores;
}

// Iterations stop once every wanted eigenvalue's residual is below this
// share of the eigenvalue.
constexpr double lanczos_tolerance = 1e-9;
constexpr int lanczos_max_restarts = 1000;

Result<std::vector<double>> lanczos_components(std::span<const double> block,
                                               std::uint64_t n_rows, std::uint64_t n_cols,
                                               std::uint64_t n_pcs,
                                               std::span<const double> start) {
  CrossProduct op(block, n_rows, n_cols);
  const auto nev = static_cast<Eigen::Index>(n_pcs);
  const auto ncv = static_cast<Eigen::Index>(std::min<std::uint64_t>(n_cols, 2 * n_pcs + 10));
  bool converged = false;
  Eigen::MatrixXd vectors;
  Spectra::SymEigsSolver<CrossProduct> solver(op, nev, ncv);
  solver.init(start.data());
  solver.compute(Spectra::SortRule::LargestAlge, lanczos_max_restarts, lanczos_tolerance);
  converged = solver.info() == Spectra::CompInfo::Successful;
  if (!converged) return CoreError::invalid_argument("principal components did not converge");
  vectors = solver.eigenvectors();
  return project(block, n_rows, n_cols, vectors);
}

// Each component's sign: its largest score in magnitude (the first of
// equal ones) is positive.
void fix_signs(std::vector<double>& scores, std::uint64_t n_rows, std::uint64_t n_pcs) {
  for (std::uint64_t j = 0; j < n_pcs; ++j) {
    double* col = scores.data() + j * n_rows;
    std::uint64_t largest = 0;
    for (std::uint64_t r = 1; r < n_rows; ++r) {
      if (std::fabs(col[r]) > std::fabs(col[largest])) largest = r;
    }
    if (col[largest] < 0) {
      for (std::uint64_t r = 0; r < n_rows; ++r) col[r] = -col[r];
    }
  }
}

}  // namespace

Result<std::vector<double>> principal_components(std::span<const double> block,
                                                 std::uint64_t n_rows, std::uint64_t n_cols,
                                                 std::uint64_t n_pcs,
                                                 std::span<const double> start) {
  if (block.size() != n_rows * n_cols) throw InternalFault("block size does not match its shape");
  if (n_pcs < 1 || n_rows < 2 || n_pcs > std::min(n_rows - 1, n_cols)) {
    return CoreError::invalid_argument("cannot take " + decimal(n_pcs) + " components of " +
                                       decimal(n_rows) + " x " + decimal(n_cols) + " values");
  }
  std::vector<double> scores;
  if (3 * n_pcs >= std::min(n_rows, n_cols)) {
    scores = exact_components(block, n_rows, n_cols, n_pcs);
  } else {
    if (start.size() < n_cols) throw InternalFault("start vector shorter than the columns");
    auto lanczos = lanczos_components(block, n_rows, n_cols, n_pcs, start.first(n_cols));
    if (!lanczos) return lanczos.error();
    scores = std::move(lanczos).value();
  }
  fix_signs(scores, n_rows, n_pcs);
  return scores;
}

}  // namespace pairsieve
