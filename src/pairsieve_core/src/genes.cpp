/*
 * Turns per-gene sums into means and variances, picks the most variable genes, and builds dense
 * float rows of normalised, centred and scaled values for cells and simulated doublets. Points are
 * numbered cells first, then one doublet per parent pair. PointRows prepares the gene-to-column
 * map and the value of a zero count once, then fills any single row on demand, and scaled_block
 * fills many rows in parallel, with separate scratch space for each range of rows.
 */
#include "pairsieve_core/genes.hpp"

#include <algorithm>
#include <numeric>
#include <string>

#include "pairsieve_core/memory.hpp"
#include "pairsieve_core/pool.hpp"

namespace pairsieve {

// Sample variance from the sums alone, so at least two cells are needed. Values 1, 2, 3 have sum 6
// and sum of squares 14: mean 2, variance (14 - 3 * 4) / 2 = 1.
GeneMoments gene_moments(const GeneStats& s) {
  const auto n = static_cast<double>(s.n_cells);
  GeneMoments out{std::vector<double>(s.sum.size()), std::vector<double>(s.sum.size())};
  for (std::size_t g = 0; g < s.sum.size(); ++g) {
    const double mean = s.sum[g] / n;
    const double variance = (s.sum_squares[g] - n * (mean * mean)) / (n - 1);
    out.mean[g] = mean;
    // Rounding can leave a tiny negative difference for a gene that hardly varies.
    out.variance[g] = std::max(variance, 0.0);
  }
  return out;
}

GeneMoments merged_moments(const GeneStats& a, const GeneStats& b) {
  if (a.sum.size() != b.sum.size() || a.sum_squares.size() != a.sum.size() ||
      b.sum_squares.size() != b.sum.size()) {
    throw InternalFault("statistics of different genes");
  }
  // Sums and cell counts add up across the two sets, whereas means and variances would not; the
  // moments are therefore taken only after pooling.
  GeneStats both{std::vector<double>(a.sum.size()), std::vector<double>(a.sum.size()),
                 a.n_cells + b.n_cells};
  for (std::size_t g = 0; g < a.sum.size(); ++g) {
    both.sum[g] = a.sum[g] + b.sum[g];
    both.sum_squares[g] = a.sum_squares[g] + b.sum_squares[g];
  }
  return gene_moments(both);
}

// Strict increase also rules out duplicates, which matters because PointRows gives each gene a
// single column. An empty list passes.
std::optional<CoreError> check_gene_list(std::span<const std::uint64_t> genes, std::uint64_t n_rows) {
  for (std::size_t j = 0; j < genes.size(); ++j) {
    if (genes[j] >= n_rows) {
      return CoreError::invalid_argument("gene " + std::to_string(genes[j]) + " out of range for " +
                                         std::to_string(n_rows) + " genes");
    }
    if (j > 0 && genes[j] <= genes[j - 1]) {
      return CoreError::invalid_argument("gene list must be strictly increasing");
    }
  }
  return std::nullopt;
}

// Returns gene indices in ascending order, fewer than n_genes when not enough genes vary.
std::vector<std::uint64_t> select_genes(std::span<const double> variance, std::uint64_t n_genes) {
  std::vector<std::uint64_t> varying;
  for (std::uint64_t g = 0; g < variance.size(); ++g) {
    if (variance[g] > min_gene_variance) varying.push_back(g);
  }
  if (varying.size() <= n_genes) return varying;
  // The stable sort lets the lower index win a tie at the cut, so the choice is deterministic. If
  // variances 3, 5, 3 all pass the floor and two genes are wanted, genes 1 and 0 are kept and
  // returned as 0, 1.
  std::stable_sort(varying.begin(), varying.end(),
                   [&](std::uint64_t x, std::uint64_t y) { return variance[x] > variance[y]; });
  varying.resize(n_genes);
  std::sort(varying.begin(), varying.end());
  return varying;
}

// In column_of_, the value genes.size() marks a gene that is not listed; it is one past the last
// real column.
PointRows::PointRows(const CscMatrix& counts, std::span<const double> library_sizes,
                     std::span<const ParentPair> pairs, std::span<const std::uint64_t> genes,
                     std::span<const double> mean, std::span<const double> sd)
    : counts_(counts), library_sizes_(library_sizes), pairs_(pairs), mean_(mean), sd_(sd),
      column_of_(counts.n_rows(), static_cast<std::int32_t>(genes.size())), zero_row_(genes.size()),
      unscaled_(true) {
  if (mean.size() != genes.size() || sd.size() != genes.size()) {
    throw InternalFault("a gene's centre or scale is missing");
  }
  for (std::size_t j = 0; j < genes.size(); ++j) {
    column_of_[genes[j]] = static_cast<std::int32_t>(j);
    // What a normalised value of zero becomes: mean 2 and sd 4 give -0.5. Rows start from these,
    // so absent entries need no arithmetic.
    zero_row_[j] = static_cast<float>((0.0 - mean[j]) / sd[j]);
    unscaled_ = unscaled_ && mean[j] == 0.0 && sd[j] == 1.0;
  }
}

// Leaves the column's listed genes, as output columns and raw counts, in the first n slots of the
// scratch and returns n. The next call with the same scratch overwrites them.
std::size_t PointRows::listed_entries(std::uint64_t c, Scratch& scratch) const {
  const auto [rows, values] = counts_.column(c);
  if (scratch.columns.size() < rows.size()) {
    scratch.columns.resize(rows.size());
    scratch.counts.resize(rows.size());
  }
  const auto spare = static_cast<std::int32_t>(width());
  std::int32_t* columns = scratch.columns.data();
  double* kept = scratch.counts.data();
  // Every entry is written, and only those of listed genes advance.
  std::size_t n = 0;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const std::int32_t j = column_of_[static_cast<std::size_t>(rows[k])];
    columns[n] = j;
    kept[n] = values[k];
    // With three listed genes (spare 3), columns 1, 3, 0 are written to slots 0, 1 and 1: the
    // unlisted 3 is overwritten and n ends at 2. As n never passes k, the writes stay in bounds.
    n += static_cast<std::size_t>(j != spare);
  }
  return n;
}

