/*
 * Makes artificial doublets from a sparse count matrix: how many to add, which two cells each one
 * joins, and the merged columns themselves. The pairs come from a ChaCha stream keyed by the seed,
 * so the order and number of words drawn decide every pair. Building takes two parallel passes
 * over the pairs, one sizing the columns and one filling them, with a serial running sum between
 * them that gives each column its own slice. Bad arguments come back as error results, while
 * broken internal preconditions throw.
 */
#include "pairsieve_core/simulate.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include "pairsieve_core/format.hpp"
#include "pairsieve_core/memory.hpp"
#include "pairsieve_core/pool.hpp"

namespace pairsieve {

// ---------------------------------------------------------------------------
// Doublet columns from parent pairs

namespace {

// Number of entries the merge of `pair` emits: the size of the union of the
// parents' rows.
std::uint64_t merged_size(const CscMatrix& counts, ParentPair pair) {
  const auto rows_a = counts.column(pair.first).first;
  const auto rows_b = counts.column(pair.second).first;
  std::size_t i = 0;
  std::size_t j = 0;
  std::uint64_t shared = 0;
  // Walks both row lists in step, so each must be strictly ascending. Rows {0, 2, 5} and {2, 3}
  // share one row, giving 3 + 2 - 1 = 4. Whatever remains of the longer walk cannot be shared, so
  // the loop may stop at the first exhausted list. The result must equal the number of entries
  // merge_parents emits, because build_doublets places columns by it.
  while (i < rows_a.size() && j < rows_b.size()) {
    if (rows_a[i] < rows_b[j]) {
      ++i;
    } else if (rows_b[j] < rows_a[i]) {
      ++j;
    } else {
      ++shared;
      ++i;
      ++j;
    }
  }
  return rows_a.size() + rows_b.size() - shared;
}

}  // namespace

DoubletColumn doublet_column(const CscMatrix& counts, ParentPair pair) {
  DoubletColumn out;
  // An upper bound, reached when the parents have no row in common; it spares regrowth during the
  // merge.
  const std::size_t most = counts.column(pair.first).first.size() + counts.column(pair.second).first.size();
  out.rows.reserve(most);
  out.values.reserve(most);
  merge_parents(counts, pair, [&](std::int32_t row, double value) {
    out.rows.push_back(row);
    out.values.push_back(value);
  });
  return out;
}

// Reports the first bad pair in list order. An empty list passes, and so does a cell paired with
// itself.
std::optional<CoreError> check_pairs(std::span<const ParentPair> pairs, std::uint64_t n_cells) {
  for (const auto& [a, b] : pairs) {
    if (a >= n_cells || b >= n_cells) {
      return CoreError::invalid_argument("pair (" + decimal(a) + ", " + decimal(b) +
                                         ") out of range for " + decimal(n_cells) + " cells");
    }
  }
  return std::nullopt;
}

Result<OwnedCscMatrix> build_doublets(const CscMatrix& counts, std::span<const ParentPair> pairs) {
  const std::uint64_t n_cells = counts.n_cols();
  if (auto error = check_pairs(pairs, n_cells)) return *error;

  // Every doublet column is merged straight into its final place: first the
  // size of each column, in parallel, then its offset by a running sum, then
  // the merge into that slice, in parallel. No column is held twice, which
  // keeps memory at one result and spares a copy of every entry.
  const std::size_t n_doublets = pairs.size();
  std::vector<std::uint64_t> sizes(n_doublets);
  parallel_for(n_doublets, [&](std::size_t begin, std::size_t end) {
    for (std::size_t c = begin; c < end; ++c) {
      stop_if_cancelled();
      sizes[c] = merged_size(counts, pairs[c]);
    }
  });
  std::uint64_t total = 0;
  for (std::uint64_t size : sizes) total += size;
  constexpr std::uint64_t max_entries = std::numeric_limits<std::int32_t>::max();
  // Offsets are stored as 32-bit integers, so the total has to be checked before the narrowing
  // casts below.
  if (total > max_entries) {
    return CoreError::invalid_argument(decimal(total) +
                                       " non-zeros do not fit the matrix index type");
  }

  std::vector<std::int32_t> indptr(n_doublets + 1);
  for (std::size_t c = 0; c < n_doublets; ++c) {
    // Sizes 3, 0, 2 give offsets 0, 3, 3, 5; a doublet of two empty parents simply repeats the
    // offset.
    indptr[c + 1] = static_cast<std::int32_t>(indptr[c] + static_cast<std::int64_t>(sizes[c]));
  }
  sizes = {};
  std::vector<std::int32_t> indices = large_vector<std::int32_t>(total);
  std::vector<double> values = large_vector<double>(total);
  parallel_for(n_doublets, [&](std::size_t begin, std::size_t end) {
    for (std::size_t c = begin; c < end; ++c) {
      stop_if_cancelled();
      // Column c writes from indptr[c] up to indptr[c + 1]. These slices do not overlap, so the
      // threads need no lock.
      std::size_t at = static_cast<std::size_t>(indptr[c]);
      merge_parents(counts, pairs[c], [&](std::int32_t row, double value) {
        indices[at] = row;
        values[at] = value;
        ++at;
      });
    }
  });
  return OwnedCscMatrix::from_parts(counts.n_rows(), n_doublets, std::move(indptr),
                                    std::move(indices), std::move(values));
}

// ---------------------------------------------------------------------------
// Number of doublets

namespace {

// Nearest integer, halves going to the even neighbour.
double round_half_even(double x) {
  // 2.5 becomes 2 * round(1.25) = 2 and 3.5 becomes 2 * round(1.75) = 4, where std::round alone
  // would turn 2.5 into 3.
  if (x - std::floor(x) == 0.5) return 2.0 * std::round(x / 2.0);
  return std::round(x);
}

}  // namespace

Result<std::uint64_t> doublet_count(std::uint64_t n_cells, double pN) {
  // Written as a negated range test so that NaN is refused too; pN = 1 would divide by zero below.
  if (!(pN >= 0.0 && pN < 1.0)) {
    return CoreError::invalid_argument("pN must be in [0, 1), got " + plain_decimal(pN));
  }
  const auto n = static_cast<double>(n_cells);
  // pN is the doublets' share of the enlarged set, not of the real cells: 3000 cells at 0.25 give
  // 3000 / 0.75 - 3000 = 1000, a quarter of 4000.
  const double x = round_half_even(n / (1.0 - pN) - n);
  if (!(x >= 0.0)) return std::uint64_t{0};  // negative or NaN
  // 2^64 is the smallest double above the unsigned range.
  if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

// ---------------------------------------------------------------------------
// Seeded generator and parent sampling

namespace {

// Mixes four words in place by wrapping 32-bit additions, xors and rotations. Each step reads the
// result of the one before, so their order is fixed.
void quarter_round(std::array<std::uint32_t, 16>& s, int a, int b, int c, int d) {
  s[a] += s[b];
  s[d] = std::rotl(s[d] ^ s[a], 16);
  s[c] += s[d];
  s[b] = std::rotl(s[b] ^ s[c], 12);
  s[a] += s[b];
  s[d] = std::rotl(s[d] ^ s[a], 8);
  s[c] += s[d];
  s[b] = std::rotl(s[b] ^ s[c], 7);
}

}  // namespace

std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint32_t, 8>& key,
                                           std::uint64_t counter, std::uint64_t stream,
                                           unsigned rounds) {
  if (rounds % 2 != 0) throw InternalFault("ChaCha rounds must be even");
  // "expand 32-byte k" as four little-endian words.
  std::array<std::uint32_t, 16> input = {
      0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u,
      key[0],      key[1],      key[2],      key[3],
      key[4],      key[5],      key[6],      key[7],
      static_cast<std::uint32_t>(counter), static_cast<std::uint32_t>(counter >> 32),
      static_cast<std::uint32_t>(stream),  static_cast<std::uint32_t>(stream >> 32)};
  std::array<std::uint32_t, 16> s = input;
  // Each pass does two rounds, one over columns and one over diagonals, which is why an odd count
  // is refused above.
  for (unsigned r = 0; r < rounds; r += 2) {
    quarter_round(s, 0, 4, 8, 12);  // columns
    quarter_round(s, 1, 5, 9, 13);
    quarter_round(s, 2, 6, 10, 14);
    quarter_round(s, 3, 7, 11, 15);
    quarter_round(s, 0, 5, 10, 15);  // diagonals
    quarter_round(s, 1, 6, 11, 12);
    quarter_round(s, 2, 7, 8, 13);
    quarter_round(s, 3, 4, 9, 14);
  }
  // Without adding the input back, the rounds could be run backwards from the output to the key.
  for (std::size_t k = 0; k < 16; ++k) s[k] += input[k];
  return s;
}

// Stretches the 64-bit seed to eight key words. The state advances before each output, and its top
// five bits choose a rotation of 0 to 31. Changing any step changes every sequence drawn from a
// given seed.
std::array<std::uint32_t, 8> chacha_key_from_seed(std::uint64_t seed) {
  std::array<std::uint32_t, 8> key{};
  std::uint64_t s = seed;
  for (std::uint32_t& word : key) {
    s = s * 6364136223846793005ULL + 11634580027462260723ULL;
    const auto xorshifted = static_cast<std::uint32_t>(((s >> 18) ^ s) >> 27);
    word = std::rotr(xorshifted, static_cast<int>(s >> 59));
  }
  return key;
}

ChaCha8::ChaCha8(std::uint64_t seed) : key_(chacha_key_from_seed(seed)) {}

void ChaCha8::refill() {
  // The counter is the block number; advancing it after each block keeps the next one from
  // repeating the same words.
  block_ = chacha_block(key_, counter_, 0, 8);
  ++counter_;
  position_ = 0;
}

std::uint32_t ChaCha8::next_u32() {
  if (position_ == block_.size()) refill();
  return block_[position_++];
}

std::uint64_t ChaCha8::next_u64() {
  // Two separate statements fix the low word as the first drawn; inside one expression the order
  // of the calls would be unspecified.
  const std::uint64_t low = next_u32();
  const std::uint64_t high = next_u32();
  return (high << 32) | low;
}

// Scales a random word to 0..n-1 by taking the high half of word * n. With n = 6, the word 2^31
// gives 3 * 2^32, hence index 3. A call uses one or two 32-bit words for small n and two or four
// for large n, so changing a range can shift all later draws.
std::uint64_t uniform_index(ChaCha8& rng, std::uint64_t n) {
  if (n == 0) throw InternalFault("uniform draw from an empty range");
  if (n <= std::numeric_limits<std::uint32_t>::max()) {
    const std::uint64_t product = std::uint64_t{rng.next_u32()} * n;
    std::uint64_t index = product >> 32;
    const auto low = static_cast<std::uint32_t>(product);
    // Below the threshold the second word's contribution cannot carry into
    // the index; above it, it may, so it is drawn to decide.
    if (low > static_cast<std::uint32_t>((std::uint64_t{1} << 32) - n)) {
      // next_high is at most n - 1, so a carry needs low above 2^32 - n. The largest word leaves
      // low at exactly 2^32 - n, so the index stays below n.
      const std::uint64_t next_high = (std::uint64_t{rng.next_u32()} * n) >> 32;
      if (std::uint64_t{low} + next_high >= (std::uint64_t{1} << 32)) ++index;
    }
    return index;
  }
  using u128 = unsigned __int128;
  const u128 product = u128{rng.next_u64()} * n;
  auto index = static_cast<std::uint64_t>(product >> 64);
  const auto low = static_cast<std::uint64_t>(product);
  if (low > 0 - n) {  // 2^64 - n
    const auto next_high = static_cast<std::uint64_t>((u128{rng.next_u64()} * n) >> 64);
    if (u128{low} + next_high >= (u128{1} << 64)) ++index;
  }
  return index;
}

Result<std::vector<ParentPair>> sample_parent_pairs(std::uint64_t n_cells, std::uint64_t n_doublets,
                                                    std::uint64_t seed) {
  if (n_cells == 0) return CoreError::invalid_argument("expression matrix has no cells");
  ChaCha8 rng(seed);
  std::vector<ParentPair> pairs;
  pairs.reserve(n_doublets);
  for (std::uint64_t d = 0; d < n_doublets; ++d) {
    // Parent a is drawn before b, and the two may be the same cell. For a fixed seed and n_cells,
    // a larger n_doublets extends the same list.
    const std::uint64_t a = uniform_index(rng, n_cells);
    const std::uint64_t b = uniform_index(rng, n_cells);
    pairs.emplace_back(a, b);
  }
  return pairs;
}

}  // namespace pairsieve
