/*
 * Checks the making of artificial doublets from pairs of cells: averaging two sparse columns,
 * building the whole matrix, deciding how many to make and drawing the pairs from a seeded ChaCha8
 * stream. Two of these steps are compared with a plainer model kept here: dense_mean averages
 * dense vectors, and Replay recomputes the drawn indices by long multiplication. Replay takes its
 * words from ChaCha8 itself, so it cannot notice a wrong stream; the block and fixed-output checks
 * do that. The fixed tables also pin exact results for given seeds, so a change in key derivation,
 * word order or draw width shows up.
 */
#include "pairsieve_core/simulate.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace pairsieve {
namespace {

using testing_support::run_with_threads;

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();

// A random count matrix held in its own arrays. About half the positions are
// stored; stored values include explicit zeros, negatives and pairs that
// cancel, and some columns are empty.
struct RandomCounts {
  // Column c occupies entries indptr[c] up to but not including indptr[c + 1], hence the leading 0
  // and a final length of n_cols + 1.
  std::vector<std::int32_t> indptr{0};
  std::vector<std::int32_t> indices;
  std::vector<double> values;
  std::uint64_t n_rows;
  std::uint64_t n_cols;

  RandomCounts(std::uint64_t rows, std::uint64_t cols, unsigned seed) : n_rows(rows), n_cols(cols) {
    std::mt19937 gen(seed);
    // The last two entries probe the ends of the double range: the sum of two 1e300 is still
    // finite, while 5e-324 is the smallest positive double and half of it rounds to 0.
    const double palette[] = {0.0, 1.0, 2.0, -2.0, 3.0, 0.1, -0.7, 1e300, 5e-324};
    for (std::uint64_t c = 0; c < cols; ++c) {
      const bool empty = gen() % 5 == 0;
      for (std::uint64_t r = 0; r < rows && !empty; ++r) {
        if (gen() % 2 == 0) continue;
        indices.push_back(static_cast<std::int32_t>(r));
        values.push_back(palette[gen() % std::size(palette)]);
      }
      // This runs for empty columns too, since a repeated offset is what marks a column as empty.
      indptr.push_back(static_cast<std::int32_t>(indices.size()));
    }
  }

  CscMatrix view() const {
    return CscMatrix::create(n_rows, n_cols, indptr, indices, values).value();
  }