void PointRows::fill(std::uint64_t p, float* row, Scratch& scratch) const {
  // Chosen once per row, so the inner loops never test it; with mean 0 and sd 1 both variants give
  // the same values.
  if (unscaled_) {
    fill_as<true>(p, row, scratch);
  } else {
    fill_as<false>(p, row, scratch);
  }
}

template <bool Unscaled>
void PointRows::fill_as(std::uint64_t p, float* row, Scratch& scratch) const {
  const std::size_t width = zero_row_.size();
  const auto scaled = [&](double value, std::size_t j) {
    return Unscaled ? static_cast<float>(value) : static_cast<float>((value - mean_[j]) / sd_[j]);
  };
  const std::uint64_t n_cells = counts_.n_cols();
  if (p < n_cells) {
    std::copy(zero_row_.begin(), zero_row_.end(), row);
    const CellNormaliser normalise(scale_factor / library_sizes_[p]);
    const std::size_t n = listed_entries(p, scratch);
    for (std::size_t i = 0; i < n; ++i) {
      const auto j = static_cast<std::size_t>(scratch.columns[i]);
      row[j] = scaled(normalise(scratch.counts[i]), j);
    }
    return;
  }
  // The doublet's count of a gene is the mean of its parents' counts,
  // (a + b) * 0.5, as merge_parents gives it: summing each parent's count
  // into a zeroed slot gives a + b exactly (and a alone as a + 0). A zero
  // count, stored or not, takes the gene's zero value.
  const ParentPair pair = pairs_[p - n_cells];
  // The library size is averaged like the counts: parents of 1000 and 3000 make a doublet of 2000.
  const CellNormaliser normalise(scale_factor /
                                 ((library_sizes_[pair.first] + library_sizes_[pair.second]) * 0.5));
  // Must hold a zero for each column on entry; the last loop restores that for the next doublet
  // filled with this scratch.
  double* summed = scratch.summed.data();
  for (const std::uint64_t parent : {pair.first, pair.second}) {
    const std::size_t n = listed_entries(parent, scratch);
    // A pair naming the same cell twice adds its counts twice, and halving gives them back.
    for (std::size_t i = 0; i < n; ++i) summed[scratch.columns[i]] += scratch.counts[i];
  }
  for (std::size_t j = 0; j < width; ++j) {
    const double count = summed[j] * 0.5;
    row[j] = count > 0.0 ? scaled(normalise(count), j) : zero_row_[j];
    summed[j] = 0.0;
  }
}

// An empty list of points means every point, in order; otherwise row r holds points[r].
DenseBlock scaled_block(const PointRows& rows, std::span<const std::uint64_t> points) {
  const std::size_t width = rows.width();
  const std::uint64_t n_rows = points.empty() ? rows.n_points() : points.size();
  // Left uninitialised: every row is written in full below, by the worker
  // that fills it, so its pages are touched once.
  DenseBlock block{std::unique_ptr<float[]>(new float[n_rows * width]), n_rows, width};
  prefer_huge_pages(block.values.get(), n_rows * width * sizeof(float));
  parallel_for(n_rows, [&](std::size_t begin, std::size_t end) {
    // fill writes to its scratch, so ranges running at the same time must not share one.
    PointRows::Scratch scratch = rows.scratch();
    for (std::size_t r = begin; r < end; ++r) {
      const std::uint64_t p = points.empty() ? r : points[r];
      // Checked before filling because a larger p would index past the end of the pairs.
      if (p >= rows.n_points()) throw InternalFault("point out of range");
      rows.fill(p, block.values.get() + r * width, scratch);
    }
  });
  return block;
}

DenseBlock scaled_block(const CscMatrix& counts, std::span<const double> library_sizes,
                        std::span<const ParentPair> pairs, std::span<const std::uint64_t> genes,
                        std::span<const double> mean, std::span<const double> sd) {
  // The temporary PointRows lives until the call returns, and the block owns its values, so
  // nothing returned refers back to it.
  return scaled_block(PointRows(counts, library_sizes, pairs, genes, mean, sd));
}

}  // namespace pairsieve
