// Artificial doublets: columns built from parent pairs, the number of
// doublets for a target proportion, and seeded drawing of parent pairs.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "pairsieve_core/error.hpp"
#include "pairsieve_core/matrix.hpp"

namespace pairsieve {

// 0-based parent cells (a, b) of one doublet.
using ParentPair = std::pair<std::uint64_t, std::uint64_t>;

// Stored entries of one doublet column, rows strictly increasing.
struct DoubletColumn {
  std::vector<std::int32_t> rows;
  std::vector<double> values;
};

// The element-wise mean of columns a and b: every row stored in either parent
// is stored, with value (a + b) * 0.5, a missing entry counting as zero.
// Both indices must be below counts.n_cols().
DoubletColumn doublet_column(const CscMatrix& counts, ParentPair pair);

// Merges the two parent columns of `pair` like sorted lists and hands every
// emitted (row, value) to `emit`, the value already halved. Rows present in
// both parents get (a + b) * 0.5; every stored row is kept, even when its
// mean is zero.
template <class Emit>
inline void merge_parents(const CscMatrix& counts, ParentPair pair, Emit emit) {
  const auto [rows_a, values_a] = counts.column(pair.first);
  const auto [rows_b, values_b] = counts.column(pair.second);
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < rows_a.size() || j < rows_b.size()) {
    if (j == rows_b.size() || (i < rows_a.size() && rows_a[i] < rows_b[j])) {
      emit(rows_a[i], values_a[i] * 0.5);
      ++i;
    } else if (i == rows_a.size() || rows_b[j] < rows_a[i]) {
      emit(rows_b[j], values_b[j] * 0.5);
      ++j;
    } else {
      emit(rows_a[i], (values_a[i] + values_b[j]) * 0.5);
      ++i;
      ++j;
    }
  }
}

// None when every cell of `pairs` is below n_cells, else "pair (a, b) out of
// range for N cells" for the first that is not.
std::optional<CoreError> check_pairs(std::span<const ParentPair> pairs, std::uint64_t n_cells);

// One doublet column per pair, in pair order, merged in parallel on the
// current pool. Fails with "pair (a, b) out of range for N cells" before any
// work, or "T non-zeros do not fit the matrix index type".
Result<OwnedCscMatrix> build_doublets(const CscMatrix& counts, std::span<const ParentPair> pairs);

// Number of doublets that makes them a proportion pN of all cells:
// round-half-even(n / (1 - pN) - n), saturated to the unsigned range. Fails
// with "pN must be in [0, 1), got X".
Result<std::uint64_t> doublet_count(std::uint64_t n_cells, double pN);

// One ChaCha block: the 16 output words for a 256-bit key, a 64-bit block
// counter (state words 12, 13) and a 64-bit stream number (words 14, 15),
// after `rounds` rounds; rounds must be even.
std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint32_t, 8>& key,
                                           std::uint64_t counter, std::uint64_t stream,
                                           unsigned rounds);

// The ChaCha key of a 64-bit seed: eight PCG32 XSH-RR outputs, each taken
// from the state after its step.
std::array<std::uint32_t, 8> chacha_key_from_seed(std::uint64_t seed);

// ChaCha keystream generator with 8 rounds, keyed from a 64-bit seed,
// 64-bit block counter and stream 0; yields 32-bit words in block order.
class ChaCha8 {
 public:
  explicit ChaCha8(std::uint64_t seed);
  std::uint32_t next_u32();
  std::uint64_t next_u64();  // two words, the earlier one the low half

 private:
  void refill();
  std::array<std::uint32_t, 8> key_;
  std::uint64_t counter_ = 0;
  std::array<std::uint32_t, 16> block_{};
  unsigned position_ = 16;
};

// Uniform index in 0 .. n - 1 by widening multiplication, taking a second
// draw only when the first product's low half is above 2^w - n; 32-bit
// draws when n < 2^32, otherwise 64-bit draws. n must be at least 1.
std::uint64_t uniform_index(ChaCha8& rng, std::uint64_t n);

// n_doublets pairs of cells drawn uniformly from 0 .. n_cells - 1 with a
// ChaCha8 generator keyed from `seed`, a before b in each pair. Fails with
// "expression matrix has no cells" when n_cells is 0.
Result<std::vector<ParentPair>> sample_parent_pairs(std::uint64_t n_cells, std::uint64_t n_doublets,
                                                    std::uint64_t seed);

}  // namespace pairsieve
