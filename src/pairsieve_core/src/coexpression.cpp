// Included first: the weights' z-scores are computed as written, with no
// fused multiply-add, on every processor and in every kernel's build.
#include "no_contraction.hpp"

#include "pairsieve_core/coexpression.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "pairsieve_core/genes.hpp"
#include "pairsieve_core/pool.hpp"
#include "pairsieve_core/vector_kernels.hpp"
#if PAIRSIEVE_WIDE_KERNELS
#include <immintrin.h>
#endif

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

// Position of each row of `counts` in `genes`, or not_listed.
Result<std::vector<std::int32_t>> gene_positions(const CscMatrix& counts,
                                                 std::span<const std::uint64_t> genes) {
  if (auto bad = check_gene_list(genes, counts.n_rows())) return *bad;
  std::vector<std::int32_t> position(counts.n_rows(), not_listed);
  for (std::size_t g = 0; g < genes.size(); ++g) position[genes[g]] = static_cast<std::int32_t>(g);
  return position;
}

// The listed genes that cell c detects (a stored value above zero), in
// increasing order: written to `detected`, which has room for every stored
// entry of the column, and set in `mask` (one bit per listed gene, cleared by
// the caller). Returns their number. Rows increase within a column and
// positions follow gene order, so the genes come out increasing.
std::size_t detected_genes(const CscMatrix& counts, std::uint64_t c, const std::vector<std::int32_t>& position,
                           std::uint32_t* detected, std::uint64_t* mask) {
  const auto [rows, values] = counts.column(c);
  // About half of a cell's entries are listed genes, in no pattern a branch
  // could predict: every entry is written, and only those kept advance.
  std::size_t n = 0;
  for (std::size_t e = 0; e < rows.size(); ++e) {
    const std::int32_t g = position[static_cast<std::size_t>(rows[e])];
    detected[n] = static_cast<std::uint32_t>(g);
    n += static_cast<std::size_t>((g != not_listed) & (values[e] > 0));
  }
  // Then each mask word is written once.
  std::uint32_t word = 0;
  std::uint64_t bits = 0;
  for (std::size_t k = 0; k < n; ++k) {
    if (detected[k] / 64 != word) {
      mask[word] |= bits;
      word = detected[k] / 64;
      bits = 0;
    }
    bits |= std::uint64_t{1} << (detected[k] % 64);
  }
  mask[word] |= bits;
  return n;
}

// Transposes a 64 x 64 bit matrix in place: bit j of a[i] becomes bit i of
// a[j].
void transpose_bits(std::uint64_t* a) {
  std::uint64_t m = 0x00000000FFFFFFFFull;
  for (unsigned j = 32; j != 0; j >>= 1, m ^= m << j) {
    for (unsigned k = 0; k < 64; k = ((k | j) + 1) & ~j) {
      const std::uint64_t t = ((a[k] >> j) ^ a[k | j]) & m;
      a[k] ^= t << j;
      a[k | j] ^= t;
    }
  }
}

// ---------------------------------------------------------------------------
// Pair counts for the weights, a block of up to 4 x 4 gene pairs at a time.

#if PAIRSIEVE_WIDE_KERNELS
// Genes of a block: rows first .. first + 3 of the bit map, the missing ones
// past the last gene repeated from it (their counts are not used).
struct GeneBlock {
  const std::uint64_t* row[4];
};

GeneBlock gene_block(const std::vector<std::uint64_t>& bits, std::size_t words, std::size_t first,
                     std::size_t n_genes) {
  GeneBlock block{};
  for (std::size_t k = 0; k < 4; ++k) block.row[k] = &bits[std::min(first + k, n_genes - 1) * words];
  return block;
}

