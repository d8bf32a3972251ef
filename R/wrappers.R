#' Build doublets from dgCMatrix slots and 1-based parent cell indices
#' (drawn in R, so `set.seed()` controls them). Returns the doublet matrix
#' slots.
#' @noRd
rs_build_doublets <- function(i, p, x, n_genes, n_cells, cell_a, cell_b, threads) .Call(wrap__rs_build_doublets, i, p, x, n_genes, n_cells, cell_a, cell_b, threads)

#' k nearest neighbours of the first `n_real` rows, 1-based.
#' @noRd
rs_find_neighbors <- function(pcs, n_real, k, threads) .Call(wrap__rs_find_neighbors, pcs, n_real, k, threads)

#' pANN for the first `n_real` rows.
#' @noRd
rs_compute_pann <- function(pcs, n_real, k, threads) .Call(wrap__rs_compute_pann, pcs, n_real, k, threads)

#' pANN for the first `n_real` rows at each k in `ks`: an n_real x length(ks)
#' matrix.
#' @noRd
rs_pann_sweep <- function(pcs, n_real, ks, threads) .Call(wrap__rs_pann_sweep, pcs, n_real, ks, threads)

#' The first stored value of dgCMatrix slots that is not a count: `problem`
#' ("", "NA", "NaN", "infinite" or "negative") and its 1-based `cell`;
#' then `fraction_cell`, the first cell with a value that is not a whole
#' number, and `empty_cell`, the first cell without counts (each 0 if
#' none), `has_zero`, whether zeros are stored, the `largest` value and
#' the first cell holding it (`largest_cell`, 0 if none), and the
#' `column_totals` and `row_totals` of the values (all but `problem` and
#' `cell` only when no value is bad).
#' @noRd
rs_check_counts <- function(i, p, x, n_genes, n_cells) .Call(wrap__rs_check_counts, i, p, x, n_genes, n_cells)

#' Library sizes of the cells of dgCMatrix slots and the per-gene sums of
#' their log-normalised values and squared values.
#' @noRd
rs_prepare_real <- function(i, p, x, n_genes, n_cells, threads) .Call(wrap__rs_prepare_real, i, p, x, n_genes, n_cells, threads)

#' Principal components of the real cells (with the statistics of
#' `rs_prepare_real`) and of the doublets of the 1-based parents `cell_a`,
#' `cell_b`, over the 1-based rows `genes` or, when empty, the
#' `n_top_genes` most variable genes, each centred and,
#' with `scale_genes`, scaled to unit variance; `start` starts the
#' eigensolver. Returns `pcs` (a points x components matrix, NULL when
#' fewer than two genes vary) and the selected `genes`, 1-based.
#' @noRd
rs_embed_simulation <- function(i, p, x, n_genes, n_cells, library_size, sum, sum_squares, cell_a, cell_b, n_pcs, n_top_genes, genes, start, scale_genes, threads) .Call(wrap__rs_embed_simulation, i, p, x, n_genes, n_cells, library_size, sum, sum_squares, cell_a, cell_b, n_pcs, n_top_genes, genes, start, scale_genes, threads)

#' Co-expression score of every cell over the `n_top_genes` genes of largest
#' variance among the cells (from the per-gene sums of `rs_prepare_real`),
#' with pair weights from the same cells, followed by the score of the
#' doublet of each pair of 1-based cells `cell_a`, `cell_b` (empty for
#' none) with the same weights.
#' @noRd
rs_coexpression_scores <- function(i, p, x, n_genes, n_cells, sum, sum_squares, n_top_genes, cell_a, cell_b, threads) .Call(wrap__rs_coexpression_scores, i, p, x, n_genes, n_cells, sum, sum_squares, n_top_genes, cell_a, cell_b, threads)

#' pANN of the real rows `cells` (1-based, increasing) at each k in `ks`,
#' among all rows of `pcs` (the first `n_real` real): a length(cells) x
#' length(ks) matrix.
#' @noRd
rs_pann_sweep_cells <- function(pcs, n_real, ks, cells, threads) .Call(wrap__rs_pann_sweep_cells, pcs, n_real, ks, cells, threads)