  // Column c as a dense vector, with a flag for each stored position.
  void dense(std::uint64_t c, std::vector<double>& x, std::vector<bool>& stored) const {
    // Both buffers are resized and cleared first, so a caller may reuse them. The flags are needed
    // because a stored 0.0 and an absent entry look the same in x.
    x.assign(n_rows, 0.0);
    stored.assign(n_rows, false);
    for (auto k = indptr[c]; k < indptr[c + 1]; ++k) {
      x[indices[k]] = values[k];
      stored[indices[k]] = true;
    }
  }
};

// The mean of two dense parent columns, keeping every position stored in
// either parent.
DoubletColumn dense_mean(const RandomCounts& m, ParentPair pair) {
  std::vector<double> a, b;
  std::vector<bool> in_a, in_b;
  m.dense(pair.first, a, in_a);
  m.dense(pair.second, b, in_b);
  DoubletColumn out;
  for (std::uint64_t r = 0; r < m.n_rows; ++r) {
    // A position is kept for being stored, whatever its value: 2 and -2 leave an explicit 0 in the
    // result.
    if (!in_a[r] && !in_b[r]) continue;
    out.rows.push_back(static_cast<std::int32_t>(r));
    // The sum comes before the halving: two parents of 5e-324 give 5e-324 this way, but halving
    // each first would give 0. The bitwise comparisons hold doublet_column to the same result.
    out.values.push_back((a[r] + b[r]) * 0.5);
  }
  return out;
}

std::vector<std::uint64_t> bits(const std::vector<double>& v) {
  std::vector<std::uint64_t> out;
  for (double x : v) out.push_back(std::bit_cast<std::uint64_t>(x));
  return out;
}

// ---------------------------------------------------------------------------
// Doublet columns

TEST(DoubletColumn, EqualsTheDenseMeanOfItsParents) {
  for (unsigned seed : {1u, 2u, 3u}) {
    const RandomCounts m(17, 12, seed);
    const CscMatrix counts = m.view();
    for (std::uint64_t a = 0; a < m.n_cols; ++a) {
      for (std::uint64_t b = 0; b < m.n_cols; ++b) {
        SCOPED_TRACE(testing::Message() << "seed " << seed << " pair " << a << ", " << b);
        const DoubletColumn got = doublet_column(counts, {a, b});
        const DoubletColumn want = dense_mean(m, {a, b});
        ASSERT_EQ(got.rows, want.rows);
        ASSERT_EQ(bits(got.values), bits(want.values));
      }
    }
  }
}

TEST(DoubletColumn, ParentOutOfRangeIsAFault) {
  const RandomCounts m(3, 2, 1);
  // Cells 0 and 1 exist, so 2 is the first bad index, tried in each position. This call throws,
  // whereas build_doublets returns an error value for such a pair.
  EXPECT_THROW(doublet_column(m.view(), {0, 2}), InternalFault);
  EXPECT_THROW(doublet_column(m.view(), {2, 0}), InternalFault);
}

// ---------------------------------------------------------------------------
// Building the doublet matrix

TEST(BuildDoublets, SmallMatrixGivesTheMeansInPairOrder) {
  // Cells as columns of a 4-gene matrix:
  //   cell 0: gene 0 = 3, gene 2 = 2     cell 1: gene 0 = 1, gene 2 = -2
  //   cell 2: (empty)                     cell 3: gene 1 = 0, gene 3 = 4
  const std::vector<std::int32_t> indptr = {0, 2, 4, 4, 6};
  const std::vector<std::int32_t> indices = {0, 2, 0, 2, 1, 3};
  const std::vector<double> values = {3, 2, 1, -2, 0, 4};
  const CscMatrix counts = CscMatrix::create(4, 4, indptr, indices, values).value();
  const std::vector<ParentPair> pairs = {{0, 1}, {0, 2}, {2, 2}, {3, 0}, {3, 3}};

  auto result = build_doublets(counts, pairs);
  ASSERT_TRUE(result.ok()) << result.error().display();
  const OwnedCscMatrix& d = result.value();
  EXPECT_EQ(d.n_rows, 4u);
  EXPECT_EQ(d.n_cols, 5u);
  EXPECT_EQ(d.indptr, (std::vector<std::int32_t>{0, 2, 4, 4, 8, 10}));
  EXPECT_EQ(d.indices, (std::vector<std::int32_t>{0, 2, 0, 2, 0, 1, 2, 3, 1, 3}));
  // Pair (0, 1) gives (3 + 1) / 2 = 2 and (2 - 2) / 2 = 0, which stays stored. In pair (3, 0) the
  // parents share no gene, so the rows interleave as 0, 1, 2, 3 and each value is averaged with an
  // absent 0: gene 3 goes from 4 to 2.
  EXPECT_EQ(d.values, (std::vector<double>{2, 0, 1.5, 1, 1.5, 0, 1, 2, 0, 4}));
}

TEST(BuildDoublets, RefusesTheFirstPairOutOfRange) {
  const RandomCounts m(5, 10, 4);
  // With several bad pairs the earliest in the list is named, so (12, 0) wins over (10, 3)
  // although its index is larger. The last case needs the index printed whole and unsigned.
  const struct {
    std::vector<ParentPair> pairs;
    const char* detail;
  } cases[] = {
      {{{3, 10}}, "pair (3, 10) out of range for 10 cells"},
      {{{10, 3}}, "pair (10, 3) out of range for 10 cells"},
      {{{0, 1}, {12, 0}, {10, 3}}, "pair (12, 0) out of range for 10 cells"},
      {{{u64_max, 0}}, "pair (18446744073709551615, 0) out of range for 10 cells"},
  };
  for (const auto& c : cases) {
    auto result = build_doublets(m.view(), c.pairs);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), CoreError::invalid_argument(c.detail));
  }
}