// count[4 * x + y] = cells detecting both gene x of `a` and gene y of `b`.
// Each row of the bit map is loaded once for four pairs, eight words at a time.
__attribute__((target("avx512f,avx512vpopcntdq"))) void block_common_bits_avx512(const GeneBlock& a,
                                                                                const GeneBlock& b,
                                                                                std::size_t words,
                                                                                std::uint64_t* count) {
  // (Loops over the 4 x 4 registers are unrolled so that they stay
  // registers.)
  __m512i acc[16];
#pragma GCC unroll 16
  for (__m512i& v : acc) v = _mm512_setzero_si512();
  for (std::size_t w = 0; w < words; w += 8) {
    const __mmask8 take = words - w >= 8 ? __mmask8(0xFF) : static_cast<__mmask8>((1u << (words - w)) - 1);
    __m512i va[4], vb[4];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      va[k] = _mm512_maskz_loadu_epi64(take, a.row[k] + w);
      vb[k] = _mm512_maskz_loadu_epi64(take, b.row[k] + w);
    }
#pragma GCC unroll 4
    for (int x = 0; x < 4; ++x) {
#pragma GCC unroll 4
      for (int y = 0; y < 4; ++y) {
        acc[4 * x + y] = _mm512_add_epi64(acc[4 * x + y], _mm512_popcnt_epi64(_mm512_and_si512(va[x], vb[y])));
      }
    }
  }
  for (int k = 0; k < 16; ++k) {
    alignas(64) std::uint64_t lanes[8];
    _mm512_store_si512(lanes, acc[k]);
    count[k] = 0;
    for (std::uint64_t lane : lanes) count[k] += lane;
  }
}

// The same with AVX2, four words at a time: each byte's set bits are
// counted by two lookups of its halves in a table of sixteen, and the byte
// counts of a vector summed into its four 64-bit lanes.
__attribute__((target("avx2,popcnt"))) void block_common_bits_avx2(const GeneBlock& a, const GeneBlock& b,
                                                                   std::size_t words, std::uint64_t* count) {
  const __m256i low_bits = _mm256_set1_epi8(0x0F);
  const __m256i bits_of = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4,
                                           0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
  const __m256i zero = _mm256_setzero_si256();
  __m256i acc[16];
#pragma GCC unroll 16
  for (__m256i& v : acc) v = zero;
  std::size_t w = 0;
  for (; w + 4 <= words; w += 4) {
    __m256i va[4], vb[4];
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      va[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a.row[k] + w));
      vb[k] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b.row[k] + w));
    }
#pragma GCC unroll 4
    for (int x = 0; x < 4; ++x) {
#pragma GCC unroll 4
      for (int y = 0; y < 4; ++y) {
        const __m256i both = _mm256_and_si256(va[x], vb[y]);
        const __m256i low = _mm256_shuffle_epi8(bits_of, _mm256_and_si256(both, low_bits));
        const __m256i high = _mm256_shuffle_epi8(bits_of, _mm256_and_si256(_mm256_srli_epi16(both, 4), low_bits));
        acc[4 * x + y] = _mm256_add_epi64(acc[4 * x + y], _mm256_sad_epu8(_mm256_add_epi8(low, high), zero));
      }
    }
  }
  for (int k = 0; k < 16; ++k) {
    alignas(32) std::uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc[k]);
    count[k] = lanes[0] + lanes[1] + lanes[2] + lanes[3];
  }
  // The last words, fewer than four.
  for (; w < words; ++w) {
    for (int x = 0; x < 4; ++x) {
      for (int y = 0; y < 4; ++y) {
        count[4 * x + y] += static_cast<std::uint64_t>(__builtin_popcountll(a.row[x][w] & b.row[y][w]));
      }
    }
  }
}
#endif

// Which block kernel counts the pairs, if any (otherwise common_bits() does,
// pair by pair).
enum class PairCounter { single, avx2, avx512 };

PairCounter pair_counter() {
#if PAIRSIEVE_WIDE_KERNELS
  if (may_use_avx512f() && __builtin_cpu_supports("avx512vpopcntdq")) return PairCounter::avx512;
  if (may_use_avx2()) return PairCounter::avx2;
#endif
  return PairCounter::single;
}

