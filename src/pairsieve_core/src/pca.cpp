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

// Eight running sums are kept as two four-lane vectors, lanes 0-3 and 4-7:
// what a register holds with AVX2, and what GCC keeps in registers with
// any vector unit (an eight-wide vector type it would spill to memory).
using v4d = double __attribute__((vector_size(32)));
using v4d_unaligned = double __attribute__((vector_size(32), aligned(8), may_alias));
using v4f_unaligned = float __attribute__((vector_size(16), aligned(4), may_alias));

// Four consecutive values as doubles (single-precision values are widened
// exactly). Passed by reference, not by value: a 32-byte vector passed by
// value would change the calling convention between builds.
template <class T>
[[gnu::always_inline]] inline const v4d& load4(const T* p, v4d& out) {
  if constexpr (std::is_same_v<T, double>) {
    out = *reinterpret_cast<const v4d_unaligned*>(p);
  } else {
    out = __builtin_convertvector(*reinterpret_cast<const v4f_unaligned*>(p), v4d);
  }
  return out;
}

// The eight running sums added by a fixed tree.
[[gnu::always_inline]] inline double sum_lanes(const v4d& lo, const v4d& hi) {
  return ((lo[0] + hi[0]) + (lo[2] + hi[2])) + ((lo[1] + hi[1]) + (lo[3] + hi[3]));
}

// The product of a row with x, in double, in one order whatever the vector
// unit: eight running sums, sum l taking the columns j = l mod 8 of the
// first multiple of eight columns in turn, added by a fixed tree, then the
// remaining columns in order.
template <class T>
[[gnu::always_inline]] inline double row_dot(const T* row, const double* x, std::size_t n) {
  const std::size_t whole = n - n % 8;
  v4d lo = {0.0, 0.0, 0.0, 0.0};
  v4d hi = {0.0, 0.0, 0.0, 0.0};
  v4d a, b;
  for (std::size_t j = 0; j < whole; j += 8) {
    lo = lo + load4(row + j, a) * load4(x + j, b);
    hi = hi + load4(row + j + 4, a) * load4(x + j + 4, b);
  }
  double t = sum_lanes(lo, hi);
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
    v4d a;
    for (std::size_t j = 0; j < whole; j += 4) {
      auto* out = reinterpret_cast<v4d_unaligned*>(acc + j);
      *out = *out + t * load4(row + j, a);
    }
    for (std::size_t j = whole; j < n_cols; ++j) acc[j] = acc[j] + t * static_cast<double>(row[j]);
  }
}

