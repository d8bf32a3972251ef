#include "pairsieve_core/coexpression.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>

#include "pairsieve_core/pool.hpp"

namespace pairsieve {

namespace {

constexpr std::int32_t not_listed = -1;

// Number of cells detecting both genes: set bits of the AND of two rows.
// Built twice, and picked at load time, so that machines with the popcount
// instruction use it while the default build still runs on any x86-64. (The
// load-time choice runs before ThreadSanitizer's runtime is ready, so its
// builds keep the one portable version.)
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("popcnt", "default")))
#endif
std::uint64_t common_bits(const std::uint64_t* a, const std::uint64_t* b, std::size_t words) {
  std::uint64_t both = 0;
  for (std::size_t w = 0; w < words; ++w) both += static_cast<std::uint64_t>(std::popcount(a[w] & b[w]));
  return both;
}

// Sum of row[index[b]] over b in [0, n), in four interleaved partial sums
// (b mod 4) added in a fixed order: the same value on every run.
double gathered_sum(const float* row, const std::size_t* index, std::size_t n) {
  double part[4] = {0, 0, 0, 0};
  std::size_t b = 0;
  for (; b + 4 <= n; b += 4) {
    part[0] += row[index[b]];
    part[1] += row[index[b + 1]];
    part[2] += row[index[b + 2]];
    part[3] += row[index[b + 3]];
  }
  for (; b < n; ++b) part[b % 4] += row[index[b]];
  return (part[0] + part[1]) + (part[2] + part[3]);
}

// Position of each row of `counts` in `genes`, or not_listed.
Result<std::vector<std::int32_t>> gene_positions(const CscMatrix& counts,
                                                 std::span<const std::uint64_t> genes) {
  std::vector<std::int32_t> position(counts.n_rows(), not_listed);
  for (std::size_t g = 0; g < genes.size(); ++g) {
    if (genes[g] >= counts.n_rows()) {
      return CoreError::invalid_argument("gene " + std::to_string(genes[g]) + " out of range for " +
                                         std::to_string(counts.n_rows()) + " genes");
    }
    if (g > 0 && genes[g] <= genes[g - 1]) {
      return CoreError::invalid_argument("gene list must be strictly increasing");
    }
    position[genes[g]] = static_cast<std::int32_t>(g);
  }
  return position;
}

}  // namespace

Result<std::vector<float>> coexpression_weights(const CscMatrix& counts,
                                                std::span<const std::uint64_t> genes) {
  auto positions = gene_positions(counts, genes);
  if (!positions) return positions.error();
  const std::vector<std::int32_t>& position = positions.value();
  const std::size_t n_genes = genes.size();
  const std::uint64_t n_cells = counts.n_cols();
  const std::size_t words = static_cast<std::size_t>((n_cells + 63) / 64);

  // One bit per (gene, cell). A piece of the map owns whole 64-cell words,
  // so no two pieces write the same word.
  std::vector<std::uint64_t> bits(n_genes * words, 0);
  parallel_for(words, [&](std::size_t begin, std::size_t end) {
    for (std::uint64_t c = begin * 64; c < std::min<std::uint64_t>(end * 64, n_cells); ++c) {
      const auto [rows, values] = counts.column(c);
      for (std::size_t e = 0; e < rows.size(); ++e) {
        const std::int32_t g = position[static_cast<std::size_t>(rows[e])];
        if (g != not_listed && values[e] > 0) {
          bits[static_cast<std::size_t>(g) * words + c / 64] |= std::uint64_t{1} << (c % 64);
        }
      }
    }
  });

  std::vector<double> detected(n_genes, 0.0);
  for (std::size_t g = 0; g < n_genes; ++g) {
    std::uint64_t d = 0;
    for (std::size_t w = 0; w < words; ++w) d += static_cast<std::uint64_t>(std::popcount(bits[g * words + w]));
    detected[g] = static_cast<double>(d);
  }

  const double n = static_cast<double>(n_cells);
  if (n_cells == 0) return std::vector<float>(n_genes * n_genes, 0.0f);
  std::vector<float> weights(n_genes * n_genes, 0.0f);
  parallel_for(n_genes, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      for (std::size_t j = i + 1; j < n_genes; ++j) {
        const std::uint64_t both = common_bits(&bits[i * words], &bits[j * words], words);
        const double p = (detected[i] / n) * (detected[j] / n);
        const double expected = n * p;
        const double variance = expected * (1.0 - p);
        if (variance <= 0) continue;
        const double z = (expected - static_cast<double>(both)) / std::sqrt(variance);
        if (z > 0) weights[i * n_genes + j] = static_cast<float>(z);
      }
    }
  });
  for (std::size_t i = 0; i < n_genes; ++i) {
    for (std::size_t j = i + 1; j < n_genes; ++j) weights[j * n_genes + i] = weights[i * n_genes + j];
  }
  return weights;
}

Result<std::vector<double>> coexpression_scores(const CscMatrix& counts,
                                                std::span<const std::uint64_t> genes,
                                                std::span<const float> weights) {
  auto positions = gene_positions(counts, genes);
  if (!positions) return positions.error();
  const std::vector<std::int32_t>& position = positions.value();
  const std::size_t n_genes = genes.size();
  if (weights.size() != n_genes * n_genes) {
    return CoreError::invalid_argument("weights (" + std::to_string(weights.size()) + ") do not match " +
                                       std::to_string(n_genes) + " genes");
  }
  std::vector<double> scores(counts.n_cols(), 0.0);
  parallel_for(counts.n_cols(), [&](std::size_t begin, std::size_t end) {
    std::vector<std::size_t> seen;
    seen.reserve(n_genes);
    for (std::size_t c = begin; c < end; ++c) {
      seen.clear();
      const auto [rows, values] = counts.column(c);
      // Rows increase within a column and positions follow gene order, so
      // `seen` is increasing and each pair is visited once, as (lower, higher).
      for (std::size_t e = 0; e < rows.size(); ++e) {
        const std::int32_t g = position[static_cast<std::size_t>(rows[e])];
        if (g != not_listed && values[e] > 0) seen.push_back(static_cast<std::size_t>(g));
      }
      double sum = 0;
      for (std::size_t a = 0; a < seen.size(); ++a) {
        sum += gathered_sum(weights.data() + seen[a] * n_genes, seen.data() + a + 1,
                            seen.size() - a - 1);
      }
      const double pairs = static_cast<double>(seen.size()) * (static_cast<double>(seen.size()) - 1) / 2;
      scores[c] = pairs > 0 ? sum / pairs : 0.0;
    }
  });
  return scores;
}

}  // namespace pairsieve
