// Bodies of the registered routines, over native values. The frame converts
// their arguments and results and raises their failures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frame.hpp"

namespace pairsieve::rlib {

// Declares the functions that carry R calls into the numeric code, each handing back a BodyResult
// for the frame to convert. Count matrices stay in R's own vectors i, p and x, passed with their
// dimensions, while most other arguments are already native values. Parent cells of doublets come
// as two separate vectors, cell_a and cell_b, rather than as the core's ParentPair values.
BodyResult rs_build_doublets(SEXP i, SEXP p, SEXP x, std::int32_t n_genes, std::int32_t n_cells,
                             const std::vector<std::int32_t>& cell_a,
                             const std::vector<std::int32_t>& cell_b, std::int32_t threads);
BodyResult rs_coexpression_scores(SEXP i, SEXP p, SEXP x, std::int32_t n_genes,
                                  std::int32_t n_cells, const std::vector<double>& sum,
                                  const std::vector<double>& sum_squares,
                                  std::int32_t n_top_genes, const std::vector<std::int32_t>& cell_a,
                                  const std::vector<std::int32_t>& cell_b, std::int32_t threads);
BodyResult rs_find_neighbors(const DoubleMatrix& pcs, std::int32_t n_real, std::int32_t k,
                             std::int32_t threads);
// The neighbour table stays an R object here, whereas the weights and values are native doubles;
// there is no thread count to pass.
BodyResult rs_neighbour_sums(SEXP nearest, const std::vector<double>& weights, const std::vector<double>& values);
BodyResult rs_compute_pann(const DoubleMatrix& pcs, std::int32_t n_real, std::int32_t k,
                           std::int32_t threads);
// Takes a vector of neighbourhood sizes where rs_compute_pann takes a single k, so one call covers
// several sizes over the same pcs.
BodyResult rs_pann_sweep(const DoubleMatrix& pcs, std::int32_t n_real,
                         const std::vector<std::int32_t>& ks, std::int32_t threads);
BodyResult rs_pann_sweep_cells(const DoubleMatrix& pcs, std::int32_t n_real,
                               const std::vector<std::int32_t>& ks,
                               const std::vector<std::int32_t>& cells, std::int32_t threads);
BodyResult rs_check_counts(SEXP i, SEXP p, SEXP x, std::int32_t n_genes, std::int32_t n_cells);
BodyResult rs_prepare_real(SEXP i, SEXP p, SEXP x, std::int32_t n_genes, std::int32_t n_cells,
                           std::int32_t threads);
// Several neighbouring parameters share a type, so swapping n_pcs with n_top_genes, or sum with
// sum_squares, still compiles; keep the order the same at every call.
BodyResult rs_embed_simulation(SEXP i, SEXP p, SEXP x, std::int32_t n_genes, std::int32_t n_cells,
                               const std::vector<double>& library_size,
                               const std::vector<double>& sum,
                               const std::vector<double>& sum_squares,
                               const std::vector<std::int32_t>& cell_a,
                               const std::vector<std::int32_t>& cell_b, std::int32_t n_pcs,
                               std::int32_t n_top_genes, const std::vector<std::int32_t>& genes,
                               const std::vector<double>& start, bool scale_genes,
                               std::int32_t threads);
// Beyond the counts, the inputs are grouped in three lists of one type, so the compiler cannot
// catch real, plan and sample passed in the wrong order.
BodyResult rs_sample_evidence(SEXP i, SEXP p, SEXP x, std::int32_t n_genes, std::int32_t n_cells,
                              const NamedList& real, const NamedList& plan, const NamedList& sample);
BodyResult rs_live_workers();

}  // namespace pairsieve::rlib