// ---------------------------------------------------------------------------
// Scores.
//
// A cell's sum over the pairs (a, b), a < b, of its detected genes runs, for
// each a in gene order, over the genes b after a in four interleaved partial
// sums (the k-th gene after a goes to partial k mod 4), which are then added
// as (p0 + p1) + (p2 + p3) into the cell's total. The scores keep exactly
// that order of additions, but find the terms differently.
//
// Give each detected gene its rank among the cell's detected genes. Gene b
// of rank t enters row a (rank s < t) in partial (t - s - 1) mod 4: its
// "label" t mod 4 fixes the partial for every row at once. So the partial
// sums of a whole range of rows a can be built by taking the detected genes
// b in gene order and adding the column of weights (w[a][b] for every a of
// the range) to one of four accumulators chosen by b's label, dense vector
// additions instead of one lookup per pair. Each accumulator entry receives
// its terms one by one in gene order, as the pairwise loop adds them; rows
// a the cell does not detect are computed and ignored, and terms with b <= a
// are zeros. Adding a zero leaves a partial sum unchanged (a partial sum
// starts at +0 and is never -0), so zero weights may be skipped entirely,
// which the sparse path below does.
//
// The weights are laid out for this once per call in panels: panel p holds
// the rows a in [p * width, (p + 1) * width), transposed, so that for each
// gene b >= p * width the weights w[a][b] of its rows are `width` adjacent
// floats (zero where b <= a or a is past the last gene).

// Cells scored together while one panel of weights stays in cache.
constexpr std::size_t cells_per_block = 128;

// A panel goes the dense way (every detected gene after its first row) when at
// least this share of those genes has a non-zero weight in it; otherwise only
// the detected genes with one are visited, found by intersecting bit masks.
constexpr double dense_share = 0.4;

// The sparse way counts a panel's genes of each label in 16-bit fields.
constexpr std::size_t sparse_gene_limit = 4 * 65535;

struct Panels {
  std::size_t width = 0;
  std::size_t n_genes = 0;
  std::size_t mask_words = 0;
  std::vector<float> storage;
  float* values = nullptr;                // 64-byte aligned start inside storage
  std::vector<std::size_t> start;         // offset of each panel in values
  std::vector<std::uint64_t> nonzero;     // per panel, mask_words words: genes b with a non-zero weight
  std::vector<unsigned char> dense;       // per panel: take the dense way

  std::size_t count() const { return start.size(); }
  std::size_t first_row(std::size_t p) const { return p * width; }
  const float* panel(std::size_t p) const { return values + start[p]; }
};

Panels make_panels(std::span<const float> weights, std::size_t n_genes, std::size_t width) {
  Panels panels;
  panels.width = width;
  panels.n_genes = n_genes;
  panels.mask_words = (n_genes + 63) / 64;
  const std::size_t count = (n_genes + width - 1) / width;
  std::size_t total = 0;
  for (std::size_t p = 0; p < count; ++p) {
    panels.start.push_back(total);
    total += (n_genes - p * width) * width;
  }
  constexpr std::size_t align_floats = 16;
  panels.storage.assign(total + align_floats, 0.0f);
  const auto address = reinterpret_cast<std::uintptr_t>(panels.storage.data());
  panels.values = panels.storage.data() + ((64 - address % 64) % 64) / sizeof(float);
  panels.nonzero.assign(count * panels.mask_words, 0);
  panels.dense.assign(count, 0);

  parallel_for(count, [&](std::size_t begin, std::size_t end) {
    for (std::size_t p = begin; p < end; ++p) {
      const std::size_t r0 = panels.first_row(p);
      float* panel = panels.values + panels.start[p];
      for (std::size_t a = r0; a < std::min(n_genes, r0 + width); ++a) {
        const float* row = weights.data() + a * n_genes;
        for (std::size_t b = a + 1; b < n_genes; ++b) panel[(b - r0) * width + (a - r0)] = row[b];
      }
      std::uint64_t* nonzero = &panels.nonzero[p * panels.mask_words];
      std::size_t with_weight = 0;
      for (std::size_t b = r0 + 1; b < n_genes; ++b) {
        const float* column = panel + (b - r0) * width;
        bool any = false;
        for (std::size_t c = 0; c < width; ++c) any |= column[c] != 0.0f;
        if (any) {
          nonzero[b / 64] |= std::uint64_t{1} << (b % 64);
          ++with_weight;
        }
      }
      panels.dense[p] = n_genes > sparse_gene_limit ||
                        static_cast<double>(with_weight) >= dense_share * static_cast<double>(n_genes - r0 - 1);
    }
  });
  return panels;
}