TEST(BuildDoublets, EmptyPairListGivesAMatrixWithoutColumns) {
  const RandomCounts m(7, 3, 5);
  auto result = build_doublets(m.view(), {});
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.value().n_rows, 7u);
  EXPECT_EQ(result.value().n_cols, 0u);
  EXPECT_EQ(result.value().indptr, std::vector<std::int32_t>{0});
  EXPECT_TRUE(result.value().indices.empty());
  EXPECT_TRUE(result.value().values.empty());
}

TEST(BuildDoublets, ResultIsTheSameBitForBitOnAnyNumberOfThreads) {
  const RandomCounts m(40, 60, 6);
  const CscMatrix counts = m.view();
  std::mt19937_64 gen(7);
  std::vector<ParentPair> pairs(3000);
  for (auto& p : pairs) p = {gen() % m.n_cols, gen() % m.n_cols};

  // Made outside a worker pool, this result is the reference for the pooled runs below. A sample
  // of its columns, every 97th, is first held to dense_mean, so agreement between runs is not the
  // only evidence.
  const OwnedCscMatrix outside = build_doublets(counts, pairs).value();
  ASSERT_EQ(outside.n_cols, pairs.size());
  for (std::size_t c = 0; c < pairs.size(); c += 97) {
    const DoubletColumn want = dense_mean(m, pairs[c]);
    const auto [rows, vals] = outside.view().column(c);
    ASSERT_EQ(std::vector<std::int32_t>(rows.begin(), rows.end()), want.rows) << c;
    ASSERT_EQ(bits(std::vector<double>(vals.begin(), vals.end())), bits(want.values)) << c;
  }

  for (std::size_t threads : {1u, 2u, 8u}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    const OwnedCscMatrix pooled =
        run_with_threads(threads, [&] { return build_doublets(counts, pairs); }).value();
    EXPECT_EQ(pooled.indptr, outside.indptr);
    EXPECT_EQ(pooled.indices, outside.indices);
    EXPECT_EQ(bits(pooled.values), bits(outside.values));
  }
}

// ---------------------------------------------------------------------------
// Number of doublets

TEST(DoubletCount, RoundsHalvesToEvenAndSaturates) {
  // For this largest double below 1, 1 - pN is 2^-53, so the count leaves the 64-bit range for a
  // huge number of cells yet must be 0 for no cells.
  const double below_one = std::nextafter(1.0, 0.0);
  // The unrounded count is x = n_cells * pN / (1 - pN). For 10 cells at 0.2 that is 2 / 0.8 = 2.5,
  // a half that goes to the even 2; 1.5 also goes to 2, and 0.5 to 0. Other values go to the
  // nearest whole number: 500 cells at 0.25 give 166.67, so 167.
  const struct {
    std::uint64_t n_cells;
    double pN;
    std::uint64_t want;
  } cases[] = {
      {10, 0.2, 2},     // x = 2.5
      {6, 0.2, 2},      // x = 1.5
      {2, 0.2, 0},      // x = 0.5
      {1000, 0.25, 333},
      {500, 0.25, 167},
      {12345, 0.0, 0},
      {u64_max, 0.0, 0},
      {0, 0.5, 0},
      {0, below_one, 0},
      {1, -0.0, 0},
      {u64_max, 0.5, u64_max},  // 2^64 exactly: just past the unsigned range
      {u64_max, below_one, u64_max},
      {1024, 1.0 - 0x1p-40, (std::uint64_t{1} << 50) - 1024},  // 1 - pN is 2^-40 exactly
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.n_cells << " cells, pN " << c.pN);
    auto got = doublet_count(c.n_cells, c.pN);
    ASSERT_TRUE(got.ok()) << got.error().display();
    EXPECT_EQ(got.value(), c.want);
  }
}

