// Library entry: the routine table and its registration with R.
#include <memory>

#include "count_buffers.hpp"
#include "hdf5_routines.hpp"
#include "metadata.hpp"
#include "routine_table.hpp"
#include "routines.hpp"

namespace pairsieve::rlib {

namespace {
// These names are arrays at namespace scope because Entry takes its name as a const char* template
// argument, and C++ accepts there the address of an object with static storage but not a string
// literal. Entry hands the same pointer to run and finish, so the text here is also the routine
// name they receive when a call ends in an error.
inline constexpr char build_doublets_name[] = "rs_build_doublets";
inline constexpr char find_neighbors_name[] = "rs_find_neighbors";
inline constexpr char compute_pann_name[] = "rs_compute_pann";
inline constexpr char neighbour_sums_name[] = "rs_neighbour_sums";
inline constexpr char return_free_memory_name[] = "rs_return_free_memory";
inline constexpr char pann_sweep_name[] = "rs_pann_sweep";
inline constexpr char check_counts_name[] = "rs_check_counts";
inline constexpr char prepare_real_name[] = "rs_prepare_real";
inline constexpr char embed_simulation_name[] = "rs_embed_simulation";
inline constexpr char coexpression_scores_name[] = "rs_coexpression_scores";
inline constexpr char pann_sweep_cells_name[] = "rs_pann_sweep_cells";
inline constexpr char live_workers_name[] = "rs_live_workers";
inline constexpr char sample_evidence_name[] = "rs_sample_evidence";
inline constexpr char count_buffer_name[] = "rs_count_buffer";
inline constexpr char gather_stretches_name[] = "rs_gather_stretches";
inline constexpr char release_buffers_name[] = "rs_release_buffers";
inline constexpr char empty_buffer_pool_name[] = "rs_empty_buffer_pool";
inline constexpr char reads_hdf5_name[] = "rs_reads_hdf5";
inline constexpr char read_stretches_name[] = "rs_read_stretches";
inline constexpr char hdf5_storage_name[] = "rs_hdf5_storage";
inline constexpr char check_rows_name[] = "rs_check_rows";
// The two generator routines go through the same naming, table and frame as the numerical ones, so
// R calls them with .Call like the rest.
inline constexpr char metadata_name[] = "get_pairsieve_metadata";
inline constexpr char wrappers_name[] = "make_pairsieve_wrappers";
}  // namespace

// The table is built on the first call and then shared by reference for the life of the process.
// Registration, the metadata list and the wrapper generator all read it, so an entry added here
// reaches all three. Registration does not depend on the order of the entries, but the metadata
// and the generated wrappers follow it.
const std::vector<RoutineSpec>& routine_table() {
  // The quoted names after the flag are the R-side argument names, matched to the C++ parameters
  // by position alone. For rs_read_stretches the eight names from path to threads follow its eight
  // parameters; swapping two of them would still compile but would make the wrapper and the
  // metadata mislabel the values. Each documentation text starts its lines with a space because
  // the wrapper generator puts a bare roxygen mark directly in front of every line. The two
  // entries flagged true get no generated wrapper.
  static const std::vector<RoutineSpec> table{
      routine<build_doublets_name, &rs_build_doublets>(
          " Build doublets from dgCMatrix slots and 1-based parent cell indices\n"
          " (drawn in R, so `set.seed()` controls them). Returns the doublet matrix\n"
          " slots.\n"
          " @noRd",
          false, "i", "p", "x", "n_genes", "n_cells", "cell_a", "cell_b", "threads"),
      routine<find_neighbors_name, &rs_find_neighbors>(
          " k nearest neighbours of the first `n_real` rows, 1-based.\n"
          " @noRd",
          false, "pcs", "n_real", "k", "threads"),
      routine<compute_pann_name, &rs_compute_pann>(
          " pANN for the first `n_real` rows.\n"
          " @noRd",
          false, "pcs", "n_real", "k", "threads"),
      routine<pann_sweep_name, &rs_pann_sweep>(
          " pANN for the first `n_real` rows at each k in `ks`: an n_real x length(ks)\n"
          " matrix.\n"
          " @noRd",
          false, "pcs", "n_real", "ks", "threads"),
      routine<metadata_name, &get_pairsieve_metadata>("Metadata access function.", true),
      routine<wrappers_name, &make_pairsieve_wrappers>("Wrapper generator.", true, "use_symbols",
                                                       "package_name"),
      routine<check_counts_name, &rs_check_counts>(
          " The first stored value of dgCMatrix slots that is not a count: `problem`\n"
          " (\"\", \"NA\", \"NaN\", \"infinite\" or \"negative\") and its 1-based `cell`;\n"
          " then `fraction_cell`, the first cell with a value that is not a whole\n"
          " number, and `empty_cell`, the first cell without counts (each 0 if\n"
          " none), `has_zero`, whether zeros are stored, the `largest` value and\n"
          " the first cell holding it (`largest_cell`, 0 if none), and the\n"
          " `column_totals` and `row_totals` of the values (all but `problem` and\n"
          " `cell` only when no value is bad).\n"
          " @noRd",
          false, "i", "p", "x", "n_genes", "n_cells"),
      routine<prepare_real_name, &rs_prepare_real>(
          " Library sizes of the cells of dgCMatrix slots and the per-gene sums of\n"
          " their log-normalised values and squared values.\n"
          " @noRd",
          false, "i", "p", "x", "n_genes", "n_cells", "threads"),
      routine<embed_simulation_name, &rs_embed_simulation>(
          " Principal components of the real cells (with the statistics of\n"
          " `rs_prepare_real`) and of the doublets of the 1-based parents `cell_a`,\n"
          " `cell_b`, over the 1-based rows `genes` or, when empty, the\n"
          " `n_top_genes` most variable genes, each centred and,\n"
          " with `scale_genes`, scaled to unit variance; `start` starts the\n"
          " eigensolver. Returns `pcs` (a points x components matrix, NULL when\n"
          " fewer than two genes vary) and the selected `genes`, 1-based.\n"
          " @noRd",
          false, "i", "p", "x", "n_genes", "n_cells", "library_size", "sum", "sum_squares",
          "cell_a", "cell_b", "n_pcs", "n_top_genes", "genes", "start", "scale_genes", "threads"),
      routine<coexpression_scores_name, &rs_coexpression_scores>(
          " Co-expression score of every cell over the `n_top_genes` genes of largest\n"
          " variance among the cells (from the per-gene sums of `rs_prepare_real`),\n"
          " with pair weights from the same cells, followed by the score of the\n"
          " doublet of each pair of 1-based cells `cell_a`, `cell_b` (empty for\n"
          " none) with the same weights.\n"
          " @noRd",
          false, "i", "p", "x", "n_genes", "n_cells", "sum", "sum_squares", "n_top_genes",
          "cell_a", "cell_b", "threads"),
      routine<pann_sweep_cells_name, &rs_pann_sweep_cells>(
          " pANN of the real rows `cells` (1-based, increasing) at each k in `ks`,\n"
          " among all rows of `pcs` (the first `n_real` real): a length(cells) x\n"
          " length(ks) matrix.\n"
          " @noRd",
          false, "pcs", "n_real", "ks", "cells", "threads"),
      routine<sample_evidence_name, &rs_sample_evidence>(
          " The default score's evidence of one sample in one pass: for each of\n"
          " `sample$simulations` simulations (its parents, consecutive equal parts\n"
          " of `sample$parent_a`, `sample$parent_b`, 1-based, and its eigensolver\n"
          " start, of `sample$start`), the components of the cells and its doublets\n"
          " over the 1-based rows `sample$genes` (or the `plan$n_genes` most\n"
          " variable), fitted on at most `sample$fit_points` of its points (0:\n"
          " all), and the `sample$k` nearest points of the cells and of the first\n"
          " `sample$scored_doublets` doublets (0: all) among all its points; then\n"
          " the co-expression scores of the cells and of those doublets of every\n"
          " simulation over the `sample$coexpression_genes` genes of largest\n"
          " variance. `real`\n"
          " holds the statistics of `rs_prepare_real`; `plan` the run's `n_pcs`,\n"
          " `n_genes` and `threads`. Returns the first simulation's `pcs` (NULL,\n"
          " with nothing else, when fewer than two genes vary) and `genes`, the\n"
          " list `nearest` of each simulation's (cells and scored doublets) x k\n"
          " matrix of 1-based points, and `coexpression`.\n"
          " @noRd",
          false, "i", "p", "x", "n_genes", "n_cells", "real", "plan", "sample"),
      routine<live_workers_name, &rs_live_workers>(
          " Number of worker threads of the native pools alive in this process: 0\n"
          " whenever no call is running.\n"
          " @noRd",
          false),
      routine<count_buffer_name, &rs_count_buffer>(
          " A count buffer: an integer or double vector of `length` whose values\n"
          " live outside R's heap, in a block reused from an earlier sample when one\n"
          " is free. Its values are unset until written.\n"
          " @noRd",
          false, "type", "length"),
      routine<gather_stretches_name, &rs_gather_stretches>(
          " Copies into the count buffer `to` what `from` holds of each stretch:\n"
          " `from` holds the `from_range[2]` values of a sequence from 0-based\n"
          " position `from_range[1]`; stretch k is `width[k]` values from\n"
          " `stretch_start[k]`, and goes to `to_start[k]`. Integers and doubles\n"
          " convert.\n"
          " @noRd",
          false, "from", "to", "from_range", "stretch_start", "to_start", "width"),
      routine<release_buffers_name, &rs_release_buffers>(
          " Gives the count buffers in the list `buffers` back for later samples;\n"
          " reading them afterwards is an error. Returns how many were given back.\n"
          " @noRd",
          false, "buffers"),
      routine<empty_buffer_pool_name, &rs_empty_buffer_pool>(
          " Frees the blocks kept for later samples' count buffers; returns their\n"
          " bytes.\n"
          " @noRd",
          false),
      routine<reads_hdf5_name, &rs_reads_hdf5>(
          " Whether this build reads HDF5 files itself (HDF5 was found when it was\n"
          " built).\n"
          " @noRd",
          false),
      routine<read_stretches_name, &rs_read_stretches>(
          " Reads stretches of the one-dimensional dataset `dataset` of the HDF5\n"
          " file `path` into the count buffer `to`: stretch k is `width[k]` values\n"
          " from 0-based position `first[k]`, and goes to `to_start[k]`. Integers\n"
          " and doubles convert. With `limits` = (gap, piece, batch), stretches\n"
          " within gap values are read as one span, in pieces of about piece\n"
          " values, whole chunks of the file; deflated chunks are inflated on\n"
          " `threads` workers, about batch values at a time.\n"
          " @noRd",
          false, "path", "dataset", "first", "width", "to_start", "to", "limits", "threads"),
      routine<hdf5_storage_name, &rs_hdf5_storage>(
          " How the one-dimensional dataset `dataset` of the HDF5 file `path` is\n"
          " stored: a list of `external` (its first external file that is not a\n"
          " regular file, or \"\"), `external_files`, `chunked`, chunks `needed`,\n"
          " chunks `written` (NA if unknown) and `bytes` stored.\n"
          " @noRd",
          false, "path", "dataset"),
      routine<check_rows_name, &rs_check_rows>(
          " The first row index of the slots `rows` and `pointers` (p) that is NA,\n"
          " negative, not below `n_rows`, out of order or repeated in its column:\n"
          " problem (1 to 5), column, entry, value and the value before; NULL if\n"
          " none.\n"
          " @noRd",
          false, "rows", "pointers", "n_rows"),
      routine<neighbour_sums_name, &rs_neighbour_sums>(
          " Per row of `nearest` (an integer matrix of 1-based points, as the\n"
          " searches give it), the sum of `weights[j] * values[nearest[, j]]`\n"
          " over its columns, bit for bit what\n"
          " `matrix(values[nearest], nrow(nearest)) %*% weights` gives.\n"
          " @noRd",
          false, "nearest", "weights", "values"),
      routine<return_free_memory_name, &rs_return_free_memory>(
          " Gives the pages of the process's freed memory back to the system;\n"
          " whether any were.\n"
          " @noRd",
          false),
  };
  // The reference stays valid after the return because the vector is static, so callers may keep
  // pointers into its entries.
  return table;
}

}  // namespace pairsieve::rlib