// The detected genes of a block of cells, as lists and as bit masks, and each
// cell's running total.
struct CellBlock {
  std::size_t n_cells = 0;
  std::vector<std::uint32_t> seen;     // detected genes of every cell, concatenated, increasing per cell
                                       // (the vector may be longer)
  std::vector<std::size_t> first;      // cell k's genes: seen[first[k] .. first[k + 1])
  std::vector<std::uint64_t> mask;     // cell k: mask_words words
  std::vector<std::uint32_t> below;    // cell k: detected genes before each word of its mask
  std::vector<std::size_t> cursor;     // cell k: where in `seen` its genes not yet finished start
  std::vector<double> sum;
  std::vector<std::uint32_t> lists;    // the sparse way's genes by label: 4 x list_size
  std::size_t list_size = 0;
  std::vector<double> partial;         // 4 x width partial sums, by label

  // Fills the block with cells c0 .. c1 - 1 of a source: `capacity(c)` is
  // an upper bound on cell c's detected listed genes, `detect(c, out, mask)`
  // writes them in increasing order to `out`, sets their bits in `mask` and
  // returns their number.
  template <class Capacity, class Detect>
  void fill(const Capacity& capacity, Detect& detect, std::size_t mask_words, std::size_t width,
            std::size_t n_genes, std::size_t c0, std::size_t c1) {
    n_cells = c1 - c0;
    first.assign(1, 0);
    mask.assign(n_cells * mask_words, 0);
    below.assign(n_cells * mask_words, 0);
    // Room for every cell's bound; grown, never shrunk.
    std::size_t room = 0;
    for (std::size_t c = c0; c < c1; ++c) room += capacity(c);
    seen.resize(std::max(seen.size(), room));
    for (std::size_t c = c0; c < c1; ++c) {
      std::uint64_t* m = &mask[(c - c0) * mask_words];
      first.push_back(first.back() + detect(c, seen.data() + first.back(), m));
      std::uint32_t before = 0;
      for (std::size_t w = 0; w < mask_words; ++w) {
        below[(c - c0) * mask_words + w] = before;
        before += static_cast<std::uint32_t>(std::popcount(m[w]));
      }
    }
    cursor.assign(first.begin(), first.end() - 1);
    sum.assign(n_cells, 0.0);
    list_size = (n_genes + 3) / 4 + 1;
    lists.resize(4 * list_size);
    partial.resize(4 * width);
  }
};

// The kernels of the scores, one source for every vector unit: `Lanes`
// doubles per vector over panels `Width` floats wide, written with the
// compiler's vector types, each instance built inside a function that
// carries its instruction set (see add_panel_* below). Every lane adds its
// column's values in gene order whatever the width, so all instances give
// the same bits.
template <std::size_t Lanes>
struct VectorOf;
template <>
struct VectorOf<2> {
  typedef double doubles __attribute__((vector_size(16)));
};
template <>
struct VectorOf<4> {
  typedef double doubles __attribute__((vector_size(32)));
};
template <>
struct VectorOf<8> {
  typedef double doubles __attribute__((vector_size(64)));
};

template <std::size_t Width, std::size_t Lanes>
struct VectorKernel {
  static constexpr std::size_t width = Width;
  static constexpr std::size_t vectors = Width / Lanes;
  using D = typename VectorOf<Lanes>::doubles;

  __attribute__((always_inline)) static void add_column(D* acc, const float* column) {
#pragma GCC unroll 16
    for (std::size_t v = 0; v < vectors; ++v) {
      add_widened(acc + v, column + v * Lanes, std::make_index_sequence<Lanes>{});
    }
  }