TEST(DoubletCount, RefusesProportionsOutsideTheUnitIntervalInPlainDecimal) {
  const double inf = std::numeric_limits<double>::infinity();
  // At 1 the divisor 1 - pN would be 0. NaN fails ordered comparisons, so a check for pN < 0 or pN
  // >= 1 alone would let it through; its sign is not shown. Numbers appear without an exponent and
  // in their shortest identifying digits: 1e23 is a 1 and 23 zeros, though the nearest double is
  // not exactly that.
  const struct {
    double pN;
    std::string shown;
  } cases[] = {
      {1.0, "1"},
      {-0.1, "-0.1"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {inf, "inf"},
      {-inf, "-inf"},
      {1.5, "1.5"},
      {1e23, "100000000000000000000000"},
      {-1e-7, "-0.0000001"},
      {-1.25e-5, "-0.0000125"},
      {123456.789, "123456.789"},
      {-std::numeric_limits<double>::denorm_min(), "-0." + std::string(323, '0') + "5"},
  };
  for (const auto& c : cases) {
    auto got = doublet_count(100, c.pN);
    ASSERT_FALSE(got.ok()) << c.shown;
    EXPECT_EQ(got.error(), CoreError::invalid_argument("pN must be in [0, 1), got " + c.shown));
  }
}

// ---------------------------------------------------------------------------
// Seeded generator

TEST(ChaChaBlock, MatchesPublishedKeystreams) {
  // Eight rounds, all-zero key, counter and stream: the published first
  // ChaCha8 keystream block, read as little-endian words.
  EXPECT_EQ(chacha_block({}, 0, 0, 8),
            (std::array<std::uint32_t, 16>{0x2fef003e, 0xd6405f89, 0xe8b85b7f, 0xa1a5091f,
                                           0xc30e842c, 0x3b7f9ace, 0x88e11b18, 0x1e1a71ef,
                                           0x72e14c98, 0x416f21b9, 0x6753449f, 0x19566d45,
                                           0xa3424a31, 0x01b086da, 0xb8fd7b38, 0x42fe0c0e}));
  // Twenty rounds, key bytes 00..1f, block counter 1, nonce 00:00:00:09:
  // 00:00:00:4a:00:00:00:00: the published block-function example, whose
  // 32-bit counter and 96-bit nonce fill the same four state words.
  std::array<std::uint32_t, 8> key{};
  for (std::uint32_t i = 0; i < 8; ++i) {
    // Packs four key bytes with the first in the low bits, so word 0 is 0x03020100.
    key[i] = (4 * i) | (4 * i + 1) << 8 | (4 * i + 2) << 16 | (4 * i + 3) << 24;
  }
  // The 64-bit counter argument fills two state words: the block counter 1 in the low half and, in
  // the high half, the nonce bytes 00 00 00 09 read little-endian as 0x09000000.
  EXPECT_EQ(chacha_block(key, std::uint64_t{0x09000000} << 32 | 1, 0x4a000000, 20),
            (std::array<std::uint32_t, 16>{0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3,
                                           0xc7f4d1c7, 0x0368c033, 0x9aaa2204, 0x4e6cd4c3,
                                           0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                                           0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2}));
}

TEST(ChaCha8, StreamIsTheBlocksInCounterOrderAndU64TakesTheEarlierWordLow) {
  for (std::uint64_t seed : {std::uint64_t{0}, std::uint64_t{42}, u64_max}) {
    const auto key = chacha_key_from_seed(seed);
    ChaCha8 words(seed);
    for (std::uint64_t block = 0; block < 3; ++block) {
      const auto want = chacha_block(key, block, 0, 8);
      for (std::uint32_t w : want) ASSERT_EQ(words.next_u32(), w) << "block " << block;
    }
    ChaCha8 pairs(seed);
    ChaCha8 single(seed);
    for (int k = 0; k < 20; ++k) {  // crosses a block boundary mid-stream
      // Separate statements fix which word is drawn first; within one expression the order of the
      // two calls would be unspecified.
      const std::uint64_t low = single.next_u32();
      const std::uint64_t high = single.next_u32();
      ASSERT_EQ(pairs.next_u64(), high << 32 | low);
    }
  }
}

// Fixed outputs, agreed with an independently written implementation.
TEST(ChaCha8, FixedOutputTable) {
  const struct {
    std::uint64_t seed;
    std::array<std::uint32_t, 8> key;
    std::array<std::uint32_t, 16> first_words;
  } cases[] = {
      {0,
       {0xf973f2ec, 0x45cdb581, 0x7346f087, 0xad6cad06, 0xe3a3d0d0, 0x67e71733, 0x72ea9bf2,
        0xfe7d8ad7},
       {0xa79a3b6c, 0xb585f767, 0xbad8c037, 0x7746a55f, 0x81e2a6e6, 0xb2fb0d32, 0x8f9b887c,
        0x0f6760a4, 0x32024679, 0xe10d6667, 0x947eb0bd, 0x8cae14cb, 0x6a2e923c, 0xd438539d,
        0xd2d368ba, 0xef781c7d}},
      {42,
       {0x7ba18fa4, 0x0a3d3258, 0xcca1b8ea, 0xb8140169, 0x75c88c2b, 0x54f7b418, 0xa16e448d,
        0xf220dfe4},
       {0x395d5ba1, 0xae90bfb5, 0x25799188, 0xf3453fc6, 0xc5b6538c, 0x6d71b708, 0x58166752,
        0xa09ab2f9, 0xbcb642b0, 0x49e149d8, 0xa45d829e, 0x2663b45b, 0x50871314, 0x4edbbf01,
        0x2a122884, 0xcdca9b0d}},
  };
  for (const auto& c : cases) {
    // The key is checked apart from the words, so a failure tells key derivation from block
    // generation.
    EXPECT_EQ(chacha_key_from_seed(c.seed), c.key) << c.seed;
    ChaCha8 words(c.seed);
    for (std::uint32_t w : c.first_words) ASSERT_EQ(words.next_u32(), w) << c.seed;
  }
}

// ---------------------------------------------------------------------------
// Sampling parent pairs

// floor(F * n) for the binary fraction F = 0.f[0] f[1] ... of 32-bit digits,
// most significant first, by schoolbook multiplication.
std::uint64_t scaled_fraction(const std::vector<std::uint32_t>& f, std::uint64_t n) {
  const std::uint64_t n_limbs[2] = {n & 0xffffffffu, n >> 32};
  std::vector<std::uint32_t> product(f.size() + 2, 0);  // least significant first
  for (std::size_t i = 0; i < f.size(); ++i) {
    std::uint64_t carry = 0;
    // f runs from its most significant digit down and product from its least significant up, so
    // the last digit of f starts at offset 0.
    const std::size_t at = f.size() - 1 - i;
    for (std::size_t j = 0; j < 2; ++j) {
      // This cannot overflow: (2^32 - 1)^2 + 2 * (2^32 - 1) is exactly 2^64 - 1.
      const std::uint64_t t = std::uint64_t{f[i]} * n_limbs[j] + product[at + j] + carry;
      product[at + j] = static_cast<std::uint32_t>(t);
      carry = t >> 32;
    }
    for (std::size_t k = at + 2; carry != 0; ++k) {
      const std::uint64_t t = std::uint64_t{product[k]} + carry;
      product[k] = static_cast<std::uint32_t>(t);
      carry = t >> 32;
    }
  }
  // The low f.size() words hold the fractional part, so the two above them are the integer part.
  // For f = {0x80000000} and n = 10 the product is 5 * 2^32, and the result is 5.
  return std::uint64_t{product[f.size() + 1]} << 32 | product[f.size()];
}

// Replays sample_parent_pairs over a plain word stream. A draw is the
// integer part of (first draw . second draw) x n, and takes the second draw
// from the stream only when the first product's low half is above 2^w - n.
struct Replay {
  std::vector<std::uint32_t> words;
  std::size_t position = 0;
  // These counters do not affect the draws. They record how many took the second draw and in how
  // many it raised the index, so the test can tell that both paths really ran.
  int extra_draws = 0;
  int carries = 0;

  Replay(std::uint64_t seed, std::size_t n_words) {
    ChaCha8 g(seed);
    for (std::size_t k = 0; k < n_words; ++k) words.push_back(g.next_u32());
  }

  std::uint64_t draw(std::uint64_t n) {
    const std::uint32_t* w = words.data() + position;
    std::vector<std::uint32_t> fraction;
    bool extra;
    if (n < (std::uint64_t{1} << 32)) {
      fraction = {w[0], w[1]};
      // The second draw adds at most n - 1 to the low half, so it can carry into the index only if
      // that half exceeds 2^32 - n. For n = 2^31 + 1 the limit is 2^31 - 1, crossed by about half
      // of the draws; for n = 1 it is 2^32 - 1, which no 32-bit value exceeds.
      extra = (std::uint64_t{w[0]} * n) % (std::uint64_t{1} << 32) > (std::uint64_t{1} << 32) - n;
      position += extra ? 2 : 1;
    } else {
      fraction = {w[1], w[0], w[3], w[2]};  // earlier word of each draw is the low half
      const std::uint64_t first = std::uint64_t{w[1]} << 32 | w[0];
      // Unsigned 0 - n is 2^64 - n. For n = 2^32 the low half is a multiple of 2^32, so it can
      // equal that limit but never exceed it.
      extra = first * n > 0 - n;  // low half of the product, wrapping
      position += extra ? 4 : 2;
    }
    // The fraction holds both draws even when only the first is consumed. That is harmless:
    // without extra, the second cannot change the integer part.
    const std::uint64_t index = scaled_fraction(fraction, n);
    if (extra) {
      ++extra_draws;
      const std::size_t head = fraction.size() / 2;
      if (index != scaled_fraction({fraction.begin(), fraction.begin() + head}, n)) ++carries;
    }
    return index;
  }
};

TEST(SampleParentPairs, DrawsAreTheScaledWordStreamInEveryRange) {
  const struct {
    std::uint64_t n_cells;
    bool extra_expected;  // whether the rejection threshold is low enough to be crossed
  } cases[] = {
      {1, false},
      {10, false},
      {(std::uint64_t{1} << 31) + 1, true},
      {(std::uint64_t{1} << 32) - 1, true},
      {std::uint64_t{1} << 32, false},
      {(std::uint64_t{3} << 62) + 1, true},
      {u64_max, true},
  };
  constexpr std::uint64_t n_doublets = 2000;
  for (const auto& c : cases) {
    for (std::uint64_t seed : {std::uint64_t{0}, std::uint64_t{9}, u64_max}) {
      SCOPED_TRACE(testing::Message() << c.n_cells << " cells, seed " << seed);
      const auto pairs = sample_parent_pairs(c.n_cells, n_doublets, seed).value();
      ASSERT_EQ(pairs.size(), n_doublets);
      // Each pair makes two draws of at most four words, so 8 words a pair are enough; the rest is
      // slack.
      Replay replay(seed, 8 * n_doublets + 8);
      for (const auto& [a, b] : pairs) {
        // The first parent is drawn before the second and one stream runs through all the pairs,
        // so a word too many or too few would shift the later draws.
        ASSERT_EQ(a, replay.draw(c.n_cells));
        ASSERT_EQ(b, replay.draw(c.n_cells));
        ASSERT_LT(a, c.n_cells);
        ASSERT_LT(b, c.n_cells);
      }
      if (c.extra_expected) {
        EXPECT_GT(replay.extra_draws, 0);
        EXPECT_GT(replay.carries, 0);
      } else {
        EXPECT_EQ(replay.extra_draws, 0);
      }
    }
  }
}

TEST(SampleParentPairs, OneCellTakesOneWordPerIndex) {
  const auto pairs = sample_parent_pairs(1, 50, 3).value();
  EXPECT_EQ(pairs, std::vector<ParentPair>(50, ParentPair{0, 0}));
  ChaCha8 rng(3);
  ChaCha8 words(3);
  // An index below 1 can only be 0, yet each call must still use up a word. After 100 calls, as
  // many as the 50 pairs need, both generators must give the same next word.
  for (int k = 0; k < 100; ++k) ASSERT_EQ(uniform_index(rng, 1), 0u);
  for (int k = 0; k < 100; ++k) words.next_u32();
  EXPECT_EQ(rng.next_u32(), words.next_u32());
}

TEST(SampleParentPairs, EdgeCountsAndDeterminism) {
  auto none = sample_parent_pairs(0, 5, 1);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), CoreError::invalid_argument("expression matrix has no cells"));
  // Having no cells is an error even when no doublets are asked for.
  EXPECT_EQ(sample_parent_pairs(0, 0, 1).error(), none.error());

  EXPECT_TRUE(sample_parent_pairs(10, 0, 1).value().empty());

  EXPECT_EQ(sample_parent_pairs(1000, 500, 77).value(), sample_parent_pairs(1000, 500, 77).value());
  EXPECT_NE(sample_parent_pairs(1000, 500, 77).value(), sample_parent_pairs(1000, 500, 78).value());
}