#' The default score's evidence of one sample in one pass: for each of
#' `sample$simulations` simulations (its parents, consecutive equal parts
#' of `sample$parent_a`, `sample$parent_b`, 1-based, and its eigensolver
#' start, of `sample$start`), the components of the cells and its doublets
#' over the 1-based rows `sample$genes` (or the `plan$n_genes` most
#' variable), fitted on at most `sample$fit_points` of its points (0:
#' all), and the `sample$k` nearest points of the cells and of the first
#' `sample$scored_doublets` doublets (0: all) among all its points; then
#' the co-expression scores of the cells and of those doublets of every
#' simulation over the `sample$coexpression_genes` genes of largest
#' variance. `real`
#' holds the statistics of `rs_prepare_real`; `plan` the run's `n_pcs`,
#' `n_genes` and `threads`. Returns the first simulation's `pcs` (NULL,
#' with nothing else, when fewer than two genes vary) and `genes`, the
#' list `nearest` of each simulation's (cells and scored doublets) x k
#' matrix of 1-based points, and `coexpression`.
#' @noRd
rs_sample_evidence <- function(i, p, x, n_genes, n_cells, real, plan, sample) .Call(wrap__rs_sample_evidence, i, p, x, n_genes, n_cells, real, plan, sample)

#' Number of worker threads of the native pools alive in this process: 0
#' whenever no call is running.
#' @noRd
rs_live_workers <- function() .Call(wrap__rs_live_workers)

#' A count buffer: an integer or double vector of `length` whose values
#' live outside R's heap, in a block reused from an earlier sample when one
#' is free. Its values are unset until written.
#' @noRd
rs_count_buffer <- function(type, length) .Call(wrap__rs_count_buffer, type, length)

#' Copies into the count buffer `to` what `from` holds of each stretch:
#' `from` holds the `from_range[2]` values of a sequence from 0-based
#' position `from_range[1]`; stretch k is `width[k]` values from
#' `stretch_start[k]`, and goes to `to_start[k]`. Integers and doubles
#' convert.
#' @noRd
rs_gather_stretches <- function(from, to, from_range, stretch_start, to_start, width) .Call(wrap__rs_gather_stretches, from, to, from_range, stretch_start, to_start, width)

#' Gives the count buffers in the list `buffers` back for later samples;
#' reading them afterwards is an error. Returns how many were given back.
#' @noRd
rs_release_buffers <- function(buffers) .Call(wrap__rs_release_buffers, buffers)

#' Frees the blocks kept for later samples' count buffers; returns their
#' bytes.
#' @noRd
rs_empty_buffer_pool <- function() .Call(wrap__rs_empty_buffer_pool)

#' Whether this build reads HDF5 files itself (HDF5 was found when it was
#' built).
#' @noRd
rs_reads_hdf5 <- function() .Call(wrap__rs_reads_hdf5)

#' Reads stretches of the one-dimensional dataset `dataset` of the HDF5
#' file `path` into the count buffer `to`: stretch k is `width[k]` values
#' from 0-based position `first[k]`, and goes to `to_start[k]`. Integers
#' and doubles convert. With `limits` = (gap, piece, batch), stretches
#' within gap values are read as one span, in pieces of about piece
#' values, whole chunks of the file; deflated chunks are inflated on
#' `threads` workers, about batch values at a time.
#' @noRd
rs_read_stretches <- function(path, dataset, first, width, to_start, to, limits, threads) .Call(wrap__rs_read_stretches, path, dataset, first, width, to_start, to, limits, threads)

#' How the one-dimensional dataset `dataset` of the HDF5 file `path` is
#' stored: a list of `external` (its first external file that is not a
#' regular file, or ""), `external_files`, `chunked`, chunks `needed`,
#' chunks `written` (NA if unknown) and `bytes` stored.
#' @noRd
rs_hdf5_storage <- function(path, dataset) .Call(wrap__rs_hdf5_storage, path, dataset)

#' The first row index of the slots `rows` and `pointers` (p) that is NA,
#' negative, not below `n_rows`, out of order or repeated in its column:
#' problem (1 to 5), column, entry, value and the value before; NULL if
#' none.
#' @noRd
rs_check_rows <- function(rows, pointers, n_rows) .Call(wrap__rs_check_rows, rows, pointers, n_rows)

#' Per row of `nearest` (an integer matrix of 1-based points, as the
#' searches give it), the sum of `weights[j] * values[nearest[, j]]`
#' over its columns, bit for bit what
#' `matrix(values[nearest], nrow(nearest)) %*% weights` gives.
#' @noRd
rs_neighbour_sums <- function(nearest, weights, values) .Call(wrap__rs_neighbour_sums, nearest, weights, values)

#' Gives the pages of the process's freed memory back to the system;
#' whether any were.
#' @noRd
rs_return_free_memory <- function() .Call(wrap__rs_return_free_memory)