  // Adds `Lanes` floats from `column`, made doubles, to *acc. Built lane by
  // lane, which GCC 12 makes one conversion of the vector unit at hand (of
  // its generic vector conversion it makes two halves, or single values).
  template <std::size_t... Lane>
  __attribute__((always_inline)) static void add_widened(D* acc, const float* column,
                                                         std::index_sequence<Lane...>) {
    *acc += D{static_cast<double>(column[Lane])...};
  }

  __attribute__((always_inline)) static void store(const D* acc, double* to) {
#pragma GCC unroll 16
    for (std::size_t v = 0; v < vectors; ++v) std::memcpy(to + v * Lanes, &acc[v], sizeof(D));
  }

  // Genes genes[0 .. count), of labels first_label, first_label + 1, ...
  // (mod 4) in turn; partial[l * Width + c] = sum of label l's columns.
  __attribute__((always_inline)) static void dense(const float* panel, std::uint32_t r0,
                                                   const std::uint32_t* genes, std::size_t count,
                                                   std::size_t first_label, double* partial) {
    D acc[4][vectors] = {};
    std::size_t t = 0;
    for (; t + 4 <= count; t += 4) {
#pragma GCC unroll 4
      for (std::size_t l = 0; l < 4; ++l) add_column(acc[l], panel + (genes[t + l] - r0) * Width);
    }
#pragma GCC unroll 4
    for (std::size_t l = 0; l < 4; ++l) {
      if (t + l < count) add_column(acc[l], panel + (genes[t + l] - r0) * Width);
    }
#pragma GCC unroll 4
    for (std::size_t l = 0; l < 4; ++l) store(acc[l], partial + ((first_label + l) & 3) * Width);
  }

  // Label l's genes are lists[l][0 .. n[l]).
  __attribute__((always_inline)) static void sparse(const float* panel, std::uint32_t r0,
                                                    const std::uint32_t* const* lists, const std::size_t* n,
                                                    double* partial) {
    D acc[4][vectors] = {};
    const std::size_t common = std::min(std::min(n[0], n[1]), std::min(n[2], n[3]));
    for (std::size_t i = 0; i < common; ++i) {
#pragma GCC unroll 4
      for (std::size_t l = 0; l < 4; ++l) add_column(acc[l], panel + (lists[l][i] - r0) * Width);
    }
#pragma GCC unroll 4
    for (std::size_t l = 0; l < 4; ++l) {
      for (std::size_t i = common; i < n[l]; ++i) add_column(acc[l], panel + (lists[l][i] - r0) * Width);
    }
#pragma GCC unroll 4
    for (std::size_t l = 0; l < 4; ++l) store(acc[l], partial + l * Width);
  }
};

