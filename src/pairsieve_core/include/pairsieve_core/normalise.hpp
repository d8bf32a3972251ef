// Count checks, library sizes and the per-gene statistics of log-normalised
// values, for real cells and for artificial doublets built on the fly from
// their parents' columns.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "pairsieve_core/matrix.hpp"
#include "pairsieve_core/simulate.hpp"

namespace pairsieve {

// Every cell's counts are scaled to this library size before log1p.
inline constexpr double scale_factor = 1e4;

// The log-normalised value of a count in a cell whose library-size factor
// (scale_factor / library size) is `factor`.
inline double log_normalised(double count, double factor) { return std::log1p(count * factor); }

// log_normalised for the counts of one cell (or doublet). Whole and half
// counts below `table_size / 2`, which make up most entries, are read from a
// table of the same values; the others are computed. Either way the result
// is exactly log_normalised(count, factor).
class CellNormaliser {
 public:
  static constexpr int table_size = 128;

  explicit CellNormaliser(double factor) : factor_(factor) {
    for (int j = 0; j < table_size; ++j) table_[j] = log_normalised(j * 0.5, factor);
  }

  double operator()(double count) const {
    const double twice = count * 2.0;  // exact for every count in the table
    if (twice >= 0.0 && twice < table_size) {
      const int j = static_cast<int>(twice);
      if (j == twice) return table_[j];
    }
    return log_normalised(count, factor_);
  }

 private:
  double factor_;
  double table_[table_size];
};

// What is wrong with a stored value that is not a count.
enum class CountProblem { not_a_number, infinite, negative };

// The outcome of scanning stored counts, column by column.
struct CountScan {
  // The first stored value (in storage order) that is not a count: what is
  // wrong, its column and its position among the stored values. The scan
  // stops there.
  struct Bad {
    CountProblem problem;
    std::uint64_t cell;
    std::uint64_t position;
  };
  std::optional<Bad> bad;
  // The column of the first value that is not a whole number, when none is
  // bad. Fractions do not stop the scan: every step takes them as they are
  // (an artificial doublet's counts are halves already), so fractional
  // counts, such as ambient-corrected ones, are counts; whether a matrix of
  // fractions holds counts at all, rather than normalised values, is the
  // caller's judgement.
  std::optional<std::uint64_t> first_fraction_cell;
  // First column whose counts sum to zero (none stored, or only zeros);
  // only looked for when no value is bad.
  std::optional<std::uint64_t> first_empty_cell;
  bool has_stored_zero = false;
  // The largest stored value and the first column holding it (0 and none
  // when nothing is stored); only when no value is bad.
  double largest = 0;
  std::optional<std::uint64_t> largest_cell;
  // Sums of each column's and each row's stored values, in storage order;
  // empty when a value is bad.
  std::vector<double> column_totals;
  std::vector<double> row_totals;
};

// One pass over the stored counts: what is wrong with them, and their
// totals by column and by row.
CountScan scan_counts(const CscMatrix& counts);

// Sum of each column's stored values, in storage order.
std::vector<double> library_sizes(const CscMatrix& counts);

// Sums over cells of each gene's log-normalised values and of their squares,
// and the number of cells summed. Genes with no stored value have zeros.
struct GeneStats {
  std::vector<double> sum;
  std::vector<double> sum_squares;
  std::uint64_t n_cells = 0;
};

// Statistics of the cells of `counts`, with their library sizes. Each gene's
// sums are accumulated over fixed blocks of cells, then the blocks are added
// in block order, so they do not depend on the number of workers.
GeneStats real_gene_stats(const CscMatrix& counts, std::span<const double> library_sizes);

// Statistics of the artificial doublets of `pairs` (element-wise mean of the
// parents' counts, library size the mean of theirs), never stored. Same
// order of summation as real_gene_stats. Pairs must be in range, counts
// non-negative and library sizes positive (as the count checks ensure).
GeneStats doublet_gene_stats(const CscMatrix& counts, std::span<const double> library_sizes,
                             std::span<const ParentPair> pairs);

}  // namespace pairsieve