// scores[j * n_rows + r] = row r . vectors[j] for rows [first, last), the
// vectors column-major with n_cols values each. Each row is read once for
// up to four vectors, every product summed as row_dot() sums it.
template <class T>
[[gnu::always_inline]] inline void row_projections(const T* block, std::size_t n_rows,
                                                   std::size_t n_cols, std::size_t first,
                                                   std::size_t last, const double* vectors,
                                                   std::size_t n_vectors, double* scores) {
  constexpr std::size_t group = 4;
  const std::size_t whole = n_cols - n_cols % 8;
  for (std::size_t r = first; r < last; ++r) {
    const T* row = block + r * n_cols;
    std::size_t j0 = 0;
    for (; j0 + group <= n_vectors; j0 += group) {
      const double* x = vectors + j0 * n_cols;
      v4d lo[group], hi[group];
      for (std::size_t g = 0; g < group; ++g) lo[g] = hi[g] = v4d{0.0, 0.0, 0.0, 0.0};
      v4d a, b, c;
      for (std::size_t j = 0; j < whole; j += 8) {
        load4(row + j, a);
        load4(row + j + 4, b);
        for (std::size_t g = 0; g < group; ++g) {
          lo[g] = lo[g] + a * load4(x + g * n_cols + j, c);
          hi[g] = hi[g] + b * load4(x + g * n_cols + j + 4, c);
        }
      }
      for (std::size_t g = 0; g < group; ++g) {
        double t = sum_lanes(lo[g], hi[g]);
        for (std::size_t j = whole; j < n_cols; ++j) t = t + static_cast<double>(row[j]) * x[g * n_cols + j];
        scores[(j0 + g) * n_rows + r] = t;
      }
    }
    for (; j0 < n_vectors; ++j0) scores[j0 * n_rows + r] = row_dot(row, vectors + j0 * n_cols, n_cols);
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

// The leading eigenvectors of block' block (n_cols <= n_rows), from the
// cross-product of panels of rows widened to double, added in panel order:
// the block, which may hold many rows, is never copied whole.
template <class T>
Eigen::MatrixXd gram_axes(std::span<const T> block, std::uint64_t n_rows, std::uint64_t n_cols,
                          std::uint64_t n_pcs) {
  using Rows = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  const Eigen::Map<const Rows> x(block.data(), static_cast<Eigen::Index>(n_rows),
                                 static_cast<Eigen::Index>(n_cols));
  Eigen::MatrixXd gram = Eigen::MatrixXd::Zero(x.cols(), x.cols());
  RowMajor panel;
  for (std::uint64_t first = 0; first < n_rows; first += rows_per_block) {
    const auto count = static_cast<Eigen::Index>(std::min<std::uint64_t>(rows_per_block, n_rows - first));
    panel = x.middleRows(static_cast<Eigen::Index>(first), count).template cast<double>();
    gram.noalias() += panel.transpose() * panel;
  }
  return leading_vectors(gram, n_pcs, nullptr);
}

template <class T>
std::vector<double> exact_components(std::span<const T> block, std::uint64_t n_rows,
                                     std::uint64_t n_cols, std::uint64_t n_pcs) {
  using Rows = Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
  const Eigen::Map<const Rows> x(block.data(), static_cast<Eigen::Index>(n_rows),
                                 static_cast<Eigen::Index>(n_cols));
  if (n_cols <= n_rows) return project(block, n_rows, n_cols, gram_axes(block, n_rows, n_cols, n_pcs));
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
Result<Eigen::MatrixXd> lanczos_axes(std::span<const T> block, std::uint64_t n_rows, std::uint64_t n_cols,
                                     std::uint64_t n_pcs, std::span<const double> start) {
  CrossProduct<T> op(block, n_rows, n_cols);
  const auto nev = static_cast<Eigen::Index>(n_pcs);
  const auto ncv = static_cast<Eigen::Index>(std::min<std::uint64_t>(n_cols, 2 * n_pcs + 10));
  Spectra::SymEigsSolver<CrossProduct<T>> solver(op, nev, ncv);
  solver.init(start.data());
  solver.compute(Spectra::SortRule::LargestAlge, lanczos_max_restarts, lanczos_tolerance);
  if (solver.info() != Spectra::CompInfo::Successful) {
    return CoreError::invalid_argument("principal components did not converge");
  }
  return Eigen::MatrixXd(solver.eigenvectors());
}

template <class T>
Result<std::vector<double>> lanczos_components(std::span<const T> block, std::uint64_t n_rows,
                                               std::uint64_t n_cols, std::uint64_t n_pcs,
                                               std::span<const double> start) {
  auto vectors = lanczos_axes(block, n_rows, n_cols, n_pcs, start);
  if (!vectors) return vectors.error();
  return project(block, n_rows, n_cols, vectors.value());
}

// Each component's sign: its largest score in magnitude (the first of
// equal ones) is positive.
void fix_signs(std::span<double> scores, std::uint64_t n_rows, std::uint64_t n_pcs) {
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

Result<std::vector<double>> principal_axes(std::span<const float> block, std::uint64_t n_rows,
                                           std::uint64_t n_cols, std::uint64_t n_pcs,
                                           std::span<const double> start) {
  if (block.size() != n_rows * n_cols) throw InternalFault("block size does not match its shape");
  if (n_cols > n_rows) throw InternalFault("axes are fitted on at least as many rows as columns");
  if (n_pcs < 1 || n_pcs > std::min(n_rows - 1, n_cols)) {
    return CoreError::invalid_argument("cannot take " + decimal(n_pcs) + " components of " +
                                       decimal(n_rows) + " x " + decimal(n_cols) + " values");
  }
  Eigen::MatrixXd axes;
  if (3 * n_pcs >= n_cols) {
    axes = gram_axes(block, n_rows, n_cols, n_pcs);
  } else {
    if (start.size() < n_cols) throw InternalFault("start vector shorter than the columns");
    auto lanczos = lanczos_axes(block, n_rows, n_cols, n_pcs, start.first(n_cols));
    if (!lanczos) return lanczos.error();
    axes = std::move(lanczos).value();
  }
  return std::vector<double>(axes.data(), axes.data() + axes.size());
}

void project_rows(std::span<const float> rows, std::uint64_t n_cols, std::span<const double> axes,
                  std::uint64_t n_pcs, std::span<double> scores, std::uint64_t first) {
  const std::uint64_t n_rows = n_cols == 0 ? 0 : rows.size() / n_cols;
  const std::uint64_t n_total = n_pcs == 0 ? 0 : scores.size() / n_pcs;
  if (rows.size() != n_rows * n_cols || axes.size() != n_cols * n_pcs || scores.size() != n_total * n_pcs ||
      first + n_rows > n_total) {
    throw InternalFault("rows, axes and scores of different shapes");
  }
  if (n_rows == 0) return;
  row_kernels<float>().projections(rows.data(), n_total, n_cols, 0, n_rows, axes.data(), n_pcs,
                                   scores.data() + first);
}

void orient_components(std::span<double> scores, std::uint64_t n_rows, std::uint64_t n_pcs) {
  if (scores.size() != n_rows * n_pcs) throw InternalFault("scores of a different shape");
  fix_signs(scores, n_rows, n_pcs);
}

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