// Adds panel p's rows to the totals of every cell of the block: the partial
// sums of the panel's rows, then, for each row the cell detects, in gene
// order, (p0 + p1) + (p2 + p3) into its total.
template <class Kernel>
__attribute__((always_inline)) inline void add_panel(const Panels& panels, std::size_t p, CellBlock& block) {
  constexpr std::size_t width = Kernel::width;
  const std::size_t n_genes = panels.n_genes;
  const std::size_t words = panels.mask_words;
  const auto r0 = static_cast<std::uint32_t>(panels.first_row(p));
  const std::size_t r1 = std::min(n_genes, std::size_t{r0} + width);
  const float* panel = panels.panel(p);
  const std::uint64_t* nonzero = &panels.nonzero[p * words];
  double* partial = block.partial.data();
  for (std::size_t k = 0; k < block.n_cells; ++k) {
    const std::uint32_t* seen = block.seen.data() + block.first[k];
    const std::size_t count = block.first[k + 1] - block.first[k];
    std::size_t rank = block.cursor[k] - block.first[k];
    // Genes before r0 were finished with earlier panels; the cell's
    // genes from `rank` on are at least r0.
    std::size_t after = rank + (rank < count && seen[rank] == r0 ? 1 : 0);
    if (panels.dense[p] || after >= count) {
      Kernel::dense(panel, r0, seen + after, count - after, after & 3, partial);
    } else {
      const std::uint64_t* mask = &block.mask[k * words];
      const std::uint32_t* below = &block.below[k * words];
      std::uint32_t* lists = block.lists.data();
      const std::size_t list_size = block.list_size;
      // Four 16-bit counters, one per label.
      std::uint64_t filled = 0;
      const std::size_t from = std::size_t{r0} + 1;
      for (std::size_t w = from / 64; w < words; ++w) {
        std::uint64_t bits = mask[w] & nonzero[w];
        if (w == from / 64) bits &= ~std::uint64_t{0} << (from % 64);
        while (bits != 0) {
          const auto bit = static_cast<unsigned>(std::countr_zero(bits));
          const std::uint64_t earlier = mask[w] & ((std::uint64_t{1} << bit) - 1);
          const std::size_t label = (below[w] + static_cast<std::uint32_t>(std::popcount(earlier))) & 3;
          const unsigned shift = 16 * static_cast<unsigned>(label);
          lists[label * list_size + ((filled >> shift) & 0xFFFF)] = static_cast<std::uint32_t>(w * 64 + bit);
          filled += std::uint64_t{1} << shift;
          bits &= bits - 1;
        }
      }
      const std::uint32_t* by_label[4] = {lists, lists + list_size, lists + 2 * list_size, lists + 3 * list_size};
      const std::size_t n[4] = {filled & 0xFFFF, (filled >> 16) & 0xFFFF, (filled >> 32) & 0xFFFF,
                                (filled >> 48) & 0xFFFF};
      Kernel::sparse(panel, r0, by_label, n, partial);
    }
    double sum = block.sum[k];
    for (; rank < count && seen[rank] < r1; ++rank) {
      const std::size_t column = seen[rank] - r0;
      // The genes after this one start at rank + 1, in partial 0.
      double part[4];
      for (std::size_t q = 0; q < 4; ++q) part[q] = partial[((q + rank + 1) & 3) * width + column];
      sum += (part[0] + part[1]) + (part[2] + part[3]);
    }
    block.sum[k] = sum;
    block.cursor[k] = block.first[k] + rank;
  }
}

using PanelAdder = void (*)(const Panels&, std::size_t, CellBlock&);

void add_panel_portable(const Panels& panels, std::size_t p, CellBlock& block) {
  add_panel<VectorKernel<8, 2>>(panels, p, block);
}

#if PAIRSIEVE_WIDE_KERNELS
__attribute__((target("avx2"))) void add_panel_avx2(const Panels& panels, std::size_t p, CellBlock& block) {
  add_panel<VectorKernel<8, 4>>(panels, p, block);
}

// Four 512-bit vectors per label hold a 32-wide panel.
__attribute__((target("avx512f"))) void add_panel_avx512(const Panels& panels, std::size_t p, CellBlock& block) {
  add_panel<VectorKernel<32, 8>>(panels, p, block);
}
#endif

struct ScoreKernel {
  PanelAdder add;
  std::size_t width;
};