// Fixed outputs, agreed with an independently written implementation. The
// 2^31 + 1 case takes the extra word on half of its draws; the last two take
// 64-bit draws.
TEST(SampleParentPairs, FixedOutputTable) {
  // With 10 cells an index is the whole part of 10 * word / 2^32. Seed 0 starts with the words
  // 0xa79a3b6c and 0xb585f767, about 0.655 and 0.709 of the range, which gives the pair (6, 7).
  // 4294967301 is 2^32 + 5, just past the 32-bit draws; 1099511627776 is 2^40, where an index is
  // the top 40 bits of its draw.
  const struct {
    std::uint64_t n_cells;
    std::uint64_t seed;
    std::vector<ParentPair> pairs;
  } cases[] = {
      {10, 0, {{6, 7}, {7, 4}, {5, 6}, {5, 0}, {1, 8}, {5, 5}, {4, 8}}},
      {10, 1, {{5, 4}, {9, 0}, {2, 5}, {3, 2}, {8, 2}, {9, 7}, {4, 4}}},
      {10, 42, {{2, 6}, {1, 9}, {7, 4}, {3, 6}, {7, 2}, {6, 1}, {3, 3}}},
      {10, u64_max, {{8, 6}, {5, 4}, {0, 3}, {5, 4}, {5, 6}, {5, 8}, {9, 2}}},
      {1, 5, {{0, 0}, {0, 0}, {0, 0}}},
      {2147483649ULL, 7,
       {{300655069, 390960285}, {360754409, 1512421469}, {77536625, 152825284},
        {1291193904, 1741487891}, {519756877, 548898111}}},
      {4294967301ULL, 9,
       {{490153488, 3358701522}, {1478451834, 745372054}, {2516493388, 1331880819}}},
      {1099511627776ULL, 9,
       {{125479292801, 859827588851}, {378483669239, 190815245728},
        {644222306780, 340961489326}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sample_parent_pairs(c.n_cells, c.pairs.size(), c.seed).value(), c.pairs)
        << c.n_cells << " " << c.seed;
  }
}

}  // namespace
}  // namespace pairsieve
