# From counts to principal components of real and artificial cells.
#
# All the numeric work is native and reads the count matrix's slots in
# place. The real cells' library sizes and per-gene sums of log-normalised
# values do not depend on the artificial doublets, so they are computed once
# per run (`prepare_real()`) and reused for every pN of a sweep. Each
# simulation then draws its parents here, with R's generator, and one
# native call builds the doublets' statistics straight from their parents'
# columns, selects the highly variable genes of all points, gathers their
# centred (and, for the classic score, scaled) values and takes the
# principal components; no artificial count matrix is ever formed.

# Library sizes and per-gene sums of the real cells: list(library_size, sum,
# sum_squares, n).
prepare_real <- function(counts, threads = 1L) {
  rs_prepare_real(counts@i, counts@p, counts@x, nrow(counts), ncol(counts), threads)
}

# One simulation: `n_doublets` artificial doublets drawn from the real
# cells, and the principal components of real and artificial cells
# together. Returns `pcs` (one row per point: real cells, then artificial
# ones), the parents of each doublet (`parent_a`, `parent_b`, 1-based) and
# `genes`, the rows of `counts` the components were computed from. With
# `scale_genes`, each gene is scaled to unit variance before the components
# are taken (the classic score); without, genes weigh by how much they vary
# (the default score, see docs/design.md).
simulate_and_embed <- function(counts, real, n_doublets, n_pcs, n_genes, threads, scale_genes = TRUE) {
  parents <- draw_parents(ncol(counts), n_doublets)
  # The eigensolver's start, drawn here so that set.seed() governs it.
  start <- stats::runif(min(n_genes, nrow(counts))) - 0.5
  out <- rs_embed_simulation(counts@i, counts@p, counts@x, nrow(counts), ncol(counts),
                             real$library_size, real$sum, real$sum_squares,
                             parents$a, parents$b, n_pcs, n_genes, start, scale_genes, threads)
  if (length(out$genes) < 2) abort_input("Too few genes vary across the cells to compute components.")
  list(pcs = out$pcs, parent_a = parents$a, parent_b = parents$b, genes = out$genes)
}
