/*
 * Bodies that take arguments from R, check them, run the numerical core and copy its results into
 * fresh R vectors. counts_view or a row-major copy takes the matrix data, and sign checks and
 * index conversion turn R's signed, 1-based integers into unsigned, 0-based ones. The heavy
 * computations then run through run_in_worker_pool on those plain values; the tasks written here
 * make no R calls, and the R vectors for their results are allocated only after the pool has
 * returned. A failed check ends a body at once with a returned error, so the order of the checks
 * decides which problem the user sees first.
 */
#include "routines.hpp"

#include <algorithm>
#include <tuple>

#include "pairsieve_core/coexpression.hpp"
#include "pairsieve_core/embed.hpp"
#include "pairsieve_core/evidence.hpp"
#include "pairsieve_core/genes.hpp"
#include "pairsieve_core/knn.hpp"
#include "pairsieve_core/matrix.hpp"
#include "pairsieve_core/normalise.hpp"
#include "pairsieve_core/score.hpp"
#include "pairsieve_core/simulate.hpp"
#include "worker_pool.hpp"

namespace pairsieve::rlib {

namespace {

// The embedding task that every search routine runs in its pool: validate
// the row-major copy, then run `search` over it.
template <class Search>
auto on_embedding(const std::vector<double>& row_major, const DoubleMatrix& pcs, Search search) {
  // The closure keeps references to `row_major` and `pcs` but its own copy of `search`, so both
  // must stay alive until the pool run is over. The return type is spelled out because the two
  // return statements yield different types, an error and a search result, from which none could
  // be deduced.
  return [&row_major, &pcs, search]() -> decltype(search(std::declval<const Embedding&>())) {
    Result<Embedding> embedding = Embedding::create(row_major, pcs.n_rows, pcs.n_cols);
    if (!embedding) return embedding.error();
    return search(embedding.value());
  };
}

// The steps shared by the routines that search at one size: the row-major
// copy, the sign checks of n_real, k and threads in that order, then
// search(embedding, n_real, k) in a pool of `threads` workers.
template <class Search>
auto search_at_one_size(const DoubleMatrix& pcs, std::int32_t n_real, std::int32_t k,
                        std::int32_t threads, Search search)
    -> Result<typename std::decay_t<decltype(search(std::declval<const Embedding&>(), 0, 0).value())>,
              Failure> {
  const std::vector<double> row_major = column_major_to_row_major(pcs.values(), pcs.n_rows, pcs.n_cols);
  auto n_real_size = check_non_negative(n_real, "n_real");
  if (!n_real_size) return n_real_size.error();
  auto k_size = check_non_negative(k, "k");
  if (!k_size) return k_size.error();
  auto threads_size = check_non_negative(threads, "threads");
  if (!threads_size) return threads_size.error();
  // The inner lambda refers to the checked sizes in this frame, which stay valid because the
  // pool's result is awaited here. Its errors are of the core's type and are wrapped in Failure
  // below, so callers of this function can return its error as it is.
  auto result = run_in_worker_pool(threads_size.value(), on_embedding(row_major, pcs, [&](const Embedding& e) {
    return search(e, n_real_size.value(), k_size.value());
  }));
  if (!result) return Failure(result.error());
  return std::move(result).value();
}

// A checked view of dgCMatrix slots, read in place. Their data pointers are
// taken here, on R's thread: a deferred (alternative) representation is
// materialised by that first access, which no worker may trigger.
Result<CscMatrix, Failure> counts_view(SEXP i, SEXP p, SEXP x, std::int32_t n_genes,
                                       std::int32_t n_cells) {
  // Plain values only: r_call refuses a result type with a destructor, so types, lengths and
  // pointers leave it in this struct and the messages are built outside.
  struct Slots {
    int i_type, p_type, x_type;
    R_xlen_t i_len, p_len, x_len;
    const int* i_data;
    const int* p_data;
    const double* x_data;
  };
  const Slots slots = r_call([&] {
    Slots s{TYPEOF(i), TYPEOF(p), TYPEOF(x), 0, 0, 0, nullptr, nullptr, nullptr};
    // INTEGER and REAL raise an R error on a vector of another type, so lengths and pointers are
    // read only once all three types match. Otherwise they stay zero and null, and one of the
    // three type checks below returns before they are used.
    if (s.i_type == INTSXP && s.p_type == INTSXP && s.x_type == REALSXP) {
      s.i_len = Rf_xlength(i);
      s.p_len = Rf_xlength(p);
      s.x_len = Rf_xlength(x);
      s.i_data = INTEGER(i);
      s.p_data = INTEGER(p);
      s.x_data = REAL(x);
    }
    return s;
  });
  if (slots.i_type != INTSXP) return Failure("`i` slot must be integer");
  if (slots.p_type != INTSXP) return Failure("`p` slot must be integer");
  if (slots.x_type != REALSXP) return Failure("`x` slot must be double");
  auto genes = check_non_negative(n_genes, "n_genes");
  if (!genes) return genes.error();
  auto cells = check_non_negative(n_cells, "n_cells");
  if (!cells) return cells.error();
  // The spans point into R's own vectors, so the view is valid only while `i`, `p` and `x` are
  // alive; nothing is copied at this step. The dimensions were checked for sign above, and
  // whatever create() refuses comes back as a Failure.
  Result<CscMatrix> view = CscMatrix::create(
      genes.value(), cells.value(),
      std::span<const std::int32_t>(slots.p_data, static_cast<std::size_t>(slots.p_len)),
      std::span<const std::int32_t>(slots.i_data, static_cast<std::size_t>(slots.i_len)),
      std::span<const double>(slots.x_data, static_cast<std::size_t>(slots.x_len)));
  if (!view) return Failure(view.error());
  return view.value();
}

// Allocates first and then fills through the pointer that new_double_vector sets. The returned
// RObject protects the vector, so a caller can allocate more R objects while holding it. An empty
// span gives a vector of length 0.
RObject double_vector(std::span<const double> values) {
  double* out = nullptr;
  RObject v = new_double_vector(values.size(), out);
  std::copy(values.begin(), values.end(), out);
  return v;
}

// A 1-based R index made 0-based in 32-bit arithmetic that wraps: 0 becomes
// -1, refused here as negative, and NA (the smallest integer) becomes the
// largest, refused by the range check that follows.
Converted<std::uint64_t> zero_based(std::int32_t one_based, std::string_view name) {
  // The subtraction is unsigned because taking 1 from the smallest signed integer would overflow,
  // which is undefined. So 5 gives 4, 0 gives 0xFFFFFFFF, which reads back as -1, and NA gives
  // 2147483647, which passes here and is left to a later range check.
  return check_non_negative(static_cast<std::int32_t>(static_cast<std::uint32_t>(one_based) - 1u), name);
}

// A list of 1-based R indices made 0-based, each as zero_based().
Result<std::vector<std::uint64_t>, Failure> zero_based_list(const std::vector<std::int32_t>& one_based,
                                                            std::string_view name) {
  // Order and duplicates are kept, so position j of the result belongs to position j of the input.
  // The first refused index ends the conversion, and an empty list gives an empty list.
  std::vector<std::uint64_t> out;
  out.reserve(one_based.size());
  for (std::int32_t index : one_based) {
    auto converted = zero_based(index, name);
    if (!converted) return converted.error();
    out.push_back(converted.value());
  }
  return out;
}

// 1-based parent cells to pairs, refusing NA and anything below 1.
Result<std::vector<ParentPair>, Failure> parent_pairs(const std::vector<std::int32_t>& cell_a,
                                                      const std::vector<std::int32_t>& cell_b) {
  // Equal lengths are required before the loop, which indexes both vectors with the same `d`. At
  // each position `cell_a` is converted before `cell_b`, so its error is the one reported if both
  // are bad.
  if (cell_a.size() != cell_b.size()) return Failure("`cell_a` and `cell_b` must have the same length");
  std::vector<ParentPair> pairs;
  pairs.reserve(cell_a.size());
  for (std::size_t d = 0; d < cell_a.size(); ++d) {
    auto a_index = zero_based(cell_a[d], "cell_a");
    if (!a_index) return a_index.error();
    auto b_index = zero_based(cell_b[d], "cell_b");
    if (!b_index) return b_index.error();
    pairs.emplace_back(a_index.value(), b_index.value());
  }
  return pairs;
}

// Given genes (1-based rows; none: the `n_top` most variable of `n_rows`)
// as 0-based rows, and the number of genes the components will use, which
// every eigensolver start must cover.
struct GivenGenes {
  // Empty when the caller gave no genes, which leaves the choice by variance to the core.
  std::vector<std::uint64_t> rows;
  std::uint64_t used = 0;
};

// Unlike zero_based, the test here is made before the subtraction, so NA, being the smallest
// integer, is refused along with 0 and negative numbers.
Result<GivenGenes, Failure> given_genes(const std::vector<std::int32_t>& genes, std::uint64_t n_top,
                                        std::uint64_t n_rows) {
  GivenGenes out;
  out.rows.reserve(genes.size());
  for (const std::int32_t g : genes) {
    if (g < 1) return Failure("`genes` must be positive row numbers");
    out.rows.push_back(static_cast<std::uint64_t>(g) - 1);
  }
  // With 3 given genes `used` is 3 whatever `n_top` says. With none given, an `n_top` of 2000 and
  // 1500 rows it is 1500, as no more genes than rows can be chosen.
  out.used = out.rows.empty() ? std::min(n_top, n_rows) : out.rows.size();
  return out;
}

// Shared by the two routines that take eigensolver starts, so that both refuse a short one in the
// same words.
Failure start_too_short() { return Failure("`start` must have a value per selected gene"); }

}  // namespace

// Scans the counts on the calling thread, without the pool, and reports what it found instead of
// failing: a bad value is part of the result, and only a malformed matrix or dimension is returned
// as an error.
BodyResult rs_check_counts(SEXP i, SEXP p, SEXP x, std::int32_t n_genes, std::int32_t n_cells) {
  auto counts = counts_view(i, p, x, n_genes, n_cells);
  if (!counts) return counts.error();
  const CountScan scan = scan_counts(counts.value());
  const char* problem = "";
  // Cell numbers go to R 1-based, which leaves 0 free to mean that there is none. A bad value in
  // the scan's cell 0 is reported as cell 1; the fraction, empty and largest cells below follow
  // the same rule.
  std::uint64_t cell = 0;
  if (scan.bad) {
    cell = scan.bad->cell + 1;
    switch (scan.bad->problem) {
      case CountProblem::not_a_number: {
        const double v = counts.value().values()[scan.bad->position];
        // R's NA for doubles is itself a NaN with a special payload, so only R_IsNA can tell the
        // two apart. `position` indexes the stored values, not the cells.
        problem = r_call([&] { return R_IsNA(v); }) ? "NA" : "NaN";
        break;
      }
      case CountProblem::infinite: problem = "infinite"; break;
      case CountProblem::negative: problem = "negative"; break;
    }
  }
  int* cell_out = nullptr;
  int* fraction_out = nullptr;
  int* empty_out = nullptr;
  int* largest_cell_out = nullptr;
  double* largest_out = nullptr;
  // The initialisers run from left to right and each vector is protected as soon as its RObject
  // exists, so a later allocation cannot collect an earlier one. The pointers set on the way are
  // written through only after the whole array is built, and they stay valid because R does not
  // move its vectors.
  const std::array<RObject, 9> parts{new_string(problem), new_integer_vector(1, cell_out),
                                     new_integer_vector(1, fraction_out),
                                     new_integer_vector(1, empty_out),
                                     new_logical(scan.has_stored_zero ? TRUE : FALSE),
                                     new_double_vector(1, largest_out),
                                     new_integer_vector(1, largest_cell_out),
                                     double_vector(scan.column_totals), double_vector(scan.row_totals)};
  *cell_out = static_cast<int>(cell);
  *fraction_out = scan.first_fraction_cell ? static_cast<int>(*scan.first_fraction_cell + 1) : 0;
  *empty_out = scan.first_empty_cell ? static_cast<int>(*scan.first_empty_cell + 1) : 0;
  *largest_out = scan.largest;
  *largest_cell_out = scan.largest_cell ? static_cast<int>(*scan.largest_cell + 1) : 0;
  // Names and parts are matched by position, so an element added to or moved in one array needs
  // the same change in the other.
  static constexpr const char* names[] = {"problem", "cell",    "fraction_cell", "empty_cell", "has_zero",
                                          "largest", "largest_cell", "column_totals", "row_totals"};
  return new_named_list(parts, names);
}

// Computes the library sizes and the per-gene statistics of the real cells in a single pool run
// and returns both, together with the cell count as a double.
BodyResult rs_prepare_real(SEXP i, SEXP p, SEXP x, std::int32_t n_genes, std::int32_t n_cells,
                           std::int32_t threads) {
  auto counts = counts_view(i, p, x, n_genes, n_cells);
  if (!counts) return counts.error();
  auto threads_size = check_non_negative(threads, "threads");
  if (!threads_size) return threads_size.error();
  struct Prepared {
    std::vector<double> sizes;
    GeneStats stats;
  };
  const CscMatrix& matrix = counts.value();
  // The sizes must come first, since real_gene_stats takes them as input. Both results are moved
  // into one struct because the task can return only one value.
  Result<Prepared> prepared = run_in_worker_pool(threads_size.value(), [&]() -> Result<Prepared> {
    std::vector<double> sizes = library_sizes(matrix);
    GeneStats stats = real_gene_stats(matrix, sizes);
    return Prepared{std::move(sizes), std::move(stats)};
  });
  if (!prepared) return Failure(prepared.error());
  const Prepared& out = prepared.value();
  const std::array<RObject, 4> parts{double_vector(out.sizes), double_vector(out.stats.sum),
                                     double_vector(out.stats.sum_squares),
                                     double_vector(std::vector<double>{static_cast<double>(out.stats.n_cells)})};
  static constexpr const char* names[] = {"library_size", "sum", "sum_squares", "n"};
  return new_named_list(parts, names);
}

// Checks every vector against the matrix before the pool starts, then embeds the real cells with
// the simulated pairs. The result holds the component scores as a matrix, or NULL if there are
// none, and the 1-based rows of the genes that were used.
BodyResult rs_embed_simulation(SEXP i, SEXP p, SEXP x, std::int32_t n_genes, std::int32_t n_cells,
                               const std::vector<double>& library_size,
                               const std::vector<double>& sum,
                               const std::vector<double>& sum_squares,
                               const std::vector<std::int32_t>& cell_a,
                               const std::vector<std::int32_t>& cell_b, std::int32_t n_pcs,
                               std::int32_t n_top_genes, const std::vector<std::int32_t>& genes,
                               const std::vector<double>& start, bool scale_genes,
                               std::int32_t threads) {
  auto counts = counts_view(i, p, x, n_genes, n_cells);
  if (!counts) return counts.error();
  const CscMatrix& matrix = counts.value();
  // Lengths are compared with the dimensions of the checked view, one library size per column and
  // one sum per row, so a mismatch is reported here and does not reach the computation.
  if (library_size.size() != matrix.n_cols()) return Failure("`library_size` must have one value per cell");
  if (sum.size() != matrix.n_rows() || sum_squares.size() != matrix.n_rows()) {
    return Failure("`sum` and `sum_squares` must have one value per gene");
  }
  auto pairs = parent_pairs(cell_a, cell_b);
  if (!pairs) return pairs.error();
  auto pcs = check_non_negative(n_pcs, "n_pcs");
  if (!pcs) return pcs.error();
  auto top = check_non_negative(n_top_genes, "n_top_genes");
  if (!top) return top.error();
  // Given genes (1-based) replace the choice by variance.
  auto chosen = given_genes(genes, top.value(), matrix.n_rows());
  if (!chosen) return chosen.error();
  // A longer `start` is accepted. `used` counts the genes that will really take part, so asking
  // for 2000 genes of a matrix with 1500 rows needs only 1500 start values.
  if (start.size() < chosen.value().used) return start_too_short();
  auto threads_size = check_non_negative(threads, "threads");
  if (!threads_size) return threads_size.error();

  const GeneStats real{sum, sum_squares, matrix.n_cols()};
  // The task refers to locals and arguments of this call, which outlive it because the call waits
  // for the pool's result.
  Result<Components> components = run_in_worker_pool(threads_size.value(), [&] {
    return embed_simulation(matrix, library_size, real, pairs.value(), pcs.value(), top.value(), start,
                            scale_genes, chosen.value().rows);
  });
  if (!components) return Failure(components.error());

  const Components& c = components.value();
  int* genes_out = nullptr;
  RObject used_genes = new_integer_vector(c.genes.size(), genes_out);
  for (std::size_t j = 0; j < c.genes.size(); ++j) genes_out[j] = static_cast<int>(c.genes[j] + 1);
  RObject scores;
  // A default RObject holds R_NilValue, so without scores the `pcs` element is NULL and the
  // division by `n_pcs` is never reached. Otherwise the row count follows from the length: 1200
  // scores on 30 components make 40 rows. The values are copied in order, so they must already lie
  // column by column, as R reads a matrix.
  if (!c.scores.empty()) {
    scores = double_vector(c.scores);
    set_dim(scores, c.scores.size() / c.n_pcs, c.n_pcs);
  }
  const std::array<RObject, 2> parts{scores, used_genes};
  static constexpr const char* names[] = {"pcs", "genes"};
  return new_named_list(parts, names);
}

// Runs the shared single-size search and returns an n_rows x k integer matrix of 1-based neighbour
// numbers.
BodyResult rs_find_neighbors(const DoubleMatrix& pcs, std::int32_t n_real, std::int32_t k,
                             std::int32_t threads) {
  auto table = search_at_one_size(pcs, n_real, k, threads, find_neighbors);
  if (!table) return table.error();

  const NeighbourTable& t = table.value();
  int* out = nullptr;
  RObject result = new_integer_vector(t.n_rows * t.k, out);
  // The table is stored row by row and R wants it column by column. With 3 rows and k = 2, row 1,
  // column 0 is read from position 2 and written to position 1. The added 1 turns the 0-based
  // index into R's numbering.
  for (std::uint64_t c = 0; c < t.k; ++c) {
    for (std::uint64_t r = 0; r < t.n_rows; ++r) {
      out[c * t.n_rows + r] = static_cast<int>(t.indices[r * t.k + c] + 1);
    }
  }
  set_dim(result, t.n_rows, t.k);
  return result;
}

// Reads the neighbour matrix in place through a raw SEXP and computes on the calling thread,
// without the pool.
BodyResult rs_neighbour_sums(SEXP nearest, const std::vector<double>& weights, const std::vector<double>& values) {
  struct Table {
    bool is_integer_matrix;
    int type;
    std::uint64_t n_rows;
    R_xlen_t length;
    const int* data;
  };
  const Table table = r_call([&] {
    // Needs both a two-dimensional `dim` attribute and integer storage: a plain 1:6 fails the
    // first test, a double or logical matrix the second. Only then are rows, length and data read;
    // the type is kept in either case for the message.
    Table t{Rf_isMatrix(nearest) != 0 && TYPEOF(nearest) == INTSXP, TYPEOF(nearest), 0, 0, nullptr};
    if (t.is_integer_matrix) {
      t.n_rows = static_cast<std::uint64_t>(Rf_nrows(nearest));
      t.length = Rf_xlength(nearest);
      t.data = INTEGER(nearest);
    }
    return t;
  });
  // The message is put together outside r_call because a std::string alive inside it would not be
  // destroyed if R jumped out.
  if (!table.is_integer_matrix) return Failure(std::string("`nearest` must be an integer matrix, got ") + r_type_name(table.type));
  auto sums = neighbour_sums(std::span<const std::int32_t>(table.data, static_cast<std::size_t>(table.length)),
                             table.n_rows, weights, values, 1);
  if (!sums) return Failure(sums.error());
  return double_vector(sums.value());
}

// Takes the same path as rs_find_neighbors with compute_pann as the search, so both check their
// arguments in the same order. The error is already a Failure and is returned unwrapped.
BodyResult rs_compute_pann(const DoubleMatrix& pcs, std::int32_t n_real, std::int32_t k,
                           std::int32_t threads) {
  auto pann = search_at_one_size(pcs, n_real, k, threads, compute_pann);
  if (!pann) return pann.error();

  double* out = nullptr;
  RObject result = new_double_vector(pann.value().size(), out);
  std::copy(pann.value().begin(), pann.value().end(), out);
  return result;
}

namespace {

// pANN at each size of `ks` of `n_queries` real points (all of them, or
// the listed `cells`): an n_queries x length(ks) matrix.
BodyResult sweep_body(const DoubleMatrix& pcs, std::int32_t n_real,
                      const std::vector<std::int32_t>& ks,
                      const std::vector<std::uint64_t>* cells, std::int32_t threads) {
  const std::vector<double> row_major = column_major_to_row_major(pcs.values(), pcs.n_rows, pcs.n_cols);
  auto n_real_size = check_non_negative(n_real, "n_real");
  if (!n_real_size) return n_real_size.error();
  std::vector<std::uint64_t> sizes;
  sizes.reserve(ks.size());
  // Sizes keep their order and duplicates, so column j of the result answers ks[j]. The first
  // negative size ends the call before any search has run.
  for (std::int32_t k : ks) {
    auto size = check_non_negative(k, "k");
    if (!size) return size.error();
    sizes.push_back(size.value());
  }
  auto threads_size = check_non_negative(threads, "threads");
  if (!threads_size) return threads_size.error();

  const std::uint64_t n_real_value = n_real_size.value();
  Result<std::vector<std::vector<double>>> columns = run_in_worker_pool(
      threads_size.value(), on_embedding(row_major, pcs, [&](const Embedding& e) {
        // The null pointer, not an empty list, is what asks for all real points.
        return cells == nullptr ? pann_sweep(e, n_real_value, sizes)
                                : pann_sweep_of(e, n_real_value, sizes, *cells);
      }));
  if (!columns) return Failure(columns.error());

  // This must equal the length of each returned column, as it is both the stride of the copy and
  // the row count of the matrix. With 100 queries, column 2 starts at offset 200.
  const std::uint64_t n_queries = cells == nullptr ? n_real_value : cells->size();
  const std::vector<std::vector<double>>& cols = columns.value();
  double* out = nullptr;
  RObject result = new_double_vector(n_queries * cols.size(), out);
  for (std::size_t j = 0; j < cols.size(); ++j) {
    std::copy(cols[j].begin(), cols[j].end(), out + j * n_queries);
  }
  set_dim(result, n_queries, cols.size());
  return result;
}

}  // namespace

BodyResult rs_pann_sweep(const DoubleMatrix& pcs, std::int32_t n_real,
                         const std::vector<std::int32_t>& ks, std::int32_t threads) {
  return sweep_body(pcs, n_real, ks, nullptr, threads);
}

// Converts `cells` to 0-based rows and shares the rest with rs_pann_sweep. An empty `cells` still
// passes a non-null pointer, so it asks for no points, not for all of them.
BodyResult rs_pann_sweep_cells(const DoubleMatrix& pcs, std::int32_t n_real,
                               const std::vector<std::int32_t>& ks,
                               const std::vector<std::int32_t>& cells, std::int32_t threads) {
  auto rows = zero_based_list(cells, "cells");
  if (!rows) return rows.error();
  return sweep_body(pcs, n_real, ks, &rows.value(), threads);
}

// Builds the columns of the simulated doublets in the pool and returns them as the three slots of
// a compressed sparse column matrix.
BodyResult rs_build_doublets(SEXP i, SEXP p, SEXP x, std::int32_t n_genes, std::int32_t n_cells,
                             const std::vector<std::int32_t>& cell_a,
                             const std::vector<std::int32_t>& cell_b, std::int32_t threads) {
  auto counts = counts_view(i, p, x, n_genes, n_cells);
  if (!counts) return counts.error();

  auto pairs = parent_pairs(cell_a, cell_b);
  if (!pairs) return pairs.error();
  auto threads_size = check_non_negative(threads, "threads");
  if (!threads_size) return threads_size.error();

  const CscMatrix& matrix = counts.value();
  Result<OwnedCscMatrix> doublets = run_in_worker_pool(
      threads_size.value(), [&] { return build_doublets(matrix, pairs.value()); });
  if (!doublets) return Failure(doublets.error());

  // Bound as non-const so that its storage can be released below, before the result list is
  // allocated.
  OwnedCscMatrix& m = doublets.value();
  int* i_out = nullptr;
  int* p_out = nullptr;
  double* x_out = nullptr;
  const std::array<RObject, 3> parts{new_integer_vector(m.indices.size(), i_out),
                                     new_integer_vector(m.indptr.size(), p_out),
                                     new_double_vector(m.values.size(), x_out)};
  // No 1 is added here, unlike for neighbours and genes: the `i` and `p` slots of a dgCMatrix are
  // 0-based, the same form in which counts_view reads them.
  std::copy(m.indices.begin(), m.indices.end(), i_out);
  std::copy(m.indptr.begin(), m.indptr.end(), p_out);
  std::copy(m.values.begin(), m.values.end(), x_out);
  m = OwnedCscMatrix{};  // the R vectors hold the result now
  static constexpr const char* names[] = {"i", "p", "x"};
  return new_named_list(parts, names);
}


// Scores the given parent pairs from the counts and the real cells' gene statistics, which are
// passed in already computed. The cell count that goes with the sums is the matrix's column count,
// so both must describe the same cells.
BodyResult rs_coexpression_scores(SEXP i, SEXP p, SEXP x, std::int32_t n_genes,
                                  std::int32_t n_cells, const std::vector<double>& sum,
                                  const std::vector<double>& sum_squares,
                                  std::int32_t n_top_genes, const std::vector<std::int32_t>& cell_a,
                                  const std::vector<std::int32_t>& cell_b, std::int32_t threads) {
  auto counts = counts_view(i, p, x, n_genes, n_cells);
  if (!counts) return counts.error();
  const CscMatrix& matrix = counts.value();
  if (sum.size() != matrix.n_rows() || sum_squares.size() != matrix.n_rows()) {
    return Failure("`sum` and `sum_squares` must have one value per gene");
  }
  auto top = check_non_negative(n_top_genes, "n_top_genes");
  if (!top) return top.error();
  auto pairs = parent_pairs(cell_a, cell_b);
  if (!pairs) return pairs.error();
  auto threads_size = check_non_negative(threads, "threads");
  if (!threads_size) return threads_size.error();

  const GeneStats real{sum, sum_squares, matrix.n_cols()};
  Result<std::vector<double>> scores = run_in_worker_pool(
      threads_size.value(), [&] { return coexpression_of(matrix, real, pairs.value(), top.value()); });
  if (!scores) return Failure(scores.error());
  return double_vector(scores.value());
}

// Reports the worker count at the moment of the call; the R vector is allocated first and the
// count read afterwards.
BodyResult rs_live_workers() {
  int* out = nullptr;
  RObject count = new_integer_vector(1, out);
  *out = static_cast<int>(live_workers());
  return count;
}

namespace {

// The parents and eigensolver starts of `simulations` simulations, each
// given as consecutive equal parts of `cell_a`, `cell_b` and `start`.
Result<std::vector<SimulationDraws>, Failure> simulation_draws(const std::vector<std::int32_t>& cell_a,
                                                               const std::vector<std::int32_t>& cell_b,
                                                               const std::vector<double>& start,
                                                               std::uint64_t simulations) {
  // Zero is tested first because the remainders after it would divide by zero. `cell_b` needs no
  // test of its own: parent_pairs demands the same length as `cell_a`, so it divides evenly too.
  if (simulations == 0 || cell_a.size() % simulations != 0 || start.size() % simulations != 0) {
    return Failure("`sample$parent_a` and `sample$start` must hold an equal part per simulation");
  }
  auto pairs = parent_pairs(cell_a, cell_b);
  if (!pairs) return pairs.error();
  const std::size_t per_pairs = cell_a.size() / simulations;
  const std::size_t per_start = start.size() / simulations;
  std::vector<SimulationDraws> draws(simulations);
  for (std::size_t s = 0; s < simulations; ++s) {
    // Simulation s takes the half-open range from s to s + 1 times the part size. With 6 pairs and
    // 2 simulations each part has 3, and simulation 1 gets positions 3 to 5; `start` is cut the
    // same way with its own part size.
    draws[s].pairs.assign(pairs.value().begin() + s * per_pairs, pairs.value().begin() + (s + 1) * per_pairs);
    draws[s].start.assign(start.begin() + s * per_start, start.begin() + (s + 1) * per_start);
  }
  return draws;
}

}  // namespace

// Takes its inputs from three named lists, pulls out and checks every element before the pool
// starts, and then runs embedding, neighbour search and coexpression for all simulations as one
// task. Scores and genes come from the first simulation, while `nearest` has a table for each.
BodyResult rs_sample_evidence(SEXP i, SEXP p, SEXP x, std::int32_t n_genes, std::int32_t n_cells,
                              const NamedList& real, const NamedList& plan, const NamedList& sample) {
  auto counts = counts_view(i, p, x, n_genes, n_cells);
  if (!counts) return counts.error();
  const CscMatrix& matrix = counts.value();
  auto library_size = element_of<std::vector<double>>(real, "real", "library_size");
  if (!library_size) return library_size.error();
  auto sum = element_of<std::vector<double>>(real, "real", "sum");
  if (!sum) return sum.error();
  auto sum_squares = element_of<std::vector<double>>(real, "real", "sum_squares");
  if (!sum_squares) return sum_squares.error();
  if (library_size.value().size() != matrix.n_cols()) return Failure("`library_size` must have one value per cell");
  if (sum.value().size() != matrix.n_rows() || sum_squares.value().size() != matrix.n_rows()) {
    return Failure("`sum` and `sum_squares` must have one value per gene");
  }
  auto n_pcs = element_of<std::int32_t>(plan, "plan", "n_pcs");
  if (!n_pcs) return n_pcs.error();
  auto n_top = element_of<std::int32_t>(plan, "plan", "n_genes");
  if (!n_top) return n_top.error();
  auto threads = element_of<std::int32_t>(plan, "plan", "threads");
  if (!threads) return threads.error();
  auto genes = element_of<std::vector<std::int32_t>>(sample, "sample", "genes");
  if (!genes) return genes.error();
  auto k = element_of<std::int32_t>(sample, "sample", "k");
  if (!k) return k.error();
  auto coexpression_genes = element_of<std::int32_t>(sample, "sample", "coexpression_genes");
  if (!coexpression_genes) return coexpression_genes.error();
  auto fit_points = element_of<std::int32_t>(sample, "sample", "fit_points");
  if (!fit_points) return fit_points.error();
  auto scored_doublets = element_of<std::int32_t>(sample, "sample", "scored_doublets");
  if (!scored_doublets) return scored_doublets.error();
  auto simulations = element_of<std::int32_t>(sample, "sample", "simulations");
  if (!simulations) return simulations.error();
  auto cell_a = element_of<std::vector<std::int32_t>>(sample, "sample", "parent_a");
  if (!cell_a) return cell_a.error();
  auto cell_b = element_of<std::vector<std::int32_t>>(sample, "sample", "parent_b");
  if (!cell_b) return cell_b.error();
  auto start = element_of<std::vector<double>>(sample, "sample", "start");
  if (!start) return start.error();

  EvidenceSettings settings;
  // Each tuple pairs a value with the element name used in its error and the setting it fills, so
  // `fit_points` lands in `fit_limit`. The list compiles only if all tuples have one type, so a
  // setting of another integer type cannot simply be added. The tuples are const, but the pointer
  // in them still allows the write.
  for (const auto& [value, name, out] :
       {std::tuple{n_pcs.value(), "n_pcs", &settings.n_pcs}, std::tuple{n_top.value(), "n_genes", &settings.n_genes},
        std::tuple{k.value(), "k", &settings.k},
        std::tuple{coexpression_genes.value(), "coexpression_genes", &settings.coexpression_genes},
        std::tuple{fit_points.value(), "fit_points", &settings.fit_limit},
        std::tuple{scored_doublets.value(), "scored_doublets", &settings.scored_doublets}}) {
    auto size = check_non_negative(value, name);
    if (!size) return size.error();
    *out = size.value();
  }
  auto n_simulations = check_non_negative(simulations.value(), "simulations");
  if (!n_simulations) return n_simulations.error();
  auto draws = simulation_draws(cell_a.value(), cell_b.value(), start.value(), n_simulations.value());
  if (!draws) return draws.error();
  // Must follow the loop above, which fills `settings.n_genes`.
  auto chosen = given_genes(genes.value(), settings.n_genes, matrix.n_rows());
  if (!chosen) return chosen.error();
  // Moves only the rows out of `chosen`; its `used` is a plain number and stays valid for the
  // check below.
  settings.genes = std::move(chosen.value().rows);
  for (const SimulationDraws& d : draws.value()) {
    if (d.start.size() < chosen.value().used) return start_too_short();
  }
  auto threads_size = check_non_negative(threads.value(), "threads");
  if (!threads_size) return threads_size.error();

  // Each table of nearest points leaves the search as 1-based columns, as R
  // holds a matrix, so that one table at a time is held at full width.
  struct Nearest {
    std::vector<int> columns;
    std::uint64_t n_rows = 0, k = 0;
  };
  // One slot per simulation exists before the run, so the callback for simulation s writes to
  // nearest[s] alone and the vector is never resized meanwhile.
  std::vector<Nearest> nearest(draws.value().size());
  // The sums are moved out here, so `sum` and `sum_squares` must not be read after this line;
  // their lengths were checked above.
  const GeneStats stats{std::move(sum).value(), std::move(sum_squares).value(), matrix.n_cols()};
  Result<SampleEvidence> evidence = run_in_worker_pool(threads_size.value(), [&] {
    return sample_evidence(matrix, library_size.value(), stats, draws.value(), settings,
                           [&](std::uint64_t s, NeighbourTable&& table) {
                             // The callback runs inside the pool's task, where R must not be
                             // called, so it fills a std::vector and leaves the R vectors for
                             // later. The loops below reorder rows to columns as rs_find_neighbors
                             // does.
                             Nearest& n = nearest[s];
                             n.n_rows = table.n_rows;
                             n.k = table.k;
                             n.columns.resize(table.n_rows * table.k);
                             for (std::uint64_t c = 0; c < table.k; ++c) {
                               for (std::uint64_t r = 0; r < table.n_rows; ++r) {
                                 n.columns[c * table.n_rows + r] = static_cast<int>(table.indices[r * table.k + c] + 1);
                               }
                             }
                             // `table` refers to the caller's object, so assigning an empty one
                             // frees the wide indices there as soon as they have been copied.
                             table = NeighbourTable{};
                           });
  });
  if (!evidence) return Failure(evidence.error());

  const SampleEvidence& e = evidence.value();
  int* genes_out = nullptr;
  RObject used_genes = new_integer_vector(e.first.genes.size(), genes_out);
  for (std::size_t j = 0; j < e.first.genes.size(); ++j) genes_out[j] = static_cast<int>(e.first.genes[j] + 1);
  RObject pcs;
  std::vector<RObject> tables;
  RObject coexpression;
  // Without scores, `pcs` and `coexpression` stay NULL and `nearest` becomes an empty list,
  // whatever the number of simulations.
  if (!e.first.scores.empty()) {
    pcs = double_vector(e.first.scores);
    set_dim(pcs, e.first.scores.size() / e.first.n_pcs, e.first.n_pcs);
    for (Nearest& n : nearest) {
      int* out = nullptr;
      RObject table = new_integer_vector(n.columns.size(), out);
      std::copy(n.columns.begin(), n.columns.end(), out);
      // Frees this copy before the next R vector is allocated, so at most one table exists in both
      // forms at a time; clear() would keep the storage. The dimensions are separate fields and
      // are still there for set_dim.
      n.columns = std::vector<int>{};
      set_dim(table, n.n_rows, n.k);
      tables.push_back(std::move(table));
    }
    coexpression = double_vector(e.coexpression);
  }
  const std::array<RObject, 4> parts{pcs, used_genes, new_list(tables), coexpression};
  static constexpr const char* names[] = {"pcs", "genes", "nearest", "coexpression"};
  return new_named_list(parts, names);
}

}  // namespace pairsieve::rlib
