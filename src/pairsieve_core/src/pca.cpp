// Products with the block are summed as written, with no fused multiply-add,
// so that every vector unit's kernel gives the same bits.
#include "no_contraction.hpp"

#include "pairsieve_core/pca.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>

// Eigen's internal checks are faults of this library, reported like its own.
#define eigen_assert(x)                                                                   \
  do {                                                                                    \
    if (!(x)) throw ::pairsieve::InternalFault("linear algebra check failed: " #x);       \
  } while (false)
#include "eigen_spectra.hpp"

// The solver's interface changed with Spectra 1.0; older headers (such as
// the copy some R packages ship) do not compile as C++20 either.
#if !defined(SPECTRA_MAJOR_VERSION) || SPECTRA_MAJOR_VERSION < 1
#error "Spectra 1.0 or later is needed"
#endif

#include "pairsieve_core/pool.hpp"
#include "pairsieve_core/vector_kernels.hpp"

namespace pairsieve {

namespace {

using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Rows per block of the cross-product operator: fixed, so that the sums of
// every product are taken in the same order whatever the number of workers.
constexpr std::size_t rows_per_block = 256;

using v8d = double __attribute__((vector_size(64)));
using v8d_unaligned = double __attribute__((vector_size(64), aligned(8), may_alias));
using v8f_unaligned = float __attribute__((vector_size(32), aligned(4), may_alias));

// Eight consecutive values as doubles (single-precision values are widened
// exactly). Written to `out` rather than returned: a 64-byte vector returned
// by value would change the calling convention between builds.
template <class T>
[[gnu::always_inline]] inline void load8(const T* p, v8d& out) {
  if constexpr (std::is_same_v<T, double>) {
    out = *reinterpret_cast<const v8d_unaligned*>(p);
  } else {
    out = __builtin_convertvector(*reinterpret_cast<const v8f_unaligned*>(p), v8d);
  }
}

// The product of a row with x, in double, in one order whatever the vector
// unit: eight running sums, sum l taking the columns j = l mod 8 of the
// first multiple of eight columns in turn, added by a fixed tree, then the
// remaining columns in order. An eight-wide vector is one register with
// AVX-512, two with AVX2 and four otherwise, each lane the same sum.
template <class T>
[[gnu::always_inline]] inline double row_dot(const T* row, const double* x, std::size_t n) {
  const std::size_t whole = n - n % 8;
  v8d s = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
  for (std::size_t j = 0; j < whole; j += 8) {
    v8d a, b;
    load8(row + j, a);
    load8(x + j, b);
    s = s + a * b;
  }
  double t = ((s[0] + s[4]) + (s[2] + s[6])) + ((s[1] + s[5]) + (s[3] + s[7]));
  for (std::size_t j = whole; j < n; ++j) t = t + static_cast<double>(row[j]) * x[j];
  return t;
}

// acc = sum over rows [first, last) of (row . x) row, in row order.
template <class T>
[[gnu::always_inline]] inline void row_products(const T* block, std::size_t n_cols,
                                                std::size_t first, std::size_t last,
                                                const double* x, double* acc) {
  const std::size_t whole = n_cols - n_cols % 8;
  std::fill(acc, acc + n_cols, 0.0);
  for (std::size_t r = first; r < last; ++r) {
    const T* row = block + r * n_cols;
    const double t = row_dot(row, x, n_cols);
    for (std::size_t j = 0; j < whole; j += 8) {
      v8d a;
      load8(row + j, a);
      auto* out = reinterpret_cast<v8d_unaligned*>(acc + j);
      *out = *out + t * a;
    }
    for (std::size_t j = whole; j < n_cols; ++j) acc[j] = acc[j] + t * static_cast<double>(row[j]);
  }
}

// scores[j * n_rows + r] = row r . vectors[j] for rows [first, last), the
// vectors column-major with n_cols values each.
template <class T>
[[gnu::always_inline]] inline void row_projections(const T* block, std::size_t n_rows,
                                                   std::size_t n_cols, std::size_t first,
                                                   std::size_t last, const double* vectors,
                                                   std::size_t n_vectors, double* scores) {
  for (std::size_t r = first; r < last; ++r) {
    for (std::size_t j = 0; j < n_vectors; ++j) {
      scores[j * n_rows + r] = row_dot(block + r * n_cols, vectors + j * n_cols, n_cols);
    }
  }
}

// The two kernels built for each vector unit; every build gives the same
// bits, and each operator takes the widest the processor allows.
template <class T>
struct RowKernels {
  void (*products)(const T*, std::size_t, std::size_t, std::size_t, const double*, double*);
  void (*projections)(const T*, std::size_t, std::size_t, std::size_t, std::size_t, const double*,
                      std::size_t, double*);
};

#define PAIRSIEVE_ROW_KERNELS(suffix, attributes)                                              \
  template <class T>                                                                           \
  attributes void row_products_##suffix(const T* block, std::size_t n_cols, std::size_t first, \
                                        std::size_t last, const double* x, double* acc) {      \
    row_products(block, n_cols, first, last, x, acc);                                          \
  }                                                                                            \
  template <class T>                                                                           \
  attributes void row_projections_##suffix(const T* block, std::size_t n_rows,                 \
                                           std::size_t n_cols, std::size_t first,              \
                                           std::size_t last, const double* vectors,            \
                                           std::size_t n_vectors, double* scores) {            \
    row_projections(block, n_rows, n_cols, first, last, vectors, n_vectors, scores);           \
  }

PAIRSIEVE_ROW_KERNELS(portable, )
#if PAIRSIEVE_WIDE_KERNELS
PAIRSIEVE_ROW_KERNELS(avx2, __attribute__((target("avx2"))))
PAIRSIEVE_ROW_KERNELS(avx512, __attribute__((target("avx512f"))))
#endif
#undef PAIRSIEVE_ROW_KERNELS

template <class T>
RowKernels<T> row_kernels() {
#if PAIRSIEVE_WIDE_KERNELS
  if (may_use_avx512f()) return {row_products_avx512<T>, row_projections_avx512<T>};
  if (may_use_avx2()) return {row_products_avx2<T>, row_projections_avx2<T>};
#endif
  return {row_products_portable<T>, row_projections_portable<T>};
}

// y = X' X x for the row-major block X, in one pass over X: each block of
// rows adds its rows weighted by their products with x into its own
// partial sum, and the partial sums are added in block order.
template <class T>
class CrossProduct {
 public:
  using Scalar = double;

  CrossProduct(std::span<const T> block, std::uint64_t n_rows, std::uint64_t n_cols)
      : block_(block), n_rows_(n_rows), n_cols_(n_cols),
        n_blocks_((n_rows + rows_per_block - 1) / rows_per_block),
        partial_(n_blocks_ * n_cols), kernels_(row_kernels<T>()) {}

  Eigen::Index rows() const { return static_cast<Eigen::Index>(n_cols_); }
  Eigen::Index cols() const { return static_cast<Eigen::Index>(n_cols_); }

  void perform_op(const double* x_in, double* y_out) const {
    parallel_for(n_blocks_, [&](std::size_t begin, std::size_t end) {
      for (std::size_t b = begin; b < end; ++b) {
        const std::uint64_t last = std::min<std::uint64_t>(n_rows_, (b + 1) * rows_per_block);
        kernels_.products(block_.data(), n_cols_, b * rows_per_block, last, x_in,
                          partial_.data() + b * n_cols_);
      }
    });
    const auto n = static_cast<Eigen::Index>(n_cols_);
    Eigen::Map<Eigen::VectorXd> y(y_out, n);
    y.setZero();
    for (std::size_t b = 0; b < n_blocks_; ++b) {
      y.noalias() += Eigen::Map<const Eigen::VectorXd>(partial_.data() + b * n_cols_, n);
    }
  }

 private:
  std::span<const T> block_;
  std::uint64_t n_rows_;
  std::uint64_t n_cols_;
  std::size_t n_blocks_;
  mutable std::vector<double> partial_;
  RowKernels<T> kernels_;
};

// Column-major n_rows x vectors.cols() projections of the rows on `vectors`.
template <class T>
std::vector<double> project(std::span<const T> block, std::uint64_t n_rows, std::uint64_t n_cols,
                            const Eigen::MatrixXd& vectors) {
  const auto n_pcs = static_cast<std::uint64_t>(vectors.cols());
  std::vector<double> scores(n_rows * n_pcs);
  const RowKernels<T> kernels = row_kernels<T>();
  parallel_for(n_rows, [&](std::size_t begin, std::size_t end) {
    kernels.projections(block.data(), n_rows, n_cols, begin, end, vectors.data(), n_pcs,
                        scores.data());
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

template <class T>
std::vector<double> exact_components(std::span<const T> block, std::uint64_t n_rows,
                                     std::uint64_t n_cols, std::uint64_t n_pcs) {
  using Rows = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  const Eigen::Map<const Rows> x(block.data(), static_cast<Eigen::Index>(n_rows),
                                 static_cast<Eigen::Index>(n_cols));
  if (n_cols <= n_rows) {
    // block' block from panels of rows widened to double, added in panel
    // order: the block, which may hold many rows, is never copied whole.
    Eigen::MatrixXd gram = Eigen::MatrixXd::Zero(x.cols(), x.cols());
    RowMajor panel;
    for (std::uint64_t first = 0; first < n_rows; first += rows_per_block) {
      const auto count = static_cast<Eigen::Index>(std::min<std::uint64_t>(rows_per_block, n_rows - first));
      panel = x.middleRows(static_cast<Eigen::Index>(first), count).template cast<double>();
      gram.noalias() += panel.transpose() * panel;
    }
    return project(block, n_rows, n_cols, leading_vectors(gram, n_pcs, nullptr));
  }
  // Fewer rows than columns (at most three times the components): the
  // eigenvectors of X X' are the left singular vectors, and the scores are
  // those scaled by the singular values.
  const RowMajor wide = x.template cast<double>();
  const Eigen::MatrixXd outer = wide * wide.transpose();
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

template <class T>
Result<std::vector<double>> lanczos_components(std::span<const T> block, std::uint64_t n_rows,
                                               std::uint64_t n_cols, std::uint64_t n_pcs,
                                               std::span<const double> start) {
  CrossProduct<T> op(block, n_rows, n_cols);
  const auto nev = static_cast<Eigen::Index>(n_pcs);
  const auto ncv = static_cast<Eigen::Index>(std::min<std::uint64_t>(n_cols, 2 * n_pcs + 10));
  bool converged = false;
  Eigen::MatrixXd vectors;
  Spectra::SymEigsSolver<CrossProduct<T>> solver(op, nev, ncv);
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

template <class T>
Result<std::vector<double>> components(std::span<const T> block, std::uint64_t n_rows,
                                       std::uint64_t n_cols, std::uint64_t n_pcs,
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

}  // namespace

Result<std::vector<double>> principal_components(std::span<const double> block,
                                                 std::uint64_t n_rows, std::uint64_t n_cols,
                                                 std::uint64_t n_pcs,
                                                 std::span<const double> start) {
  return components(block, n_rows, n_cols, n_pcs, start);
}

Result<std::vector<double>> principal_components(std::span<const float> block,
                                                 std::uint64_t n_rows, std::uint64_t n_cols,
                                                 std::uint64_t n_pcs,
                                                 std::span<const double> start) {
  return components(block, n_rows, n_cols, n_pcs, start);
}

}  // namespace pairsieve