namespace pairsieve::rlib {
namespace {

// Registers the table with R. R's own error, should registration raise one,
// is handed back as the unwind token once the local copies are gone.
SEXP register_routines(DllInfo* dll) noexcept {
  // The function is noexcept, so an exception that got past these handlers would end the R
  // process. Each way out therefore becomes a plain pointer: nullptr for success, R_NilValue for a
  // C++ failure, anything else for an R error still to be continued.
  try {
    // The first use of the table may build it, which allocates; doing this inside the try block
    // turns a failure there into the R_NilValue result.
    const std::vector<RoutineSpec>& table = routine_table();
    // R copies the names while registering, so these may go afterwards.
    std::vector<std::string> names;
    // Each entry stores a bare pointer into a string of `names`, so `names` has to stay alive and
    // unchanged until R_registerRoutines has returned.
    std::vector<R_CallMethodDef> methods;
    names.reserve(table.size());
    for (const RoutineSpec& r : table) names.push_back(r.registered_name());
    // This loop starts only once `names` is complete. A short string may keep its characters
    // inside the string object itself, so a pointer taken while the vector could still grow might
    // dangle after its elements moved.
    for (std::size_t i = 0; i < table.size(); ++i) {
      // The argument count comes from the names given in the table, and R compares it with the
      // number of arguments in every .Call. An entry with eight names, such as rs_read_stretches,
      // is refused with seven values before the C++ entry point runs.
      methods.push_back({names[i].c_str(), table[i].entry, static_cast<int>(table[i].args.size())});
    }
    // R is not told the length of the array; it reads entries until it meets one with a null name,
    // so this terminator has to come last.
    methods.push_back({nullptr, nullptr, 0});
    // An R error raised directly here would long jump over the destructors of `names` and
    // `methods`. Through r_call it arrives as an RUnwind exception instead, and both vectors are
    // destroyed on the way out.
    r_call([&] {
      // The null pointers stand for the .C, .Fortran and .External tables: every routine of this
      // library is reached through .Call.
      R_registerRoutines(dll, nullptr, methods.data(), nullptr, nullptr);
      // With dynamic lookup off, R finds only what the table lists. A routine left out of the
      // table cannot be called by name, even if the library exports its symbol.
      R_useDynamicSymbols(dll, FALSE);
      // Wrappers generated without symbols pass the routine name to .Call as a quoted string.
      // Forcing symbols would make R reject those calls, so both forms stay allowed.
      R_forceSymbols(dll, FALSE);
    });
  } catch (const RUnwind& unwind) {
    // Only the token leaves the function; the caller continues the error after the vectors here
    // are gone.
    return unwind.token;
  } catch (...) {
    // Running out of memory while the vectors or the table are built ends here, for example. No R
    // error is pending in this case, so the caller has to raise one itself.
    return R_NilValue;
  }
  // A null pointer differs from R_NilValue, which is a real R object, so success cannot be
  // mistaken for the failure above.
  return nullptr;
}

}  // namespace
}  // namespace pairsieve::rlib

// R calls this function by its name, R_init_ followed by the name of the library, when it loads
// the library; C linkage keeps the name unmangled so that R can find it.
extern "C" void R_init_pairsieve(DllInfo* dll) {
  using namespace pairsieve::rlib;
  install_crash_report_hook();
  // The token is set up ahead of register_routines(), whose r_call reports R's own errors by means
  // of one.
  init_unwind_token();
  init_count_buffers(dll);
  // From here on only a plain pointer is held, so the long jumps below skip no destructor.
  SEXP outcome = register_routines(dll);
  // This test has to precede the next one: R_NilValue is not null either and would otherwise be
  // passed to R_ContinueUnwind as if it were a token. raise_r_error() does not return.
  if (outcome == R_NilValue) raise_r_error("could not register the routines of pairsieve");
  // This resumes R's own error with its original message and does not return. With a null outcome
  // the function simply ends and loading goes on.
  if (outcome != nullptr) R_ContinueUnwind(outcome);
}