ScoreKernel score_kernel() {
#if PAIRSIEVE_WIDE_KERNELS
  if (may_use_avx512f()) {
    return {add_panel_avx512, VectorKernel<32, 8>::width};
  }
  if (may_use_avx2()) {
    return {add_panel_avx2, VectorKernel<8, 4>::width};
  }
#endif
  return {add_panel_portable, VectorKernel<8, 2>::width};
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
  if (n_genes == 0) return std::vector<float>{};

  // One bit per (gene, cell). A piece of the map owns whole 64-cell words,
  // so no two pieces write the same word. Each word's 64 cells are read
  // into one bit mask per cell, which 64 x 64 transpositions turn into the
  // genes' words.
  const std::size_t gene_words = (n_genes + 63) / 64;
  std::vector<std::uint64_t> bits(n_genes * words, 0);
  parallel_for(words, [&](std::size_t begin, std::size_t end) {
    std::vector<std::uint64_t> cell_masks(64 * gene_words);
    std::vector<std::uint32_t> detected;
    std::uint64_t square[64];
    for (std::size_t w = begin; w < end; ++w) {
      std::fill(cell_masks.begin(), cell_masks.end(), 0);
      for (std::uint64_t c = w * 64; c < std::min<std::uint64_t>(w * 64 + 64, n_cells); ++c) {
        detected.resize(std::max(detected.size(), counts.column(c).first.size()));
        detected_genes(counts, c, position, detected.data(), &cell_masks[(c - w * 64) * gene_words]);
      }
      for (std::size_t gw = 0; gw < gene_words; ++gw) {
        for (std::size_t k = 0; k < 64; ++k) square[k] = cell_masks[k * gene_words + gw];
        transpose_bits(square);
        for (std::size_t k = 0; k < std::min<std::size_t>(64, n_genes - gw * 64); ++k) {
          bits[(gw * 64 + k) * words + w] = square[k];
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
  // The share of cells detecting each gene, divided once.
  std::vector<double> rate(n_genes);
  for (std::size_t g = 0; g < n_genes; ++g) rate[g] = detected[g] / n;
  const PairCounter counter = pair_counter();
  const bool wide = counter != PairCounter::single;
  // A piece is a range of genes i whose rows of the bit map stay in cache
  // while every later gene j passes by in blocks of 4, each block paired
  // with the piece's genes 4 at a time. Pairs (i, j), i < j, belong to the
  // piece of i, which writes both w[i][j] and w[j][i].
  constexpr std::size_t cached_bytes = std::size_t{256} << 10;
  const std::size_t genes_per_piece = std::clamp<std::size_t>(cached_bytes / (8 * words) / 4 * 4, 4, 64);
  parallel_for((n_genes + genes_per_piece - 1) / genes_per_piece, [&](std::size_t begin, std::size_t end) {
    std::uint64_t both[16];
    for (std::size_t piece = begin; piece < end; ++piece) {
      const std::size_t i_begin = piece * genes_per_piece;
      const std::size_t i_end = std::min(n_genes, i_begin + genes_per_piece);
      for (std::size_t j0 = i_begin; j0 < n_genes; j0 += 4) {
        for (std::size_t i0 = i_begin; i0 < i_end && i0 < j0 + 3; i0 += 4) {
#if PAIRSIEVE_WIDE_KERNELS
          if (counter == PairCounter::avx512) {
            block_common_bits_avx512(gene_block(bits, words, i0, n_genes), gene_block(bits, words, j0, n_genes),
                                     words, both);
          } else if (counter == PairCounter::avx2) {
            block_common_bits_avx2(gene_block(bits, words, i0, n_genes), gene_block(bits, words, j0, n_genes),
                                   words, both);
          }
#endif
          for (std::size_t i = i0; i < std::min(i_end, i0 + 4); ++i) {
            for (std::size_t j = std::max(j0, i + 1); j < std::min(n_genes, j0 + 4); ++j) {
              const std::uint64_t common =
                  wide ? both[4 * (i - i0) + (j - j0)] : common_bits(&bits[i * words], &bits[j * words], words);
              const double p = rate[i] * rate[j];
              const double expected = n * p;
              const double variance = expected * (1.0 - p);
              if (variance <= 0) continue;
              const double z = (expected - static_cast<double>(common)) / std::sqrt(variance);
              if (z > 0) weights[i * n_genes + j] = weights[j * n_genes + i] = static_cast<float>(z);
            }
          }
        }
      }
    }
  });
  return weights;
}

namespace {

// Scores of `n_cells` cells of a source (see CellBlock::fill), each the sum
// of the weights of the pairs of listed genes it detects together divided
// by the number of those genes, in blocks of cells on the current pool.
template <class Capacity, class Detect>
std::vector<double> score_cells(std::size_t n_cells, std::size_t n_genes, std::span<const float> weights,
                                Capacity capacity, Detect detect) {
  std::vector<double> scores(n_cells, 0.0);
  if (n_genes == 0 || n_cells == 0) return scores;

  const ScoreKernel kernel = score_kernel();
  const Panels panels = make_panels(weights, n_genes, kernel.width);
  const std::size_t n_blocks = (n_cells + cells_per_block - 1) / cells_per_block;
  parallel_for(n_blocks, [&](std::size_t begin, std::size_t end) {
    CellBlock block;
    auto detect_here = detect;  // each piece its own scratch
    for (std::size_t b = begin; b < end; ++b) {
      const std::size_t c0 = b * cells_per_block;
      const std::size_t c1 = std::min(n_cells, c0 + cells_per_block);
      block.fill(capacity, detect_here, panels.mask_words, panels.width, n_genes, c0, c1);
      for (std::size_t p = 0; p < panels.count(); ++p) kernel.add(panels, p, block);
      for (std::size_t k = 0; k < block.n_cells; ++k) {
        const auto detected = static_cast<double>(block.first[k + 1] - block.first[k]);
        scores[c0 + k] = detected > 1 ? block.sum[k] / detected : 0.0;
      }
    }
  });
  return scores;
}

std::optional<CoreError> check_weights(std::span<const float> weights, std::size_t n_genes) {
  if (weights.size() != n_genes * n_genes) {
    return CoreError::invalid_argument("weights (" + std::to_string(weights.size()) + ") do not match " +
                                       std::to_string(n_genes) + " genes");
  }
  return std::nullopt;
}

// The listed genes that either parent of a pair detects, merged from each
// parent's list: what a droplet holding both cells detects.
struct PairDetector {
  const CscMatrix* counts;
  const std::vector<std::int32_t>* position;
  std::span<const ParentPair> pairs;
  std::vector<std::uint32_t> scratch;

  std::size_t operator()(std::size_t c, std::uint32_t* out, std::uint64_t* mask) {
    const auto [a, b] = pairs[c];
    const auto size_a = static_cast<std::size_t>(counts->column(a).first.size());
    const auto size_b = static_cast<std::size_t>(counts->column(b).first.size());
    scratch.resize(std::max(scratch.size(), size_a + size_b));
    // Both lists set their bits in the one mask, which becomes their union.
    const std::size_t n_a = detected_genes(*counts, a, *position, scratch.data(), mask);
    const std::size_t n_b = detected_genes(*counts, b, *position, scratch.data() + size_a, mask);
    const std::uint32_t* end = std::set_union(scratch.data(), scratch.data() + n_a, scratch.data() + size_a,
                                              scratch.data() + size_a + n_b, out);
    return static_cast<std::size_t>(end - out);
  }
};

}  // namespace

Result<std::vector<double>> coexpression_scores(const CscMatrix& counts,
                                                std::span<const std::uint64_t> genes,
                                                std::span<const float> weights) {
  auto positions = gene_positions(counts, genes);
  if (!positions) return positions.error();
  const std::vector<std::int32_t>& position = positions.value();
  if (auto error = check_weights(weights, genes.size())) return *error;
  const auto indptr = counts.indptr();
  return score_cells(
      counts.n_cols(), genes.size(), weights,
      [&](std::size_t c) { return static_cast<std::size_t>(indptr[c + 1] - indptr[c]); },
      [&](std::size_t c, std::uint32_t* out, std::uint64_t* mask) {
        return detected_genes(counts, c, position, out, mask);
      });
}

Result<std::vector<double>> coexpression_scores_of_pairs(const CscMatrix& counts,
                                                         std::span<const std::uint64_t> genes,
                                                         std::span<const float> weights,
                                                         std::span<const ParentPair> pairs) {
  auto positions = gene_positions(counts, genes);
  if (!positions) return positions.error();
  if (auto error = check_weights(weights, genes.size())) return *error;
  if (auto error = check_pairs(pairs, counts.n_cols())) return *error;
  const auto indptr = counts.indptr();
  return score_cells(
      pairs.size(), genes.size(), weights,
      [&](std::size_t c) {
        const auto [a, b] = pairs[c];
        return static_cast<std::size_t>(indptr[a + 1] - indptr[a] + indptr[b + 1] - indptr[b]);
      },
      PairDetector{&counts, &positions.value(), pairs, {}});
}

}  // namespace pairsieve
